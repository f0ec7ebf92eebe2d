// Every instruction-set path of the synthesis gives the same bits: the SSE2,
// AVX2 and AVX-512 kernels (where the processor has them) against the scalar ones,
// on random subband rows in every grouping a granule driver hands over, row
// by row through synth_row, and on whole fixture streams through the layer
// decoders and granule drivers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/globals.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "stream/bitstream.h"
#include "stream/crc.h"
#include "stream/header.h"
#include "synth/granule.h"
#include "synth/synth.h"
#include "synth/synth_path_env.h"

namespace {

struct Path {
    const char* name;
    SynthPath path;
};
const Path kPaths[] = {{"scalar", SynthPath::scalar},
                       {"sse2", SynthPath::sse2},
                       {"avx2", SynthPath::avx2},
                       {"avx512", SynthPath::avx512}};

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

void append_history(Outcome& run) {
    for (const auto& channel : synth_state.history) {
        for (float v : channel) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            run.history.push_back(u);
        }
    }
    run.history.push_back(static_cast<uint32_t>(synth_state.history_offset));
}

// Rows of varying level (quiet to overloaded, so clipping shows too), with
// exact zeros and negative zeros mixed in, handed over `count` at a time.
Outcome random_rows(int count, int channels, bool half, bool by_row) {
    synth_reset();
    Noise noise{0x1234567u + static_cast<uint32_t>(count * 7 + channels)};
    Outcome run;
    float rows[12][32];
    int16_t out[12][32];
    for (int step = 0; step < 600; ++step) {
        const float amplitude = std::ldexp(1.0f, (step / 20) % 15 - 12);
        for (int i = 0; i < count; ++i) {
            for (int sb = 0; sb < 32; ++sb) {
                const uint32_t pick = noise.next() % 16;
                rows[i][sb] = pick == 0 ? 0.0f : pick == 1 ? -0.0f : noise.uniform(amplitude);
            }
        }
        for (auto& o : out)
            for (int16_t& v : o) v = 0x5555;
        if (by_row) {
            for (int i = 0; i < count; ++i) {
                const int c = i % channels;
                run.clips.push_back(half ? synth_row_half(rows[i], c, out[i]) : synth_row(rows[i], c, out[i]));
            }
        } else {
            const float* in[12];
            int16_t* dst[12];
            for (int i = 0; i < count; ++i) {
                in[i] = rows[i];
                dst[i] = out[i];
            }
            run.clips.push_back(synth_rows(in, count, channels, half, dst));
        }
        for (int i = 0; i < count; ++i) run.pcm.insert(run.pcm.end(), out[i], out[i] + 32);
    }
    append_history(run);
    return run;
}

// A whole stream through the layer readers and the granule drivers.
Outcome decode_stream(const std::string& file, int divisor) {
    synth_reset();
    rate_divisor = divisor;
    Outcome run;
    static BitStream bs;
    static FrameInfo info;
    static FrameState st;
    static int16_t pcm[2][96];
    bs_open(bs, file.c_str());
    while (find_sync(bs)) {
        parse_header(bs, info);
        if (info.header.crc_present == 1) (void)read_crc_word(bs);
        const int layer = info.header.layer;
        if (layer == 1) {
            layer1_read_allocation(bs, st.allocation, info);
            layer1_read_scalefactors(bs, st.allocation, st.scalefactor, info);
        } else if (layer == 2) {
            layer2_read_allocation(bs, st.allocation, info);
            layer2_read_scalefactors(bs, st.scfsi, st.allocation, st.scalefactor, info);
        } else {
            continue;
        }
        for (int g = 0; g < 12; ++g) {
            int clips;
            if (layer == 1) {
                layer1_read_samples(bs, st.sample, st.allocation, info);
                clips = layer1_granule_to_pcm(st.allocation, st.scalefactor, st.sample, pcm, info);
            } else {
                layer2_read_samples(bs, st.sample, st.allocation, info);
                clips = layer2_granule_to_pcm(st.allocation, st.scalefactor, st.sample, pcm, info, g / 4);
            }
            run.clips.push_back(clips);
            for (const auto& channel : pcm) run.pcm.insert(run.pcm.end(), channel, channel + 96);
        }
    }
    bs_close(bs);
    rate_divisor = 1;
    append_history(run);
    return run;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
    ASSERT_EQ(got.pcm.size(), want.pcm.size()) << what;
    ASSERT_EQ(got.clips, want.clips) << what;
    for (size_t i = 0; i < want.pcm.size(); ++i) ASSERT_EQ(got.pcm[i], want.pcm[i]) << what << ", sample " << i;
    ASSERT_EQ(got.history, want.history) << what << ": history";
}

