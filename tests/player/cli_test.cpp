// The command line, run against the built player: which arguments show the
// usage screen (status 1) and which are accepted (they reach the input file),
// what standard error says about them, and --help and --version.
#include <gtest/gtest.h>

#include <cctype>

#include <filesystem>
#include <ostream>

#include "param_names.h"
#include "run_process.h"

namespace {

const std::string kPlayer = std::string(HARLUNE_BINARY_DIR) + "/harlune";
const std::string kMissing = "/nonexistent/harlune-missing.mp2";

const std::string kUsage =
    "  Device: 86PCM driver ver1.0\n"
    "  Usage : HARLUNE <in.file> [<-option>]\n"
    "  Option:  -H       half-rate decode\n"
    "           -Vnum    sound volume(0-100%)\n"
    "           -Lnum    convert level(1-999%)\n"
    "           -Snum    start frame\n"
    "           -SSnum   start sec.\n"
    "           -D       display errors\n"
    "           -XBnum   buffser size(KB)\n"
    "           -XWpath  record to WAV file\n"
    "           -XN      play at the stream's own rate\n"
    "           -XKpath  keys from a file or FIFO\n";

TEST(CommandLine, UsageScreenText) {
    const ProcessResult r = run_process({kPlayer});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + kUsage);
    // Standard error is not a terminal here: no cursor sequences.
    EXPECT_EQ(r.err, "");
}

struct CliCase {
    std::vector<std::string> args;
    bool usage;  // true: the usage screen; false: accepted, so the missing input file ends it
    std::vector<std::string> err;  // the lines on standard error before the missing file's (without "harlune: ")
    std::string buffer = "128KB";  // accepted: the ring size on the output line
    std::string defaults = "";     // the HARLUNE variable
};
inline void PrintTo(const CliCase& c, std::ostream* os) {
    if (!c.defaults.empty()) *os << "HARLUNE[" << c.defaults << "]";
    for (const auto& a : c.args) *os << "[" << (a.size() > 40 ? "..." + a.substr(a.size() - 12) : a) << "]";
}

// Each text as a line of standard error from the player.
std::string err_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "harlune: " + l + "\n";
    return out;
}

