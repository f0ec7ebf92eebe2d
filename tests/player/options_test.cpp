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

}  // namespace
