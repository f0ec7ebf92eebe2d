#include "options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace harlune {

namespace {

// One argument, and whether it came from the defaults (HARLUNE) rather than
// the command line.
struct Arg {
    std::string text;
    bool from_defaults;
};

constexpr const char* kFromDefaults = " (from HARLUNE)";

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// M:SS or H:MM:SS, the seconds perhaps with a fraction (1:30, 1:05:00.5):
// the seconds it gives, or -1 when the text is no such time.
double read_clock_time(const char* text) {
    std::vector<std::string> fields(1);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ':') fields.emplace_back();
        else fields.back() += *p;
    }
    if (fields.size() < 2 || fields.size() > 3) return -1.0;
    double total = 0.0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        size_t digits = 0;
        while (digits < f.size() && is_digit(f[digits])) ++digits;
        // Minutes and seconds after the first field are two digits each;
        // only the last field may have a fraction.
        if (digits == 0 || (i > 0 && digits != 2)) return -1.0;
        if (digits < f.size()) {
            if (i + 1 != fields.size() || f[digits] != '.' || digits + 1 == f.size()) return -1.0;
            for (size_t k = digits + 1; k < f.size(); ++k)
                if (!is_digit(f[k])) return -1.0;
        }
        const double v = std::strtod(f.c_str(), nullptr);
        if (i > 0 && v >= 60.0) return -1.0;
        total = total * 60.0 + v;
    }
    return total;
}

// Whether a whole argument is a number (or, for -SS, a time), so that it
// was meant as the value of a switch before it that has none.
bool is_number(const std::string& text, bool time) {
    if (text.empty()) return false;
    const char c = text[0];
    if (!is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    if (time && read_clock_time(text.c_str()) >= 0.0) return true;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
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

// --check, alone or with a value.
bool is_check_switch(const std::string& arg) { return arg == "--check" || arg.rfind("--check=", 0) == 0; }

constexpr int kMaxJobs = 256;

class Parser {
public:
    Parser(CommandLine& result, PlayerOptions& o) : result_(result), o_(o) {}

    // A line about the argument; false, so that a caller can end with it.
    bool reject(const Arg& a, const std::string& line) {
        result_.action = CommandLineAction::usage;
        note(a, line);
        return false;
    }
    void note(const Arg& a, const std::string& line) {
        result_.diagnostics.push_back(a.from_defaults ? line + kFromDefaults : line);
    }
    // The number of a value, or 0 with a note when it holds none.
    template <typename T>
    T number_or_zero(const Number<T>& n, const Arg& a) {
        if (!n.found) note(a, "no number in " + a.text + ", taken as 0");
        return n.value;
    }
    bool detached(const Arg& a, const std::string& next) {
        return reject(a, a.text + " takes its number attached: " + a.text + next);
    }
    void add_input(const std::string& name, bool list) {
        o_.input_names.push_back(name);
        o_.name_lists.push_back(list);
    }

    // One switch (an argument starting with "-" and more); false after an
    // error. `next` is the argument after it from the same place, or null.
    bool take_switch(const Arg& a, const std::string* next, const OutputDevice* device);
    // A switch starting with "--".
    bool take_long_switch(const Arg& a);

    // Notes a switch of the command line that only playing uses, and one
    // that playing and --check=full use (-H, -L): the first of each.
    void played(const Arg& a) {
        if (!a.from_defaults && playing_switch.empty()) playing_switch = a.text;
    }
    void decoded(const Arg& a) {
        if (!a.from_defaults && decoding_switch.empty()) decoding_switch = a.text;
    }

    bool switches_ended = false;  // "--" was given
    bool jobs_given = false;      // --jobs=N
    std::string playing_switch;
    std::string decoding_switch;

private:
    CommandLine& result_;
    PlayerOptions& o_;
};

bool Parser::take_long_switch(const Arg& a) {
    const std::string& arg = a.text;
    // These end the switches or the parsing, or name inputs: not defaults.
    const bool command_line_only = arg == "--" || arg == "--help" || arg == "--version" || is_check_switch(arg) ||
                                   arg.rfind("--jobs", 0) == 0;
    if (command_line_only && a.from_defaults) return reject(a, "not a default switch: " + arg);
    if (arg == "--") {
        switches_ended = true;
    } else if (arg == "--help") {
        result_.action = CommandLineAction::help;
        return false;
    } else if (arg == "--version") {
        result_.action = CommandLineAction::version;
        return false;
    } else if (const char* pid = long_value(arg.c_str(), "--pid")) {
        // The stream of a capture: a PID up to 8191 (a program stream's
        // stream IDs are below 256), a program number from 1.
        o_.pid = read_selector(pid, 0, 8191);
        if (o_.pid < 0) return reject(a, "no PID in " + arg + " (0 to 8191, or 0x0 to 0x1FFF)");
    } else if (const char* program = long_value(arg.c_str(), "--program")) {
        o_.program = read_selector(program, 1, 65535);
        if (o_.program < 0) return reject(a, "no program number in " + arg + " (1 to 65535)");
    } else if (is_check_switch(arg)) {
        const std::string value = arg.size() > 7 ? arg.substr(8) : "";
        const bool json = value == "json" || value == "json,full" || value == "full,json";
        const bool full = value == "full" || value == "json,full" || value == "full,json";
        if (arg.size() > 7 && !json && !full) return reject(a, "bad value in " + arg + " (json, full or json,full)");
        o_.check = true;
        o_.check_json = json;
        o_.check_full = full;
    } else if (arg == "--jobs") {
        return reject(a, "--jobs needs a number: --jobs=4");
    } else if (arg.rfind("--jobs=", 0) == 0) {
        const std::string value = arg.substr(7);
        const bool digits = !value.empty() && value.size() <= 4 && std::all_of(value.begin(), value.end(), is_digit);
        const int n = digits ? read_int(value.c_str()).value : 0;
        if (n < 1 || n > kMaxJobs) return reject(a, "jobs out of range in " + arg + " (1 to 256)");
        o_.jobs = n;
        jobs_given = true;
    } else if (arg == "--quiet") {
        // Only warnings and errors on the console; a long switch, as the
        // letters are read in either case and -Q stays unknown.
        o_.quiet = true;
    } else if (arg == "--shuffle") {
        played(a);
        o_.shuffle = true;
    } else if (arg == "--repeat") {
        played(a);
        o_.repeat = 0;
    } else if (arg.rfind("--repeat=", 0) == 0) {
        played(a);
        const std::string value = arg.substr(9);
        const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), is_digit);
        const Number<int> n = read_int(value.c_str());
        if (!digits || n.value < 1) return reject(a, "repeat count out of range in " + arg + " (1 or more)");
        o_.repeat = n.value;
    } else if (arg == "--list" || arg == "--list=") {
        return reject(a, "--list needs a file name: --list=names.txt");
    } else if (arg.rfind("--list=", 0) == 0) {
        add_input(arg.substr(7), true);
    } else {
        return reject(a, "unknown switch " + arg);
    }
    return true;
}

