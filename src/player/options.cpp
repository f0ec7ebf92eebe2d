#include "options.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace harlune {

namespace {

// Decimal integer with the standard conversion's rules: optional blanks and
// sign, the longest valid prefix, no digits reading as 0. Values beyond the
// range of int are held at its bounds.
int read_int(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double read_double(const char* text) { return std::strtod(text, nullptr); }

}  // namespace

bool parse_command_line(int argc, const char* const* argv, PlayerOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // "-" alone names standard input.
        if (arg[0] != '-' || arg[1] == '\0') {
            if (!o.input_name.empty()) return false;
            o.input_name = arg;
            // An empty name is the same as none.
            continue;
        }
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1])));
        const char* value = arg[1] != '\0' ? arg + 2 : arg + 1;
        switch (letter) {
        case 'D':
            o.show_errors = true;
            break;
        case 'H':
            o.half_rate = true;
            break;
        case 'L': {
            const double num = read_double(value);
            if (!(num > 0.0 && num < 1000.0)) return false;
            o.level = num / 100.0;
            break;
        }
        case 'S':
            if (std::toupper(static_cast<unsigned char>(value[0])) == 'S') {
                const double num = read_double(value + 1);
                if (!(num >= 0.0)) return false;
                o.start_seconds = num;
                o.start_frame = -1;
            } else {
                const int num = read_int(value);
                if (num < 0) return false;
                o.start_frame = num;
            }
            break;
        case 'V': {
            const int num = read_int(value);
            if (num < 0 || num > 100) return false;
            o.volume = num;
            break;
        }
        case 'X':
            if (value[0] != '\0') o.device_options.emplace_back(value);
            break;
        default:
            return false;
        }
    }
    return !o.input_name.empty();
}

}  // namespace harlune
