// The command line, run against the built player: which arguments show the
// usage screen (status 1) and which are accepted (they reach the input file).
#include <gtest/gtest.h>

#include <ostream>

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
    "           -XWpath  record to WAV file\n";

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
};
inline void PrintTo(const CliCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << "[" << (a.size() > 40 ? "..." + a.substr(a.size() - 12) : a) << "]";
}

class CommandLineCases : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineCases, UsageOrAccepted) {
    const CliCase& c = GetParam();
    std::vector<std::string> argv = {kPlayer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 1);
    if (c.usage) {
        EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + kUsage);
    } else {
        EXPECT_EQ(r.out, "HARLUNE ver1.0\n  input file : " + kMissing +
                             "\n  output     : 86PCM driver ver1.0 (Buffer:128KB)\nFile could not open...\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineCases,
    ::testing::Values(
        // Names: none, only switches, two of them.
        CliCase{{"-D", "-H"}, true}, CliCase{{kMissing, "second.mp2"}, true}, CliCase{{"", "-D"}, true},
        // Volume 0..100; without a number it reads as 0.
        CliCase{{"-V0", kMissing}, false}, CliCase{{"-V100", kMissing}, false}, CliCase{{"-V", kMissing}, false},
        CliCase{{"-V101", kMissing}, true}, CliCase{{"-V-1", kMissing}, true},
        // Level above 0 and below 1000.
        CliCase{{"-L999.9", kMissing}, false}, CliCase{{"-L0.5", kMissing}, false},
        CliCase{{"-L1e2", kMissing}, false}, CliCase{{"-L0", kMissing}, true}, CliCase{{"-L1000", kMissing}, true},
        CliCase{{"-L", kMissing}, true}, CliCase{{"-Lnan", kMissing}, true},
        // Start frame and second, not negative; no number is 0.
        CliCase{{"-S", kMissing}, false}, CliCase{{"-SS", kMissing}, false}, CliCase{{"-S12x", kMissing}, false},
        CliCase{{"-sS2.5", kMissing}, false}, CliCase{{"-S-1", kMissing}, true},
        CliCase{{"-SS-0.5", kMissing}, true},
        // -D takes any text; letters in either case; unknown letters fail.
        CliCase{{"-Dxyz", kMissing}, false}, CliCase{{"-h", "-v50", "-d", kMissing}, false},
        CliCase{{"-Q", kMissing}, true}, CliCase{{"-", kMissing}, true}, CliCase{{kMissing, "-Q"}, true},
        // An empty -X is never passed on; the ring size is the board's.
        CliCase{{"-X", kMissing}, false}, CliCase{{"-XB128", kMissing}, false}),
    [](const ::testing::TestParamInfo<CliCase>& p) {
        // What is shown, then the arguments: the input file as "File", a
        // lone "-" as "Dash", '-' inside as "Minus", '.' as "Point".
        std::string n = p.param.usage ? "Usage" : "Accepted";
        for (const std::string& a : p.param.args) {
            n += '_';
            if (a == kMissing) n += "File";
            else if (a.empty()) n += "Empty";
            else if (a == "-") n += "Dash";
            else
                for (size_t i = a[0] == '-' ? 1 : 0; i < a.size(); ++i)
                    n += a[i] == '-' ? std::string("Minus") : a[i] == '.' ? std::string("Point") : std::string(1, a[i]);
        }
        return n;
    });

TEST(CommandLine, DeviceOptionOtherThanRingSizeShowsUsageAfterInputLine) {
    const ProcessResult r = run_process({kPlayer, kMissing, "-XQ"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n  input file : " + kMissing + "\n" + kUsage);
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
