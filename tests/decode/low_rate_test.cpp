// The low sampling rates of MPEG-2 (16, 22.05 and 24 kHz), decoded with
// their own tables: against a peer decoder (mpg123) at full and half rate,
// run to run, and through the player, which describes the stream by its true
// rates and plays it at the board's rate for it.
#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "param_names.h"
#include "../player/player_run.h"

namespace {

struct LowRateCase {
    const char* file;
    int channels;
    const char* specs;        // the stream description
    int playing_rate;         // full rate; at half rate every one plays at 16540
    const char* playing_line; // the lines after the description at full rate, "" for none
    const char* half_hint;    // the hint after the half-rate "playing in" line
};
inline void PrintTo(const LowRateCase& c, std::ostream* os) { *os << c.file; }

class LowRate : public ::testing::TestWithParam<LowRateCase> {};

// mpg123 decodes at its own channel count; for one channel our left is
// compared. Half rate against mpg123's own 2:1 decoding.
TEST_P(LowRate, WithinOneLsbOfMpg123FullAndHalfRate) {
    const LowRateCase c = GetParam();
    const std::string stream = kFixtures + "/" + c.file;
    for (bool half : {false, true}) {
        const Samples ours_lr = half ? decoded(stream, {"-H"}) : decoded(stream);
        const Samples ours = c.channels == 1 ? channel_of(ours_lr, 0) : ours_lr;
        ASSERT_FALSE(ours.empty());
        std::vector<std::string> argv = {"/usr/bin/mpg123", "-q", "-s"};
        if (half) argv.insert(argv.begin() + 2, "--2to1");
        argv.push_back(stream);
        const ProcessResult r = run_process(argv);
        ASSERT_EQ(r.exit_code, 0) << "mpg123 is needed for this test: " << r.err;
        const Samples peer = to_samples(r.out);
        ASSERT_EQ(ours.size(), peer.size()) << (half ? "half rate" : "full rate");
        const Difference d = difference(ours, 0, peer, 0, peer.size());
        std::cout << c.file << (half ? " -H" : "") << ": " << d.compared << " samples, max " << d.max
                  << " LSB, rms " << d.rms << " LSB\n";
        EXPECT_LE(d.max, 1) << (half ? "half rate" : "full rate");
    }
}

TEST_P(LowRate, SameBytesOnEveryRun) {
    const std::string stream = kFixtures + "/" + GetParam().file;
    EXPECT_EQ(decoded(stream), decoded(stream));
    EXPECT_EQ(decoded(stream, {"-H"}), decoded(stream, {"-H"}));
}

TEST_P(LowRate, PlayerDescribesTrueRatesAndPlaysAtTheBoardsRate) {
    const LowRateCase c = GetParam();
    const std::string stream = kFixtures + "/" + c.file;
    for (bool half : {false, true}) {
        const std::vector<std::string> extra = half ? std::vector<std::string>{"-H"} : std::vector<std::string>{};
        const Recording r = record(stream, extra);
        ASSERT_EQ(r.run.exit_code, 0) << r.run.out;
        const std::string line =
            half ? "  playing in : 16540Hz (half-rate decode)\n" + std::string(c.half_hint) : std::string(c.playing_line);
        EXPECT_NE(r.run.out.find(std::string(c.specs) + line + "  length     : "), std::string::npos) << r.run.out;
        EXPECT_EQ(r.wav.rate, half ? 16540 : c.playing_rate);
        expect_recording_holds(r.wav, decoded(stream, extra));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LowRate,
    ::testing::Values(
        LowRateCase{"l2_16k_mono_32.mp2", 1, "  music specs: layerII, single-channel, 32kbps, 16000Hz\n", 16540,
                    "  playing in : 16540Hz\n  (3.4 % faster than the stream; -XN plays at its own rate)\n",
                    "  (106.8 % faster than the stream; -XN plays at its own rate)\n"},
        LowRateCase{"l2_22k_stereo_64.mp2", 2, "  music specs: layerII, stereo, 64kbps, 22050Hz\n", 22050, "",
                    "  (50.0 % faster than the stream; -XN plays at its own rate)\n"},
        LowRateCase{"l2_24k_joint_96_crc.mp2", 2,
                    "  music specs: layerII, joint-stereo, 96kbps, 24000Hz, CRC-check\n", 22050,
                    "  playing in : 22050Hz\n  (8.1 % slower than the stream; -XN plays at its own rate)\n",
                    "  (37.8 % faster than the stream; -XN plays at its own rate)\n"}),
    PrintedName());

}  // namespace
