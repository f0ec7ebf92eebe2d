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
        ParseCase{{"a", "--version=2"}, CommandLineAction::usage, {"a"}, false, 100, {"unknown switch --version=2"}}),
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

}  // namespace
