// Every instruction-set path of the synthesis gives the same bits: the
// scalar, SSE2, AVX2 and AVX-512 kernels (where the processor has them)
// against the plain synthesis row by row and against each other, on random
// subband rows in every grouping the decoder hands over and more, and on
// whole fixture streams through the decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "reference_decoder.h"
#include "synth/synth.h"

using namespace harlune;

namespace {

struct Path {
    const char* name;
    InstructionSet path;
};
const Path kPaths[] = {{"scalar", InstructionSet::scalar},
                       {"sse2", InstructionSet::sse2},
                       {"avx2", InstructionSet::avx2},
                       {"avx512", InstructionSet::avx512}};

struct Noise {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    float uniform(float amplitude) {
        const int32_t v = static_cast<int32_t>(next() >> 8) - (1 << 23);
        return static_cast<float>(v) * amplitude * 0x1p-23f;
    }
};

// Everything a run produces: PCM, clip counts, and the history at the end.
struct Outcome {
    std::vector<int16_t> pcm;
    std::vector<int> clips;
    std::vector<uint32_t> history;
};

void append_history(Outcome& run, const Synthesizer& synth) {
    for (int c = 0; c < 2; ++c) {
        const std::array<float, 512> ring = synth.history(c);
        for (int i = 0; i < 512; ++i) {
            uint32_t u;
            std::memcpy(&u, &ring[static_cast<size_t>(i)], 4);
            run.history.push_back(u);
        }
    }
    run.history.push_back(static_cast<uint32_t>(synth.history_offset()));
}

// How many rows of each channel a call hands over, and of how many channels.
struct Grouping {
    int count;
    int channels;
};

// Rows of varying level (quiet to overloaded, so clipping shows too), with
// exact zeros and negative zeros mixed in, handed over as columns, each call
// `count` rows of each of `channels` channels of the next grouping of
// `calls` in turn (the places past the rows, which the transforms read but
// must not use, hold NaN), and synthesized by the path's synthesis, or with
// `plain` row by row in stream order by the plain reference (its history
// then not kept). `fill`, when given, then sets subband values of its own:
// fill(step, stream row, subband, value) returns the value to use.
using Fill = float (*)(int step, int row, int sb, float value);

Outcome random_rows(InstructionSet path, bool plain, const std::vector<Grouping>& calls, bool half, Fill fill = nullptr) {
    auto synth = std::make_unique<Synthesizer>(path);
    reference::RowSynthesis rows_plainly;
    Noise noise{0x7654321u + static_cast<uint32_t>(calls[0].count * 5 + calls[0].channels)};
    Outcome run;
    int most = 0;
    for (const Grouping& g : calls) most = std::max(most, g.count * g.channels);
    const int steps = std::max(200, 2400 / most);
    for (int step = 0; step < steps; ++step) {
        const int count = calls[static_cast<size_t>(step) % calls.size()].count;
        const int channels = calls[static_cast<size_t>(step) % calls.size()].channels;
        const int rows = count * channels;
        const int stride = rows + 8;
        std::vector<float> cols(static_cast<size_t>(32 * stride), std::numeric_limits<float>::quiet_NaN());
        std::vector<int16_t> out(static_cast<size_t>(rows * 32), 0x5555);
        std::vector<int16_t*> dst(static_cast<size_t>(rows));
        for (int i = 0; i < rows; ++i) dst[static_cast<size_t>(i)] = &out[static_cast<size_t>(32 * i)];
        const float amplitude = std::ldexp(1.0f, (step / 10) % 15 - 12);
        // Stream row i is row i / channels of channel i % channels.
        for (int i = 0; i < rows; ++i) {
            const int at = (i % channels) * count + i / channels;
            for (int sb = 0; sb < 32; ++sb) {
                const uint32_t pick = noise.next() % 16;
                float v = pick == 0 ? 0.0f : pick == 1 ? -0.0f : noise.uniform(amplitude);
                if (fill != nullptr) v = fill(step, i, sb, v);
                cols[static_cast<size_t>(sb * stride + at)] = v;
            }
        }
        // One clip count per step, the total of its rows.
        int clips = 0;
        if (plain) {
            for (int i = 0; i < rows; ++i) {
                const int c = i % channels;
                float row[32];
                for (int sb = 0; sb < 32; ++sb)
                    row[sb] = cols[static_cast<size_t>(sb * stride + c * count + i / channels)];
                int16_t* o = dst[static_cast<size_t>(i)];
                clips += half ? rows_plainly.row_half(row, c, o) : rows_plainly.row(row, c, o);
            }
        } else {
            clips = synth->columns(cols.data(), stride, count, channels, half, dst.data());
        }
        run.clips.push_back(clips);
        run.pcm.insert(run.pcm.end(), out.begin(), out.end());
    }
    if (!plain) append_history(run, *synth);
    return run;
}

// A whole stream through the decoder: every frame's PCM and clip count.
Outcome decode_stream(InstructionSet path, const std::string& file, bool half) {
    DecoderOptions options;
    options.half_rate = half;
    options.instruction_set = path;
    Decoder decoder(open_file_source(file), options);
    Outcome run;
    for (FrameResult r = decoder.next(); r.status != FrameStatus::end_of_data; r = decoder.next()) {
        run.clips.push_back(r.clipped);
        run.pcm.insert(run.pcm.end(), r.left, r.left + r.frames);
        run.pcm.insert(run.pcm.end(), r.right, r.right + r.frames);
    }
    return run;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
    ASSERT_EQ(got.pcm.size(), want.pcm.size()) << what;
    ASSERT_EQ(got.clips, want.clips) << what;
    for (size_t i = 0; i < want.pcm.size(); ++i) ASSERT_EQ(got.pcm[i], want.pcm[i]) << what << ", sample " << i;
    if (!want.history.empty()) {
        ASSERT_EQ(got.history, want.history) << what << ": history";
    }
}

class InstructionSets : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!instruction_set_available(GetParam().path)) GTEST_SKIP() << GetParam().name << " not supported here";
    }
};

