// synth-bench: the synthesis on its own, per instruction set, at full and half
// rate, over the row groupings the frame decoding hands it, as the columns it
// hands them in: a Layer II stereo frame (72 rows), a Layer II mono frame (36)
// and a Layer I stereo frame (24).
// Rows are random subband samples in every subband, at a moderate level
// (up to 0.05, where nothing clips, as in nearly all decoded music) and at a
// loud one (up to 0.5, where about half the samples clip); the figure is
// rows per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "synth/synth.h"

namespace {

using namespace harlune;

struct Grouping {
    const char* name;
    int rows;
    int channels;
    int stride;  // of the columns, as the layer's reader lays them out
};
constexpr Grouping kGroupings[] = {
    {"layer2_stereo", 72, 2, 80}, {"layer2_mono", 36, 1, 80}, {"layer1_stereo", 24, 2, 24}};

struct PathName {
    SynthPath path;
    const char* name;
};
constexpr PathName kPaths[] = {{SynthPath::scalar, "scalar"},
                               {SynthPath::sse2, "sse2"},
                               {SynthPath::avx2, "avx2"},
                               {SynthPath::avx512, "avx512"}};

struct Level {
    const char* name;
    float amplitude;
};
constexpr Level kLevels[] = {{"moderate", 0.05f}, {"loud", 0.5f}};

void synth_frames(benchmark::State& state, SynthPath path, Grouping g, bool half, float amplitude) {
    if (!synth_path_available(path)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    auto synth = std::make_unique<Synthesizer>(path);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    // Value k of row j of channel c at k * stride + c * count + j; the places
    // past the rows (which the transforms read) 0.
    const int count = g.rows / g.channels;
    std::vector<float> cols(static_cast<size_t>(32 * g.stride), 0.0f);
    for (int k = 0; k < 32; ++k)
        for (int j = 0; j < g.rows; ++j) cols[static_cast<size_t>(k * g.stride + j)] = value(rng);
    // Each row's PCM in stream order (row j of channel c is stream row
    // j * channels + c).
    std::vector<int16_t> pcm(static_cast<size_t>(g.rows) * 32);
    std::vector<int16_t*> out(static_cast<size_t>(g.rows));
    for (int i = 0; i < g.rows; ++i) out[static_cast<size_t>(i)] = pcm.data() + 32 * i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(synth->columns(cols.data(), g.stride, count, g.channels, half, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

[[maybe_unused]] const bool registered = [] {
    for (const PathName& p : kPaths) {
        for (const Grouping& g : kGroupings) {
            for (bool half : {false, true}) {
                for (const Level& l : kLevels) {
                    const std::string name = std::string("synth/") + p.name + "/" + g.name +
                                             (half ? "/half/" : "/full/") + l.name;
                    benchmark::RegisterBenchmark(name.c_str(), synth_frames, p.path, g, half, l.amplitude);
                }
            }
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