bool Parser::take_switch(const Arg& a, const std::string* next, const OutputDevice* device) {
    const std::string& arg = a.text;
    if (arg[1] == '-') return take_long_switch(a);
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1])));
    const char* value = arg.c_str() + 2;
    // A switch that takes a number has none, and the next argument is one.
    const auto number_detached = [&](const char* v, bool time) {
        return v[0] == '\0' && next != nullptr && is_number(*next, time);
    };
    switch (letter) {
    case 'D':
    case 'H':
        // Neither takes a value: "-DH" is not "-D -H".
        if (value[0] != '\0') return reject(a, "unknown switch " + arg);
        if (letter == 'D') played(a);
        else decoded(a);
        if (letter == 'D') o_.show_errors = true;
        else o_.half_rate = true;
        break;
    case 'L': {
        decoded(a);
        if (number_detached(value, false)) return detached(a, *next);
        const double num = number_or_zero(read_double(value), a);
        if (!(num > 0.0 && num < 1000.0))
            return reject(a, "level out of range in " + arg + " (above 0, below 1000)");
        o_.level = num / 100.0;
        break;
    }
    case 'S':
        played(a);
        if (std::toupper(static_cast<unsigned char>(value[0])) == 'S') {
            const char* seconds = value + 1;
            if (number_detached(seconds, true)) return detached(a, *next);
            double num = 0.0;
            if (std::strchr(seconds, ':') != nullptr) {
                num = read_clock_time(seconds);
                if (num < 0.0) return reject(a, "bad time in " + arg + " (M:SS or H:MM:SS)");
            } else {
                num = number_or_zero(read_double(seconds), a);
            }
            if (!(num >= 0.0)) return reject(a, "start second out of range in " + arg + " (0 or more)");
            o_.start_seconds = num;
            o_.start_frame = -1;
        } else {
            if (number_detached(value, false)) return detached(a, *next);
            const int num = number_or_zero(read_int(value), a);
            if (num < 0) return reject(a, "start frame out of range in " + arg + " (0 or more)");
            o_.start_frame = num;
        }
        break;
    case 'V': {
        played(a);
        if (number_detached(value, false)) return detached(a, *next);
        const int num = number_or_zero(read_int(value), a);
        if (num < 0 || num > 100) return reject(a, "volume out of range in " + arg + " (0 to 100)");
        o_.volume = num;
        break;
    }
    case 'X': {
        // An empty one is not passed on.
        if (value[0] == '\0') break;
        played(a);
        if (device != nullptr) {
            const DeviceOptionVerdict v = device->check_option(value);
            if (v.number_due && next != nullptr && is_number(*next, false)) return detached(a, *next);
            if (!v.error.empty()) return reject(a, v.error);
            for (const std::string& w : v.warnings) note(a, w);
        }
        o_.device_options.emplace_back(value);
        break;
    }
    case '@':
        if (value[0] == '\0') return reject(a, "-@ needs a file name: -@names.txt");
        add_input(value, true);
        break;
    default:
        return reject(a, "unknown switch " + arg);
    }
    return true;
}