INSTANTIATE_TEST_SUITE_P(All, InstructionSets, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(p.param.name); });

}  // namespace

// Rows handed over as columns give what the plain synthesis gives row by
// row, and the same history on every path: the groupings of the decoder (a
// Layer II frame of either channel count, all rows in one go, where the two
// channels' rows meet inside one transform; a Layer I frame of 12 rows),
// short runs, and runs longer than the synthesis takes in one go; and
// streams whose channel count changes from call to call (channel 1's
// history then stays as it was while channel 0 goes on, by counts of rows
// that are and are not multiples of the 16 rows of the history); full and
// half rate.
TEST_P(InstructionSets, ColumnsMatchThePlainRowByRow) {
    const std::vector<Grouping> schedules[] = {
        {{36, 2}}, {{36, 1}}, {{12, 2}}, {{12, 1}}, {{3, 2}}, {{3, 1}}, {{1, 2}}, {{1, 1}}, {{5, 2}}, {{40, 2}},
        {{77, 1}},
        {{36, 2}, {36, 1}, {5, 1}, {36, 2}, {1, 1}, {12, 2}, {17, 1}, {3, 2}, {16, 1}, {1, 2}, {40, 1}, {2, 2}},
        {{1, 1}, {1, 2}, {2, 1}, {1, 2}, {15, 1}, {2, 2}}};
    for (const std::vector<Grouping>& calls : schedules) {
        for (bool half : {false, true}) {
            std::string what;
            for (const Grouping& g : calls)
                what += std::to_string(g.count) + " rows of " + std::to_string(g.channels) + " channels, ";
            what += half ? "half rate" : "full rate";
            const Outcome plain = random_rows(InstructionSet::scalar, true, calls, half);
            const Outcome scalar = random_rows(InstructionSet::scalar, false, calls, half);
            const Outcome got = random_rows(GetParam().path, false, calls, half);
            expect_same(got, plain, what);
            expect_same(got, scalar, what);
        }
    }
}

