// Whole streams through decode-speed: against a peer decoder (ffmpeg) on the
// project's fixtures, against the reference outputs of the compliance streams
// when they are present, and for determinism.
#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <iostream>

#include "player_run.h"
#include "param_names.h"

namespace {

struct PeerCase {
    const char* file;
    int channels;
};
inline void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.file; }

class PeerComparison : public ::testing::TestWithParam<PeerCase> {};

// The peer decodes at its own channel count; a one-channel stream is
// compared with our left channel (our right is the same sample).
TEST_P(PeerComparison, WithinTwoLsbOfFfmpeg) {
    const PeerCase c = GetParam();
    const std::string stream = kFixtures + "/" + c.file;
    const Samples ours_lr = decoded(stream);
    const Samples ours = c.channels == 1 ? channel_of(ours_lr, 0) : ours_lr;
    ASSERT_FALSE(ours.empty());

    TempDir dir;
    const ProcessResult r = run_process({"ffmpeg", "-loglevel", "error", "-y", "-i", stream, "-f",
                                         "s16le", "-acodec", "pcm_s16le", dir.file("peer.pcm")});
    ASSERT_EQ(r.exit_code, 0) << "ffmpeg is needed on PATH for this test: " << r.err;
    const Samples peer = to_samples(read_file(dir.file("peer.pcm")));
    ASSERT_FALSE(peer.empty());
    // ffmpeg's raw reader may drop leading frames of a stream whose channel
    // mode changes; then the two outputs line up at their ends.
    ASSERT_GE(ours.size(), peer.size());
    const size_t shift = ours.size() - peer.size();
    ASSERT_EQ(shift % static_cast<size_t>(1152 * c.channels), 0u);
    // A peer that starts at a later frame starts with an empty synthesis
    // history, so its first frame differs; compare from its second frame on.
    const size_t settle = shift > 0 ? static_cast<size_t>(1152 * c.channels) : 0;
    const Difference d = difference(ours, shift + settle, peer, settle, peer.size() - settle);
    std::cout << c.file << ": " << d.compared << " samples, max " << d.max << " LSB, rms " << d.rms << " LSB\n";
    EXPECT_LE(d.max, 2);
    EXPECT_LT(d.rms, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerComparison,
                         ::testing::Values(PeerCase{"sample.mp2", 2}, PeerCase{"l2_44k_stereo_192_crc.mp2", 2},
                                           PeerCase{"l2_44k_joint_128_crc.mp2", 2},
                                           PeerCase{"l2_32k_joint_96.mp2", 2}, PeerCase{"l2_48k_mono_64.mp2", 1},
                                           PeerCase{"l2_48k_mono_48_crc.mp2", 1},
                                           PeerCase{"l2_44k_loud_384.mp2", 2}, PeerCase{"l2_44k_stereo_lr_128.mp2", 2},
                                           PeerCase{"l1_44k_stereo_384_crc.mp1", 2},
                                           PeerCase{"l1_48k_joint_384_crc.mp1", 2},
                                           PeerCase{"l1_32k_mono_192.mp1", 1}),
                         PrintedName());

TEST(Determinism, SameBytesOnEveryRun) {
    const std::string stream = kFixtures + "/l2_44k_joint_128_crc.mp2";
    EXPECT_EQ(decoded(stream), decoded(stream));
    EXPECT_EQ(decoded(stream, {"-H"}), decoded(stream, {"-H"}));
}

TEST(HalfRate, HalfAsManySamples) {
    const std::string stream = kFixtures + "/sample.mp2";
    const Samples full = decoded(stream);
    const Samples half = decoded(stream, {"-H"});
    EXPECT_EQ(half.size() * 2, full.size());
}

TEST(Level, DoublesTheAmplitude) {
    const std::string stream = kFixtures + "/sample.mp2";
    const Samples unity = decoded(stream);
    const Samples twice = decoded(stream, {"-L200"});
    ASSERT_EQ(unity.size(), twice.size());
    // Doubling the factors doubles every sum up to rounding toward zero.
    const Difference d = [&] {
        Samples kept, doubled;
        for (size_t i = 0; i < unity.size(); ++i) {
            if (unity[i] > 16000 || unity[i] < -16000) continue;  // saturates when doubled
            kept.push_back(static_cast<int16_t>(unity[i] * 2));
            doubled.push_back(twice[i]);
        }
        return difference(kept, 0, doubled, 0, kept.size());
    }();
    EXPECT_LE(d.max, 2);
}

TEST(LayerThree, CountedButNotPlayed) {
    TempDir dir;
    const ProcessResult r =
        run_process({kDecodeSpeed, "-o", dir.file("out.pcm"), kFixtures + "/l3_44k_128.mp3"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("frames       : 47 "), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir.file("out.pcm")).empty());
}

// The compliance streams with their reference outputs: headerless s16le at
// the stream's channel count. Only the samples of the stream's own frames are
// compared (the references are longer).
struct Compliance {
    const char* name;
    int channels;
    int samples_per_channel;
};
inline void PrintTo(const Compliance& c, std::ostream* os) { *os << c.name; }

class ComplianceStreams : public ::testing::TestWithParam<Compliance> {};

TEST_P(ComplianceStreams, WithinOneLsbOfReference) {
    const Compliance c = GetParam();
    const std::string folder = std::string(HARLUNE_SHARED) + "/conformance/iso11172-4";
    const std::string base = folder + "/" + c.name;
    if (!std::filesystem::exists(base + ".bit")) GTEST_SKIP() << "no compliance stream " << c.name << ".bit in " << folder;
    const Samples ours_lr = decoded(base + ".bit");
    const Samples ours = c.channels == 1 ? channel_of(ours_lr, 0) : ours_lr;
    const Samples ref = to_samples(read_file(base + ".pcm"));
    const size_t count = static_cast<size_t>(c.samples_per_channel) * static_cast<size_t>(c.channels);
    ASSERT_EQ(ours.size(), count);
    ASSERT_GE(ref.size(), count);
    const Difference d = difference(ours, 0, ref, 0, count);
    std::cout << c.name << ": max " << d.max << " LSB, rms " << d.rms << " LSB over " << d.compared << "\n";
    // The references round to nearest; the synthesis truncates toward zero.
    EXPECT_LE(d.max, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Iso11172_4, ComplianceStreams,
    ::testing::Values(Compliance{"l1-fl1", 2, 18816}, Compliance{"l1-fl2", 2, 18816}, Compliance{"l1-fl3", 2, 18816},
                      Compliance{"l1-fl4", 1, 18816}, Compliance{"l1-fl5", 2, 18816}, Compliance{"l1-fl6", 2, 18816},
                      Compliance{"l1-fl7", 2, 24192}, Compliance{"l1-fl8", 2, 18816},
                      Compliance{"l2-fl10", 2, 56448}, Compliance{"l2-fl11", 2, 56448},
                      Compliance{"l2-fl12", 2, 56448}, Compliance{"l2-fl13", 1, 56448},
                      Compliance{"l2-fl14", 2, 18432}, Compliance{"l2-fl15", 2, 18432},
                      Compliance{"l2-fl16", 2, 72576}),
    [](const auto& param_info) {
        std::string n = param_info.param.name;
        for (auto& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// Damaged and extended streams: byte-aligned FF Fx patterns in the ancillary
// data of these frames must not start false frames.
struct Ancillary {
    const char* name;
};
inline void PrintTo(const Ancillary& c, std::ostream* os) { *os << c.name; }

class AncillaryData : public ::testing::TestWithParam<Ancillary> {};

TEST_P(AncillaryData, OnlyRealFramesAreDecoded) {
    const Ancillary c = GetParam();
    const std::string folder = std::string(HARLUNE_SHARED) + "/conformance/extra";
    const std::string base = folder + "/" + c.name;
    if (!std::filesystem::exists(base + ".bit")) GTEST_SKIP() << "no damaged stream " << c.name << ".bit in " << folder;
    // The stored outputs hold one 1152-sample stereo frame per real frame.
    const size_t frames = read_file(base + ".pcm").size() / (1152 * 2 * 2);
    TempDir dir;
    const ProcessResult r = run_process({kDecodeSpeed, "-o", dir.file("out.pcm"), base + ".bit"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("frames       : " + std::to_string(frames) + " (0 CRC errors"), std::string::npos)
        << r.out;
    const Samples ours = to_samples(read_file(dir.file("out.pcm")));
    EXPECT_EQ(ours.size(), frames * 1152 * 2);
}

INSTANTIATE_TEST_SUITE_P(Extra, AncillaryData,
                         ::testing::Values(Ancillary{"ILL2_ext_switching"}, Ancillary{"ILL2_multilingual"},
                                           Ancillary{"ILL2_prediction"}, Ancillary{"ILL2_center2"}),
                         PrintedName());

}  // namespace
