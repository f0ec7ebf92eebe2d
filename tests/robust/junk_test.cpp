// Junk inserted between the frames of clean fixtures: random bytes full of
// sync patterns, false headers lying over the next frame, pieces of frames,
// runs of 0xFF. Whatever the junk, the stream decodes to exactly the clean
// fixture's PCM, at full and half rate, and the player counts the clean
// fixture's frames.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "param_names.h"
#include "../player/player_run.h"
#include "robust_support.h"

namespace {

// Junk to insert before frame k, given the clean stream and its frame
// offsets.
using JunkMaker = std::function<std::string(const std::string& clean, const std::vector<size_t>& frames, size_t k)>;

struct JunkCase {
    const char* name;
    JunkMaker junk;
};
inline void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.name; }

std::string random_with_syncs(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const unsigned r = gen() % 8;
        s[i] = static_cast<char>(r == 0 ? 0xFF : r == 1 ? 0xF0 | (gen() & 15) : gen() & 0xFF);
    }
    return s;
}

// The frame's own bytes, from its start: a copy of its header followed by
// the given count of its bytes, lying over the real frame.
std::string piece_of_frame(const std::string& clean, const std::vector<size_t>& frames, size_t k, size_t n) {
    return clean.substr(frames[k], n);
}

const JunkCase kJunk[] = {
    {"random_bytes_with_syncs", [](const std::string&, const std::vector<size_t>&, size_t k) {
         return random_with_syncs(150 + 37 * k, static_cast<unsigned>(k));
     }},
    // The next frame's header and 40 bytes of it: a frame of the stream's
    // kind where the last one ends, with the real frame inside it.
    {"false_header_over_the_next_frame",
     [](const std::string& clean, const std::vector<size_t>& frames, size_t k) {
         return piece_of_frame(clean, frames, k, 40);
     }},
    // Most of another frame, cut short.
    {"piece_of_another_frame",
     [](const std::string& clean, const std::vector<size_t>& frames, size_t k) {
         return piece_of_frame(clean, frames, k + 5, (frames[1] - frames[0]) * 2 / 3);
     }},
    {"ff_run", [](const std::string&, const std::vector<size_t>&, size_t k) { return std::string(20 + 11 * k, '\xFF'); }},
};

struct FixtureCase {
    const char* file;
    JunkCase junk;
};
inline void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file << " + " << c.junk.name; }

class JunkBetweenFrames : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(JunkBetweenFrames, DecodesToTheCleanPcm) {
    const FixtureCase& c = GetParam();
    const std::string clean = read_file(kFixtures + "/" + c.file);
    const std::vector<size_t> frames = frame_offsets(clean);
    ASSERT_GT(frames.size(), 30u);
    // Junk before frames 1 (right after the first frame), 7, 15 and 23. (A
    // frame with junk on both sides is not confirmed by a frame of its kind,
    // so it would be taken for junk too.)
    const std::vector<size_t> at = {1, 7, 15, 23};
    std::string damaged;
    size_t from = 0;
    for (size_t k : at) {
        damaged += clean.substr(from, frames[k] - from) + c.junk.junk(clean, frames, k);
        from = frames[k];
    }
    damaged += clean.substr(from);
    TempDir dir;
    write_file(dir.file("junk.mp2"), damaged);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-H"}}) {
        const Samples want = decoded(kFixtures + "/" + c.file, extra);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(decoded(dir.file("junk.mp2"), extra) == want) << (extra.empty() ? "full rate" : "half rate");
    }
    const Recording r = record(dir.file("junk.mp2"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out;
    EXPECT_EQ(robust::total_frames(r.run.out), static_cast<int>(frames.size())) << r.run.out;
}

std::vector<FixtureCase> fixture_cases() {
    std::vector<FixtureCase> out;
    for (const char* file : {"l2_44k_joint_128_crc.mp2", "sample.mp2", "l2_48k_mono_64.mp2", "l1_44k_stereo_384_crc.mp1"})
        for (const JunkCase& j : kJunk) out.push_back({file, j});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JunkBetweenFrames, ::testing::ValuesIn(fixture_cases()),
    PrintedName());

}  // namespace