// The words of the defaults, split at blanks.
void add_default_words(const char* defaults, std::vector<Arg>& args) {
    std::string word;
    for (const char* p = defaults;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!word.empty()) args.push_back({word, true});
            word.clear();
            if (*p == '\0') return;
        } else {
            word += *p;
        }
    }
}

bool reads_stdin(const PlayerOptions& o, bool list) {
    for (size_t i = 0; i < o.input_names.size(); ++i)
        if (o.input_names[i] == "-" && o.name_lists[i] == list) return true;
    return false;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, PlayerOptions& o, const char* defaults,
                               const OutputDevice* device) {
    CommandLine result;
    std::vector<Arg> args;
    if (defaults != nullptr) add_default_words(defaults, args);
    for (int i = 1; i < argc; ++i) args.push_back({argv[i], false});
    // A check's usage errors have a status of their own, so it is known
    // before parsing stops at one.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (is_check_switch(argv[i])) result.check = true;
    Parser parser(result, o);
    for (size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        // "-" alone names standard input; after "--" every argument is a name.
        if (parser.switches_ended || a.text.size() < 2 || a.text[0] != '-') {
            if (a.from_defaults) {
                parser.reject(a, "not a default switch: " + a.text);
                return result;
            }
            // An empty name is the same as none.
            if (!a.text.empty()) parser.add_input(a.text, false);
            continue;
        }
        const std::string* next =
            i + 1 < args.size() && args[i + 1].from_defaults == a.from_defaults ? &args[i + 1].text : nullptr;
        if (!parser.take_switch(a, next, device)) return result;
    }
    const Arg none{"", false};
    if (o.check) {
        // Nothing plays: a switch given for playing is a mistake; those of
        // the defaults are left unused.
        if (!parser.playing_switch.empty()) {
            parser.reject(none, parser.playing_switch + " is for playing, not for --check");
            return result;
        }
        if (!parser.decoding_switch.empty() && !o.check_full) {
            parser.reject(none, parser.decoding_switch + " is for playing and --check=full, not for --check");
            return result;
        }
        o.device_options.clear();
    } else if (parser.jobs_given) {
        parser.reject(none, "--jobs is for --check");
        return result;
    }
    if (o.input_names.empty()) {
        result.action = CommandLineAction::usage;
        if (argc > 1) result.diagnostics.emplace_back("no input file");
        return result;
    }
    // Standard input can be read for one thing only: the stream, the keys
    // (-XK-) or the names (-@-).
    const bool keys_on_stdin = std::any_of(o.device_options.begin(), o.device_options.end(), [](const std::string& v) {
        return (v[0] == 'K' || v[0] == 'k') && v.substr(1) == "-";
    });
    if (keys_on_stdin && reads_stdin(o, false))
        parser.reject(none, "-XK- reads keys from standard input, which the input file - reads");
    else if (keys_on_stdin && reads_stdin(o, true))
        parser.reject(none, "-XK- reads keys from standard input, which -@- reads");
    else if (reads_stdin(o, true) && reads_stdin(o, false))
        parser.reject(none, "-@- reads names from standard input, which the input file - reads");
    return result;
}

}  // namespace harlune
