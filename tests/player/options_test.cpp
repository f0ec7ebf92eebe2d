// The command line parsed in the process: which names become inputs, in
// order, how the switches around them apply, and what is said about values.
#include <gtest/gtest.h>

#include <ostream>

#include "param_names.h"
#include "player/options.h"

namespace {

using harlune::CommandLineAction;

struct ParseCase {
    std::vector<std::string> args;
    CommandLineAction action;
    std::vector<std::string> names;
    bool half_rate;
    int volume;
    std::vector<std::string> diagnostics;
};
inline void PrintTo(const ParseCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << "[" << a << "]";
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, NamesSwitchesAndDiagnostics) {
    const ParseCase& c = GetParam();
    std::vector<const char*> argv = {"harlune"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    harlune::PlayerOptions o;
    const harlune::CommandLine cl = harlune::parse_command_line(static_cast<int>(argv.size()), argv.data(), o);
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(o.input_names, c.names);
    EXPECT_EQ(o.half_rate, c.half_rate);
    EXPECT_EQ(o.volume, c.volume);
    EXPECT_EQ(cl.diagnostics, c.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Parse,
    ::testing::Values(
        // Every name is an input, in order; switches anywhere apply to all,
        // and -h after a name is still half rate.
        ParseCase{{"b.mp2", "a.mp2", "-h", "c.mp2"}, CommandLineAction::play, {"b.mp2", "a.mp2", "c.mp2"}, true, 100, {}},
        ParseCase{{"-V20", "a.mp2", "-V30", "a.mp2"}, CommandLineAction::play, {"a.mp2", "a.mp2"}, false, 30, {}},
        // Empty names are none.
        ParseCase{{"", "a.mp2", ""}, CommandLineAction::play, {"a.mp2"}, false, 100, {}},
        ParseCase{{"-H", ""}, CommandLineAction::usage, {}, true, 100, {"no input file"}},
        ParseCase{{}, CommandLineAction::usage, {}, false, 100, {}},
        // A value without a number is 0 and said so; a number with junk after it is not.
        ParseCase{{"a", "-v"}, CommandLineAction::play, {"a"}, false, 0, {"no number in -v, taken as 0"}},
        ParseCase{{"a", "-V+"}, CommandLineAction::play, {"a"}, false, 0, {"no number in -V+, taken as 0"}},
        ParseCase{{"a", "-V 7"}, CommandLineAction::play, {"a"}, false, 7, {}},
        ParseCase{{"a", "-V7x"}, CommandLineAction::play, {"a"}, false, 7, {}},
        // Parsing stops at the first error, and at --help or --version.
        ParseCase{{"a", "-Q", "-V5", "b"}, CommandLineAction::usage, {"a"}, false, 100, {"unknown switch -Q"}},
        ParseCase{{"a", "--help", "-V5", "b"}, CommandLineAction::help, {"a"}, false, 100, {}},
        ParseCase{{"-H", "--version", "a"}, CommandLineAction::version, {}, true, 100, {}},
        ParseCase{{"a", "--version=2"}, CommandLineAction::usage, {"a"}, false, 100, {"unknown switch --version=2"}},
        // After "--" every argument is a name, whatever it starts with.
        ParseCase{{"-H", "--", "-XW.settings", "-V5", "--", "-"},
                  CommandLineAction::play, {"-XW.settings", "-V5", "--", "-"}, true, 100, {}},
        ParseCase{{"--", "--help"}, CommandLineAction::play, {"--help"}, false, 100, {}},
        // A number given apart from its switch is refused; one that is not a
        // number stays a name.
        ParseCase{{"a", "-V", "50"}, CommandLineAction::usage, {"a"}, false, 100, {"-V takes its number attached: -V50"}},
        ParseCase{{"-v", "-1", "a"}, CommandLineAction::usage, {}, false, 100, {"-v takes its number attached: -v-1"}},
        ParseCase{{"-V", "a50"}, CommandLineAction::play, {"a50"}, false, 0, {"no number in -V, taken as 0"}},
        ParseCase{{"-V", "--", "50"}, CommandLineAction::play, {"50"}, false, 0, {"no number in -V, taken as 0"}}),
    PrintedName());

// The stream of a capture: --pid in decimal or hex (a leading 0 is no
// octal), --program from 1; a value that is no such number shows the usage.
struct SelectCase {
    std::vector<std::string> args;
    CommandLineAction action;
    int pid;
    int program;
    std::vector<std::string> diagnostics;
};
inline void PrintTo(const SelectCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << "[" << a << "]";
}

class SelectStream : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectStream, PidAndProgram) {
    const SelectCase& c = GetParam();
    std::vector<const char*> argv = {"harlune", "a.ts"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    harlune::PlayerOptions o;
    const harlune::CommandLine cl = harlune::parse_command_line(static_cast<int>(argv.size()), argv.data(), o);
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(o.pid, c.pid);
    EXPECT_EQ(o.program, c.program);
    EXPECT_EQ(cl.diagnostics, c.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, SelectStream,
    ::testing::Values(
        SelectCase{{}, CommandLineAction::play, -1, -1, {}},
        SelectCase{{"--pid=257", "--program=3"}, CommandLineAction::play, 257, 3, {}},
        SelectCase{{"--pid=0x1FFF"}, CommandLineAction::play, 8191, -1, {}},
        SelectCase{{"--pid=0100"}, CommandLineAction::play, 100, -1, {}},
        SelectCase{{"--pid=0"}, CommandLineAction::play, 0, -1, {}},
        SelectCase{{"--pid=8192"}, CommandLineAction::usage, -1, -1, {"no PID in --pid=8192 (0 to 8191, or 0x0 to 0x1FFF)"}},
        SelectCase{{"--pid=12x"}, CommandLineAction::usage, -1, -1, {"no PID in --pid=12x (0 to 8191, or 0x0 to 0x1FFF)"}},
        SelectCase{{"--pid=-1"}, CommandLineAction::usage, -1, -1, {"no PID in --pid=-1 (0 to 8191, or 0x0 to 0x1FFF)"}},
        SelectCase{{"--pid="}, CommandLineAction::usage, -1, -1, {"no PID in --pid= (0 to 8191, or 0x0 to 0x1FFF)"}},
        SelectCase{{"--program=0"}, CommandLineAction::usage, -1, -1, {"no program number in --program=0 (1 to 65535)"}},
        SelectCase{{"--program=65536"}, CommandLineAction::usage, -1, -1,
                   {"no program number in --program=65536 (1 to 65535)"}},
        SelectCase{{"--pids=1"}, CommandLineAction::usage, -1, -1, {"unknown switch --pids=1"}}),
    PrintedName());

// The HARLUNE variable: switches before the command line's, which override
// them; what is wrong in it is named as coming from it.
struct DefaultsCase {
    const char* defaults;
    std::vector<std::string> args;
    CommandLineAction action;
    int volume;
    bool half_rate;
    std::vector<std::string> diagnostics;
    std::vector<std::string> names = {"a"};  // when played
};
inline void PrintTo(const DefaultsCase& c, std::ostream* os) {
    *os << "env " << c.defaults << " args";
    for (const auto& a : c.args) *os << " " << a;
}

class Defaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(Defaults, ReadBeforeTheCommandLine) {
    const DefaultsCase& c = GetParam();
    std::vector<const char*> argv = {"harlune"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    harlune::PlayerOptions o;
    const harlune::CommandLine cl =
        harlune::parse_command_line(static_cast<int>(argv.size()), argv.data(), o, c.defaults);
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(o.volume, c.volume);
    EXPECT_EQ(o.half_rate, c.half_rate);
    EXPECT_EQ(cl.diagnostics, c.diagnostics);
    if (c.action == CommandLineAction::play) {
        EXPECT_EQ(o.input_names, c.names);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Defaults,
    ::testing::Values(DefaultsCase{" -V20\t-H ", {"a"}, CommandLineAction::play, 20, true, {}},
                      DefaultsCase{"-V20", {"a", "-V30"}, CommandLineAction::play, 30, false, {}},
                      DefaultsCase{"", {"a"}, CommandLineAction::play, 100, false, {}},
                      DefaultsCase{"-Vx", {"a"}, CommandLineAction::play, 0, false,
                                   {"no number in -Vx, taken as 0 (from HARLUNE)"}},
                      DefaultsCase{"-Q", {"a"}, CommandLineAction::usage, 100, false,
                                   {"unknown switch -Q (from HARLUNE)"}},
                      // A number apart from its switch within the variable; the
                      // command line's first argument is not taken for it.
                      DefaultsCase{"-V 50", {"a"}, CommandLineAction::usage, 100, false,
                                   {"-V takes its number attached: -V50 (from HARLUNE)"}},
                      DefaultsCase{"-V", {"50", "a"}, CommandLineAction::play, 0, false,
                                   {"no number in -V, taken as 0 (from HARLUNE)"}, {"50", "a"}},
                      // Names, and what ends the switches or the parsing, are
                      // for the command line only.
                      DefaultsCase{"b.mp2", {"a"}, CommandLineAction::usage, 100, false,
                                   {"not a default switch: b.mp2 (from HARLUNE)"}},
                      DefaultsCase{"--", {"a"}, CommandLineAction::usage, 100, false,
                                   {"not a default switch: -- (from HARLUNE)"}},
                      DefaultsCase{"--help", {"a"}, CommandLineAction::usage, 100, false,
                                   {"not a default switch: --help (from HARLUNE)"}},
                      DefaultsCase{"--check", {"a"}, CommandLineAction::usage, 100, false,
                                   {"not a default switch: --check (from HARLUNE)"}},
                      DefaultsCase{"--jobs=2", {"a", "--check"}, CommandLineAction::usage, 100, false,
                                   {"not a default switch: --jobs=2 (from HARLUNE)"}},
                      // A check leaves the defaults that only playing uses
                      // unused, and refuses them on the command line.
                      DefaultsCase{"-V20 -H", {"--check", "a"}, CommandLineAction::play, 20, true, {}},
                      DefaultsCase{"-V20", {"--check", "-V30", "a"}, CommandLineAction::usage, 30, false,
                                   {"-V30 is for playing, not for --check"}}),
    // "--" and an empty variable read alike as names: the index tells them apart.
    [](const ::testing::TestParamInfo<DefaultsCase>& p) {
        return case_name(::testing::PrintToString(p.param)) + "_" + std::to_string(p.index);
    });

// --check's values and --jobs; a check's usage errors are known as such
// wherever parsing stops, and "--check" after "--" is a name.
TEST(CommandLine, CheckAndJobs) {
    struct Case {
        std::vector<const char*> args;
        CommandLineAction action;
        bool check_run;  // the command line asks for a check
        bool check, json, full;
        int jobs;
    };
    const Case cases[] = {
        {{"--check", "a"}, CommandLineAction::play, true, true, false, false, 1},
        {{"--check=json", "a"}, CommandLineAction::play, true, true, true, false, 1},
        {{"--check=full", "a", "-H"}, CommandLineAction::play, true, true, false, true, 1},
        {{"--check=full,json", "--jobs=16", "a"}, CommandLineAction::play, true, true, true, true, 16},
        {{"--check=json", "--check", "a"}, CommandLineAction::play, true, true, false, false, 1},
        {{"-Q", "--check", "a"}, CommandLineAction::usage, true, false, false, false, 1},
        {{"--check", "--jobs=257", "a"}, CommandLineAction::usage, true, true, false, false, 1},
        {{"a", "--", "--check"}, CommandLineAction::play, false, false, false, false, 1},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"harlune"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        harlune::PlayerOptions o;
        const harlune::CommandLine cl = harlune::parse_command_line(static_cast<int>(argv.size()), argv.data(), o);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.action, c.action) << name;
        EXPECT_EQ(cl.check, c.check_run) << name;
        EXPECT_EQ(o.check, c.check) << name;
        EXPECT_EQ(o.check_json, c.json) << name;
        EXPECT_EQ(o.check_full, c.full) << name;
        EXPECT_EQ(o.jobs, c.jobs) << name;
    }
}

// -SS: seconds as a number, M:SS or H:MM:SS.
struct StartCase {
    const char* arg;
    double seconds;  // < 0: refused with the line
    const char* line;
};
inline void PrintTo(const StartCase& c, std::ostream* os) { *os << c.arg; }

class StartSeconds : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartSeconds, NumberOrClockTime) {
    const StartCase& c = GetParam();
    const char* argv[] = {"harlune", "a", c.arg};
    harlune::PlayerOptions o;
    const harlune::CommandLine cl = harlune::parse_command_line(3, argv, o);
    if (c.seconds < 0) {
        EXPECT_EQ(cl.action, CommandLineAction::usage);
        EXPECT_EQ(cl.diagnostics, std::vector<std::string>{c.line});
        return;
    }
    EXPECT_EQ(cl.action, CommandLineAction::play) << testing::PrintToString(cl.diagnostics);
    EXPECT_EQ(o.start_frame, -1);
    EXPECT_DOUBLE_EQ(o.start_seconds, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartSeconds,
    ::testing::Values(StartCase{"-SS90", 90, ""}, StartCase{"-SS2.5", 2.5, ""}, StartCase{"-SS1:30", 90, ""},
                      StartCase{"-ss0:59.5", 59.5, ""}, StartCase{"-SS125:00", 7500, ""},
                      StartCase{"-SS1:05:00", 3900, ""}, StartCase{"-SS0:00:01.25", 1.25, ""},
                      StartCase{"-SS1:75", -1, "bad time in -SS1:75 (M:SS or H:MM:SS)"},
                      StartCase{"-SS1:5", -1, "bad time in -SS1:5 (M:SS or H:MM:SS)"},
                      StartCase{"-SS1:60:00", -1, "bad time in -SS1:60:00 (M:SS or H:MM:SS)"},
                      StartCase{"-SS1:2:3:4", -1, "bad time in -SS1:2:3:4 (M:SS or H:MM:SS)"},
                      StartCase{"-SS1:30x", -1, "bad time in -SS1:30x (M:SS or H:MM:SS)"},
                      StartCase{"-SS:30", -1, "bad time in -SS:30 (M:SS or H:MM:SS)"}),
    PrintedName());

// The inputs in order, the files of names among them, shuffle and repeat.
TEST(CommandLine, ListsShuffleAndRepeat) {
    const char* argv[] = {"harlune", "a", "-@names", "--list=-", "b", "--shuffle", "--repeat=3"};
    harlune::PlayerOptions o;
    const harlune::CommandLine cl = harlune::parse_command_line(7, argv, o);
    EXPECT_EQ(cl.action, CommandLineAction::play);
    EXPECT_EQ(o.input_names, (std::vector<std::string>{"a", "names", "-", "b"}));
    EXPECT_EQ(o.name_lists, (std::vector<bool>{false, true, true, false}));
    EXPECT_TRUE(o.shuffle);
    EXPECT_EQ(o.repeat, 3);
    const char* forever[] = {"harlune", "--repeat=2", "a", "--repeat"};
    harlune::PlayerOptions f;
    EXPECT_EQ(harlune::parse_command_line(4, forever, f).action, CommandLineAction::play);
    EXPECT_EQ(f.repeat, 0);
    EXPECT_FALSE(f.shuffle);
}

}  // namespace