class SynthPaths : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!synth_path_available(GetParam().path)) GTEST_SKIP() << GetParam().name << " not supported here";
    }
    void TearDown() override { synth_select_path(synth_best_path()); }
};

INSTANTIATE_TEST_SUITE_P(All, SynthPaths, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(p.param.name); });

}  // namespace

// The groupings of the drivers: Layer II stereo (6 rows), Layer II mono (3),
// Layer I stereo (2) and mono (1), and row by row; full and half rate. Runs
// longer than the synthesis takes in one go, and an odd count of two-channel
// rows (ending in a channel-0 row alone), split the work in other places.
TEST_P(SynthPaths, RandomRowsMatchScalar) {
    struct Grouping {
        int count;
        int channels;
        bool by_row;
    };
    const Grouping groupings[] = {{6, 2, false}, {3, 1, false}, {2, 2, false}, {1, 1, false},
                                  {4, 2, true},  {12, 2, false}, {9, 1, false}, {5, 2, false}};
    for (const Grouping& g : groupings) {
        for (bool half : {false, true}) {
            synth_select_path(SynthPath::scalar);
            const Outcome want = random_rows(g.count, g.channels, half, g.by_row);
            synth_select_path(GetParam().path);
            const Outcome got = random_rows(g.count, g.channels, half, g.by_row);
            expect_same(got, want,
                        std::to_string(g.count) + " rows, " + std::to_string(g.channels) + " channels" +
                            (g.by_row ? ", row by row" : "") + (half ? ", half rate" : ", full rate"));
        }
    }
}

TEST_P(SynthPaths, FixtureStreamsMatchScalar) {
    const char* files[] = {"l2_44k_stereo_192_crc.mp2", "l2_48k_mono_64.mp2", "l2_44k_loud_384.mp2",
                           "l2_32k_joint_96.mp2",       "l1_48k_joint_384_crc.mp1", "l1_32k_mono_192.mp1"};
    for (const char* name : files) {
        const std::string file = std::string(HARLUNE_FIXTURES) + "/" + name;
        for (int divisor : {1, 2}) {
            synth_select_path(SynthPath::scalar);
            const Outcome want = decode_stream(file, divisor);
            ASSERT_GT(want.pcm.size(), 1000u) << name;
            synth_select_path(GetParam().path);
            const Outcome got = decode_stream(file, divisor);
            expect_same(got, want, std::string(name) + (divisor == 2 ? ", half rate" : ""));
        }
    }
}

// The default choice is the widest path the processor has.
TEST(SynthPathChoice, BestIsWidestAvailable) {
    EXPECT_TRUE(synth_path_available(SynthPath::scalar));
    const SynthPath best = synth_best_path();
    EXPECT_TRUE(synth_path_available(best));
    if (synth_path_available(SynthPath::avx512)) {
        EXPECT_EQ(best, SynthPath::avx512);
    } else if (synth_path_available(SynthPath::avx2)) {
        EXPECT_EQ(best, SynthPath::avx2);
    }
}

// HARLUNE_SYNTH names a path; unset, empty or unknown, it leaves the widest.
TEST(SynthPathChoice, EnvironmentNamesPath) {
    using harlune::synth_kernels::path_from_environment;
    const char* before = std::getenv("HARLUNE_SYNTH");
    const std::string saved = before != nullptr ? before : "";
    for (const Path& p : kPaths) {
        setenv("HARLUNE_SYNTH", p.name, 1);
        EXPECT_EQ(path_from_environment(), p.path) << p.name;
    }
    for (const char* other : {"", "AVX2", "avx", "avx2 ", "neon"}) {
        setenv("HARLUNE_SYNTH", other, 1);
        EXPECT_EQ(path_from_environment(), synth_best_path()) << '"' << other << '"';
    }
    unsetenv("HARLUNE_SYNTH");
    EXPECT_EQ(path_from_environment(), synth_best_path());
    if (before != nullptr) setenv("HARLUNE_SYNTH", saved.c_str(), 1);
}
