#include "options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace harlune {

namespace {

// A number read from a switch's value, and whether the conversion found any
// number at all (a value without one reads as 0).
template <typename T>
struct Number {
    T value;
    bool found;
};

// Decimal integer with the standard conversion's rules: optional blanks and
// sign, the longest valid prefix, no digits reading as 0. Values beyond the
// range of int are held at its bounds.
Number<int> read_int(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    const int held = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return {held, end != text};
}

Number<double> read_double(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return {v, end != text};
}

// Notes a value that holds no number; it is still taken as 0.
template <typename T>
T noted(const Number<T>& n, const char* arg, CommandLine& result) {
    if (!n.found) result.diagnostics.push_back("no number in " + std::string(arg) + ", taken as 0");
    return n.value;
}

CommandLine rejected(CommandLine result, const std::string& line) {
    result.action = CommandLineAction::usage;
    result.diagnostics.push_back(line);
    return result;
}

// The value of a long switch "--name=value" when `arg` is one, else null.
const char* long_value(const char* arg, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// A whole number in decimal or, after 0x, in hex (a leading 0 is no octal), from `low` to `high`; -1
// when the text is not one.
int read_selector(const char* text, int low, int high) {
    if (text[0] == '\0' || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return -1;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) return -1;
    char* end = nullptr;
    const long v = std::strtol(digits, &end, hex ? 16 : 10);
    if (*end != '\0' || v < low || v > high) return -1;
    return static_cast<int>(v);
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, PlayerOptions& o) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // "-" alone names standard input.
        if (arg[0] != '-' || arg[1] == '\0') {
            // An empty name is the same as none.
            if (arg[0] != '\0') o.input_names.emplace_back(arg);
            continue;
        }
        // The two long switches every command-line program is asked for; any
        // other argument starting with "--" is an unknown switch.
        if (std::strcmp(arg, "--help") == 0) {
            result.action = CommandLineAction::help;
            return result;
        }
        if (std::strcmp(arg, "--version") == 0) {
            result.action = CommandLineAction::version;
            return result;
        }
        // The stream of a capture: a PID up to 8191 (a program stream's
        // stream IDs are below 256), a program number from 1.
        if (const char* v = long_value(arg, "--pid")) {
            o.pid = read_selector(v, 0, 8191);
            if (o.pid < 0) return rejected(result, "no PID in " + std::string(arg) + " (0 to 8191, or 0x0 to 0x1FFF)");
            continue;
        }
        if (const char* v = long_value(arg, "--program")) {
            o.program = read_selector(v, 1, 65535);
            if (o.program < 0) return rejected(result, "no program number in " + std::string(arg) + " (1 to 65535)");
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
            const double num = noted(read_double(value), arg, result);
            if (!(num > 0.0 && num < 1000.0))
                return rejected(result, "level out of range in " + std::string(arg) + " (above 0, below 1000)");
            o.level = num / 100.0;
            break;
        }
        case 'S':
            if (std::toupper(static_cast<unsigned char>(value[0])) == 'S') {
                const double num = noted(read_double(value + 1), arg, result);
                if (!(num >= 0.0))
                    return rejected(result, "start second out of range in " + std::string(arg) + " (0 or more)");
                o.start_seconds = num;
                o.start_frame = -1;
            } else {
                const int num = noted(read_int(value), arg, result);
                if (num < 0)
                    return rejected(result, "start frame out of range in " + std::string(arg) + " (0 or more)");
                o.start_frame = num;
            }
            break;
        case 'V': {
            const int num = noted(read_int(value), arg, result);
            if (num < 0 || num > 100)
                return rejected(result, "volume out of range in " + std::string(arg) + " (0 to 100)");
            o.volume = num;
            break;
        }
        case 'X':
            if (value[0] != '\0') o.device_options.emplace_back(value);
            break;
        default:
            return rejected(result, "unknown switch " + std::string(arg));
        }
    }
    if (o.input_names.empty()) {
        result.action = CommandLineAction::usage;
        if (argc > 1) result.diagnostics.emplace_back("no input file");
        return result;
    }
    // -XK- reads the keys from standard input, which an input file "-" reads too.
    const bool keys_on_stdin = std::any_of(o.device_options.begin(), o.device_options.end(), [](const std::string& v) {
        return (v[0] == 'K' || v[0] == 'k') && v.substr(1) == "-";
    });
    if (keys_on_stdin && std::find(o.input_names.begin(), o.input_names.end(), "-") != o.input_names.end())
        return rejected(result, "-XK- reads keys from standard input, which the input file - reads");
    return result;
}

}  // namespace harlune