// Sums at the edges of the conversion, where the vector kernels leave their
// quick conversion for the exact one: a constant in subband 0 settles every
// sample at 32768 times it, so levels around full scale give sums just
// inside and just outside -32768..32767; sums beyond the int range; and
// infinite and NaN subband values, which the history then carries for 16
// rows. Every path against the plain synthesis and the scalar path's
// history.
TEST_P(InstructionSets, ConversionEdgesMatchThePlainRowByRow) {
    struct Case {
        const char* name;
        Fill fill;
    };
    const Case cases[] = {
        {"full-scale constant",
         [](int step, int, int sb, float) {
             const float levels[] = {1.0f, -1.0f, 32767.5f / 32768.0f, -32768.5f / 32768.0f, -32769.0f / 32768.0f,
                                     32767.9f / 32768.0f};
             return sb == 0 ? levels[(step / 40) % 6] : 0.0f;
         }},
        {"beyond the int range",
         [](int step, int row, int sb, float value) { return (step + row + sb) % 7 == 0 ? value * 1e9f : value; }},
        {"infinite and NaN",
         [](int step, int row, int sb, float value) {
             if (step % 50 != 3 || sb != (step / 50) % 32) return value;
             const float special[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN()};
             return special[(step / 50 + row) % 3];
         }},
    };
    const Grouping groupings[] = {{3, 2}, {3, 1}, {1, 2}, {1, 1}, {6, 2}, {9, 1}, {36, 2}};
    for (const Case& c : cases) {
        for (const Grouping& g : groupings) {
            for (bool half : {false, true}) {
                const std::string what = std::string(c.name) + ", " + std::to_string(g.count) + " rows of " +
                                         std::to_string(g.channels) + " channels" + (half ? ", half rate" : ", full rate");
                const Outcome plain = random_rows(InstructionSet::scalar, true, {g}, half, c.fill);
                const Outcome scalar = random_rows(InstructionSet::scalar, false, {g}, half, c.fill);
                const Outcome got = random_rows(GetParam().path, false, {g}, half, c.fill);
                expect_same(got, plain, what);
                expect_same(got, scalar, what);
            }
        }
    }
}

TEST_P(InstructionSets, FixtureStreamsMatchScalar) {
    const char* files[] = {"l2_44k_stereo_192_crc.mp2", "l2_48k_mono_64.mp2", "l2_44k_loud_384.mp2",
                           "l2_32k_joint_96.mp2",       "l1_48k_joint_384_crc.mp1", "l1_32k_mono_192.mp1"};
    for (const char* name : files) {
        const std::string file = std::string(HARLUNE_FIXTURES) + "/" + name;
        for (bool half : {false, true}) {
            const Outcome want = decode_stream(InstructionSet::scalar, file, half);
            ASSERT_GT(want.pcm.size(), 1000u) << name;
            const Outcome got = decode_stream(GetParam().path, file, half);
            expect_same(got, want, std::string(name) + (half ? ", half rate" : ""));
        }
    }
}

// The default choice is the widest path the processor has.
TEST(InstructionSetChoice, BestIsWidestAvailable) {
    EXPECT_TRUE(instruction_set_available(InstructionSet::scalar));
    const InstructionSet best = best_instruction_set();
    EXPECT_TRUE(instruction_set_available(best));
    if (instruction_set_available(InstructionSet::avx512)) {
        EXPECT_EQ(best, InstructionSet::avx512);
    } else if (instruction_set_available(InstructionSet::avx2)) {
        EXPECT_EQ(best, InstructionSet::avx2);
    }
}

// A path asked for runs when the processor has it; else the next narrower
// one it has does, down to scalar.
TEST(InstructionSetChoice, UsablePathFallsBackToNarrower) {
    const InstructionSet order[] = {InstructionSet::avx512, InstructionSet::avx2, InstructionSet::sse2, InstructionSet::scalar};
    for (size_t i = 0; i < 4; ++i) {
        InstructionSet expected = InstructionSet::scalar;
        for (size_t j = i; j < 4; ++j) {
            if (instruction_set_available(order[j])) {
                expected = order[j];
                break;
            }
        }
        EXPECT_EQ(usable_instruction_set(order[i]), expected) << instruction_set_name(order[i]);
        EXPECT_EQ(Synthesizer(order[i]).instruction_set(), expected) << instruction_set_name(order[i]);
    }
    EXPECT_EQ(usable_instruction_set(InstructionSet::scalar), InstructionSet::scalar);
}