class CommandLineCases : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineCases, UsageOrAccepted) {
    const CliCase& c = GetParam();
    std::vector<std::string> argv = {kPlayer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = {"HARLUNE=" + c.defaults};
    const ProcessResult r = run_process(argv, options);
    EXPECT_EQ(r.exit_code, 1);
    const std::string diagnostics = err_lines(c.err);
    if (c.usage) {
        EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + kUsage);
        EXPECT_EQ(r.err, diagnostics);
    } else {
        EXPECT_EQ(r.out, "HARLUNE ver1.0\n  input file : " + kMissing + "\n  output     : 86PCM driver ver1.0 (Buffer:" +
                             c.buffer + ")\nFile could not open...\n");
        EXPECT_EQ(r.err, diagnostics + err_lines({kMissing + ": No such file or directory"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineCases,
    ::testing::Values(
        // Names: none, only switches, an empty one.
        CliCase{{"-D", "-H"}, true, {"no input file"}}, CliCase{{"", "-D"}, true, {"no input file"}},
        // Volume 0..100; without a number it reads as 0, with a warning.
        CliCase{{"-V0", kMissing}, false, {}}, CliCase{{"-V100", kMissing}, false, {}},
        CliCase{{"-V", kMissing}, false, {"no number in -V, taken as 0"}},
        CliCase{{"-Vabc", kMissing}, false, {"no number in -Vabc, taken as 0"}},
        CliCase{{"-V101", kMissing}, true, {"volume out of range in -V101 (0 to 100)"}},
        CliCase{{"-V-1", kMissing}, true, {"volume out of range in -V-1 (0 to 100)"}},
        // Level above 0 and below 1000.
        CliCase{{"-L999.9", kMissing}, false, {}}, CliCase{{"-L0.5", kMissing}, false, {}},
        CliCase{{"-L1e2", kMissing}, false, {}},
        CliCase{{"-L0", kMissing}, true, {"level out of range in -L0 (above 0, below 1000)"}},
        CliCase{{"-L1000", kMissing}, true, {"level out of range in -L1000 (above 0, below 1000)"}},
        CliCase{{"-Lnan", kMissing}, true, {"level out of range in -Lnan (above 0, below 1000)"}},
        // Start frame and second, not negative; no number is 0.
        CliCase{{"-S", kMissing}, false, {"no number in -S, taken as 0"}},
        CliCase{{"-SS", kMissing}, false, {"no number in -SS, taken as 0"}},
        CliCase{{"-S12x", kMissing}, false, {}}, CliCase{{"-sS2.5", kMissing}, false, {}},
        CliCase{{"-S-1", kMissing}, true, {"start frame out of range in -S-1 (0 or more)"}},
        CliCase{{"-SS-0.5", kMissing}, true, {"start second out of range in -SS-0.5 (0 or more)"}},
        // Letters in either case; -D and -H take nothing after them; unknown
        // letters fail.
        CliCase{{"-Dxyz", kMissing}, true, {"unknown switch -Dxyz"}},
        CliCase{{"-DH", kMissing}, true, {"unknown switch -DH"}}, CliCase{{"-HD", kMissing}, true, {"unknown switch -HD"}},
        CliCase{{"-h", "-v50", "-d", kMissing}, false, {}},
        CliCase{{"-Q", kMissing}, true, {"unknown switch -Q"}},
        CliCase{{kMissing, "-Q"}, true, {"unknown switch -Q"}},
        CliCase{{"--volume=50", kMissing}, true, {"unknown switch --volume=50"}},
        CliCase{{"--HELP", kMissing}, true, {"unknown switch --HELP"}},
        // A number given apart from the switch that takes it.
        CliCase{{"-V", "50", kMissing}, true, {"-V takes its number attached: -V50"}},
        CliCase{{kMissing, "-L", "50"}, true, {"-L takes its number attached: -L50"}},
        CliCase{{"-S", "100", kMissing}, true, {"-S takes its number attached: -S100"}},
        CliCase{{"-SS", "1:30", kMissing}, true, {"-SS takes its number attached: -SS1:30"}},
        CliCase{{"-XB", "10", kMissing}, true, {"-XB takes its number attached: -XB10"}},
        CliCase{{"-SS1:30", kMissing}, false, {}},
        CliCase{{"-SS1:75", kMissing}, true, {"bad time in -SS1:75 (M:SS or H:MM:SS)"}},
        // An empty -X is never passed on; the ring size is the board's, and
        // one out of range is used as the board takes it, with a warning.
        CliCase{{"-X", kMissing}, false, {}}, CliCase{{"-XB128", kMissing}, false, {}},
        CliCase{{"-XB10", kMissing}, false, {"ring size out of range in -XB10 (48 to 1024 KB), 48 KB used"}, "48KB"},
        CliCase{{"-Xb2000", kMissing}, false, {"ring size out of range in -Xb2000 (48 to 1024 KB), 1024 KB used"},
                "1024KB"},
        CliCase{{"-XB", kMissing},
                false,
                {"no number in -XB, taken as 0", "ring size out of range in -XB (48 to 1024 KB), 48 KB used"},
                "48KB"},
        // Device options the board does not take, and those without a path.
        CliCase{{kMissing, "-XQ"}, true, {"unknown device option -XQ"}},
        CliCase{{kMissing, "-XNx"}, true, {"unknown device option -XNx"}},
        CliCase{{kMissing, "-XW"}, true, {"-XW needs a file name: -XWout.wav"}},
        CliCase{{kMissing, "-XW", "out.wav"}, true, {"-XW needs a file name: -XWout.wav"}},
        CliCase{{kMissing, "-xk"}, true, {"-XK needs a file name: -XKkeys"}},
        // Lists, shuffle and repeat.
        CliCase{{kMissing, "-@"}, true, {"-@ needs a file name: -@names.txt"}},
        CliCase{{kMissing, "--list"}, true, {"--list needs a file name: --list=names.txt"}},
        CliCase{{kMissing, "--repeat=0"}, true, {"repeat count out of range in --repeat=0 (1 or more)"}},
        CliCase{{kMissing, "--repeat=2x"}, true, {"repeat count out of range in --repeat=2x (1 or more)"}},
        CliCase{{kMissing, "--shuffle", "--repeat=2"}, false, {}},
        // Default switches from HARLUNE: used, overridden by the command
        // line, and named when wrong.
        CliCase{{kMissing}, false, {}, "256KB", "-XB256"},
        CliCase{{kMissing, "-XB512"}, false, {}, "512KB", "-XB256 -D"},
        CliCase{{kMissing}, true, {"unknown device option -XQ (from HARLUNE)"}, "", "-XQ"},
        CliCase{{kMissing}, true, {"unknown switch -DH (from HARLUNE)"}, "", "-DH"},
        CliCase{{kMissing}, true, {"-V takes its number attached: -V50 (from HARLUNE)"}, "", "-V 50"}),
    [](const ::testing::TestParamInfo<CliCase>& p) {
        // What is shown, then the arguments: the input file as "File", a
        // lone "-" as "Dash", '-' inside as "Minus", '.' as "Point".
        std::string n = p.param.usage ? "Usage" : "Accepted";
        if (!p.param.defaults.empty()) n += "_Env_" + case_name(p.param.defaults);
        for (const std::string& a : p.param.args) {
            n += '_';
            if (a == kMissing) n += "File";
            else if (a.empty()) n += "Empty";
            else if (a == "-") n += "Dash";
            else
                for (size_t i = a[0] == '-' ? 1 : 0; i < a.size(); ++i)
                    n += a[i] == '-'   ? std::string("Minus")
                         : a[i] == '.' ? std::string("Point")
                         : a[i] == '=' ? std::string("Is")
                                       : std::string(1, std::isalnum(static_cast<unsigned char>(a[i])) ? a[i] : '_');
        }
        return n;
    });

TEST(CommandLine, WarningsComeInTheOrderOfTheArguments) {
    // Both values without a number are noted; the level of 0 then fails.
    const ProcessResult r = run_process({kPlayer, "-Vx", "-L", kMissing});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + kUsage);
    EXPECT_EQ(r.err, err_lines({"no number in -Vx, taken as 0", "no number in -L, taken as 0",
                                "level out of range in -L (above 0, below 1000)"}));
}

// --help: the switches beside the usage screen's, then the keys.
const std::string kMore =
    "  More  :  -@file        play the files named in file, one a line (-@-: standard input)\n"
    "           --list=file   the same as -@file\n"
    "           --shuffle     play the files in a random order, each once\n"
    "           --repeat[=N]  play the whole list N times (without N: until stopped)\n"
    "           --            every argument after it is a file name\n"
    "           --quiet       only warnings and errors: no other lines, no progress line\n"
    "           --pid=N       the stream of PID N of a transport stream (stream ID of a program stream)\n"
    "           --program=N   the first MPEG audio stream of program N of a transport stream\n"
    "           Playlists (.m3u, .m3u8, .pls) play the files they list.\n"
    "           Transport and program streams play their MPEG audio; http:// and https:// URLs play.\n"
    "  Check :  --check       check the files, play nothing: CRC errors, junk, damaged and cut frames\n"
    "           --check=json  the reports as JSON, one object a file\n"
    "           --check=full  every frame decoded too (--check=json,full: both)\n"
    "           --jobs=N      check N files at once\n"
    "  Env.  :  HARLUNE  switches taken before the command line's\n";

const std::string kKeys =
    kMore +
    "  Keys  :  ESC      stop (Space and Q too)\n"
    "           N        next file\n"
    "           < >      previous file (this one again after 3 sec.), next file\n"
    "           P        pause/resume\n"
    "           + -      volume up/down (up/down arrows too)\n"
    "           B        back 5 sec. (left arrow too)\n"
    "           Right    forward 5 sec. (right arrow)\n"
    "           F        fast-forward on/off\n"
    "           Tab      resync sound\n";

struct InfoCase {
    std::vector<std::string> args;
    std::string out;  // after the banner
};
inline void PrintTo(const InfoCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << "[" << a << "]";
}
class InformationSwitches : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InformationSwitches, PrintAndSucceed) {
    std::vector<std::string> argv = {kPlayer};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + GetParam().out);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, InformationSwitches,
    ::testing::Values(InfoCase{{"--help"}, kUsage + kKeys}, InfoCase{{"--version"}, ""},
                      // Either one ends the parsing: nothing after it is looked at or played.
                      InfoCase{{"--help", "-Q", kMissing}, kUsage + kKeys},
                      InfoCase{{kMissing, "--version", "-V101"}, ""}),
    PrintedName());

TEST(CommandLine, ASwitchBeforeHelpIsStillChecked) {
    const ProcessResult r = run_process({kPlayer, "-Q", "--help"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + kUsage);
    EXPECT_EQ(r.err, err_lines({"unknown switch -Q"}));
}

TEST(CommandLine, EveryNameIsAnInput) {
    // Two names that cannot be opened: each is reported, the output line comes once.
    const std::string second = "/nonexistent/second.mp2";
    const ProcessResult r = run_process({kPlayer, kMissing, "-H", second});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n  input file : " + kMissing +
                         "\n  file       : 1 of 2\n  output     : 86PCM driver ver1.0 (Buffer:128KB)\n"
                         "File could not open...\n"
                         "  input file : " + second + "\n  file       : 2 of 2\nFile could not open...\n");
    EXPECT_EQ(r.err, err_lines({kMissing + ": No such file or directory", second + ": No such file or directory"}));
}

// "--" ends the switches: a file whose name looks like a switch is played,
// never taken for one (a folder's "-XW.settings" does not become a
// recording over ".settings"); "./-name" works without it.
TEST(CommandLine, DoubleDashEndsTheSwitches) {
    TempDir dir;
    write_file(dir.file("-XW.settings"), "a file of settings\n");
    write_file(dir.file("-V50"), "another\n");
    for (const std::string& args : {std::string("-- -XW.settings -V50"), std::string("./-XW.settings ./-V50")}) {
        SCOPED_TRACE(args);
        const ProcessResult r = run_process({"/bin/sh", "-c", "cd '" + dir.path() + "' && '" + kPlayer + "' " + args});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string prefix = args[0] == '.' ? "./" : "";
        EXPECT_NE(r.out.find("  input file : " + prefix + "-XW.settings\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  input file : " + prefix + "-V50\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, err_lines({prefix + "-XW.settings: no Layer I or II audio in it",
                                    prefix + "-V50: no Layer I or II audio in it"}));
        EXPECT_EQ(read_file(dir.file("-XW.settings")), "a file of settings\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file(".settings")));
    }
}

TEST(CommandLine, RingSizeShownInOutputLine) {
    const ProcessResult r = run_process({kPlayer, kMissing, "-XB20", "-Xb100"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("  output     : 86PCM driver ver1.0 (Buffer:96KB)\n"), std::string::npos) << r.out;
}

TEST(CommandLine, LongNamesAndManyDeviceOptions) {
    // Names and option lists have no fixed limits.
    const std::string long_name = "/nonexistent/" + std::string(5000, 'n') + ".mp2";
    std::vector<std::string> argv = {kPlayer, long_name};
    for (int i = 0; i < 300; ++i) argv.push_back("-XB" + std::to_string(16 * (i % 70)));
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("  input file : " + long_name + "\n"), std::string::npos);
    // The last ring size wins: 16 * (299 % 70) = 304 KB -> 19 blocks.
    EXPECT_NE(r.out.find("(Buffer:304KB)"), std::string::npos) << r.out.substr(r.out.size() - 200);
    EXPECT_NE(r.out.find("File could not open...\n"), std::string::npos);
}

}  // namespace
