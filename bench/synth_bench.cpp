// synth-bench: the synthesis on its own, per instruction set, at full and half
// rate, over the row groupings the frame decoding hands it, as the columns it
// hands them in: a Layer II stereo frame (72 rows), a Layer II mono frame (36)
// and a Layer I stereo frame (24).
// Rows are random subband samples in every subband, at a moderate level
// (up to 0.05, where nothing clips, as in nearly all decoded music) and at a
// loud one (up to 0.5, where about half the samples clip); the figure is
// rows per second (items_per_second).
// Beside them, on x86-64, the machine's figures that the synthesis is weighed
// against (bench/compare.sh): machine/clock, the core's clock (GHz) from a
// chain of dependent integer additions, one a cycle; machine/peak/8 and
// machine/peak/16, its peak of single-precision additions on 8 and 16 lanes
// (lane_adds, a rate), from independent chains.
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
    InstructionSet path;
    const char* name;
};
constexpr PathName kPaths[] = {{InstructionSet::scalar, "scalar"},
                               {InstructionSet::sse2, "sse2"},
                               {InstructionSet::avx2, "avx2"},
                               {InstructionSet::avx512, "avx512"}};

struct Level {
    const char* name;
    float amplitude;
};
constexpr Level kLevels[] = {{"moderate", 0.05f}, {"loud", 0.5f}};

#if defined(__x86_64__)
void machine_clock(benchmark::State& state) {
    constexpr int64_t kAdds = 8000;  // a turn: 8 dependent additions, 1000 times
    for (auto _ : state) {
        int64_t x = 0, n = kAdds / 8;
        __asm__ volatile(
            "1:\n\t"
            "add $1, %[x]\n\t add $1, %[x]\n\t add $1, %[x]\n\t add $1, %[x]\n\t"
            "add $1, %[x]\n\t add $1, %[x]\n\t add $1, %[x]\n\t add $1, %[x]\n\t"
            "sub $1, %[n]\n\t jnz 1b\n\t"
            : [x] "+r"(x), [n] "+r"(n));
        benchmark::DoNotOptimize(x);
    }
    state.counters["GHz"] = benchmark::Counter(static_cast<double>(state.iterations()) * kAdds / 1e9,
                                               benchmark::Counter::kIsRate);
}

// 12 independent chains of additions, each a cycle or so long, so that the
// additions' issue, not their latency, sets the pace; `lanes` 8 (AVX) or 16
// (AVX-512).
#define HARLUNE_ADDS(R)                                                                                    \
    "vaddps %%" R "12, %%" R "0, %%" R "0\n\t vaddps %%" R "12, %%" R "1, %%" R "1\n\t"                   \
    "vaddps %%" R "12, %%" R "2, %%" R "2\n\t vaddps %%" R "12, %%" R "3, %%" R "3\n\t"                   \
    "vaddps %%" R "12, %%" R "4, %%" R "4\n\t vaddps %%" R "12, %%" R "5, %%" R "5\n\t"                   \
    "vaddps %%" R "12, %%" R "6, %%" R "6\n\t vaddps %%" R "12, %%" R "7, %%" R "7\n\t"                   \
    "vaddps %%" R "12, %%" R "8, %%" R "8\n\t vaddps %%" R "12, %%" R "9, %%" R "9\n\t"                   \
    "vaddps %%" R "12, %%" R "10, %%" R "10\n\t vaddps %%" R "12, %%" R "11, %%" R "11\n\t"
__attribute__((target("avx"))) void adds8(int64_t turns) {
    __asm__ volatile("vxorps %%ymm12, %%ymm12, %%ymm12\n\t 1:\n\t" HARLUNE_ADDS("ymm") "sub $1, %[n]\n\t jnz 1b\n\t"
                     : [n] "+r"(turns)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12");
}
__attribute__((target("avx512f"))) void adds16(int64_t turns) {
    __asm__ volatile("vxorps %%zmm12, %%zmm12, %%zmm12\n\t 1:\n\t" HARLUNE_ADDS("zmm") "sub $1, %[n]\n\t jnz 1b\n\t"
                     : [n] "+r"(turns)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12");
}
#undef HARLUNE_ADDS

void machine_peak(benchmark::State& state, int lanes) {
    if (!instruction_set_available(lanes == 16 ? InstructionSet::avx512 : InstructionSet::avx2)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    constexpr int64_t kTurns = 1000;  // 12 additions each
    for (auto _ : state) {
        if (lanes == 16)
            adds16(kTurns);
        else
            adds8(kTurns);
    }
    state.counters["lane_adds"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTurns * 12 * lanes,
                                                     benchmark::Counter::kIsRate);
}
#endif

void synth_frames(benchmark::State& state, InstructionSet path, Grouping g, bool half, float amplitude) {
    if (!instruction_set_available(path)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    auto synth = std::make_unique<Synthesizer>(path);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    // Value k of row j of channel c at k * stride + c * count + j; the places
    // past the rows (which the transforms read) 0.
    const int count = g.rows / g.channels;
    // Aligned to the cache line, as the decoder's columns are.
    struct alignas(64) Line {
        float v[16];
    };
    std::vector<Line> lines(static_cast<size_t>(2 * g.stride), Line{});
    float* cols = lines.front().v;
    for (int k = 0; k < 32; ++k)
        for (int j = 0; j < g.rows; ++j) cols[static_cast<size_t>(k * g.stride + j)] = value(rng);
    // Each row's PCM in stream order (row j of channel c is stream row
    // j * channels + c).
    std::vector<int16_t> pcm(static_cast<size_t>(g.rows) * 32);
    std::vector<int16_t*> out(static_cast<size_t>(g.rows));
    for (int i = 0; i < g.rows; ++i) out[static_cast<size_t>(i)] = pcm.data() + 32 * i;
    for (auto _ : state) {
        benchmark::DoNotOptimize(synth->columns(cols, g.stride, count, g.channels, half, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

[[maybe_unused]] const bool registered = [] {
#if defined(__x86_64__)
    benchmark::RegisterBenchmark("machine/clock", machine_clock);
    benchmark::RegisterBenchmark("machine/peak/8", machine_peak, 8);
    benchmark::RegisterBenchmark("machine/peak/16", machine_peak, 16);
#endif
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
