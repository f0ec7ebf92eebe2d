// Inside the synthesis: the arithmetic kernels of every instruction set, the
// transform written once for any lane type, and the rearranged window tables.
//
// The transform below is a template over the value type V: float for the
// scalar kernel, or a vector of 4 or 8 floats where every lane is the
// transform of its own row. Each lane then goes through exactly the
// operations of the scalar kernel, in the same order, so every instruction
// set yields the same bits. The SIMD files are compiled with their own
// instruction-set flags; they include only this header, synth_lanes8.h and
// the intrinsics, and everything they define besides the kernel tables has
// internal linkage, so no function compiled for a wider instruction set can
// be picked by the linker for code that runs on any processor.
#pragma once

#include <cstdint>

namespace harlune {

extern const float synth_window[512];
extern const float dct_coef[32];

namespace synth_kernels {

// The window rearranged with the taps outermost, for the window stage done
// across output samples. Lane p of a row of `full_lo` serves output sample p
// (entry w(p, k)); lane p of `full_hi` serves sample 32 - p, with the sign of
// the even taps folded in (so every term is added), and lane 0 serves sample
// 16 (odd taps only). `half_lo` and `half_hi` do the same at half rate: lane p
// serves samples p and 16 - p (window rows 2p and 32 - 2p), lane 0 of
// `half_hi` sample 8. The lanes of sample 0 are not used: that sum pairs its
// history values and is formed apart.
struct WindowTables {
    alignas(64) float full_lo[16][16];
    alignas(64) float full_hi[16][16];
    alignas(64) float half_lo[16][8];
    alignas(64) float half_hi[16][8];
};
extern const WindowTables window_tables;

// The kernels of one instruction set. The transforms take `lanes` input rows
// (32 values each at full rate, the first 16 at half rate) and write each
// row's transform to the matching output area; rows above `lanes` are not
// read. The window stages take `rows` (at least 1) consecutive stream rows
// of `channels` (1 or 2) channels: newest[i] is the transformed row (32 or
// 16 values) of stream row i / channels, channel i % channels; hist[c] is the
// ring of channel c (512 values at full rate, 256 at half rate), preceded by
// a copy of it of the same size, o the offset of the first stream row, each
// later stream row `step` positions before the previous one (32 at full
// rate, 16 at half rate, modulo the ring). Each row is stored at its offset
// of its channel's ring (a single row may already be there) and of the copy,
// and its 16-bit samples go to out[i]; the clip count is returned. With the
// copy kept, the 16 rows from offset o on are the values from
// hist[c] - ring + o on, in order and without a wrap (see Rate::rows). Samples and rings are those of the
// rows synthesized one by one. All of them must run with rounding toward
// zero already set.
//
// The column forms of the transforms take the rows as columns: input k of
// row l is cols[k * stride + l]. They read max_lanes values of every column
// from cols on (values past `lanes` only feed lanes that are not stored), so
// those must be readable.
struct Kernels {
    int max_lanes;
    void (*dct32_rows)(const float* const* in, float* const* out, int lanes);
    void (*dct16_rows)(const float* const* in, float* const* out, int lanes);
    void (*dct32_cols)(const float* cols, int stride, float* const* out, int lanes);
    void (*dct16_cols)(const float* cols, int stride, float* const* out, int lanes);
    int (*window_full_rows)(float* const* hist, int o, const float* const* newest, int rows, int channels,
                            int16_t* const* out);
    int (*window_half_rows)(float* const* hist, int o, const float* const* newest, int rows, int channels,
                            int16_t* const* out);
};

// Run forms made of single-row stages, for kernels without their own.
template <int (*Single)(float*, int, const float*, int16_t*), int Step, int Mask>
int window_rows_single(float* const* hist, int o, const float* const* newest, int rows, int channels,
                       int16_t* const* out) {
    int clips = 0;
    for (int s = 0; s < rows; ++s) {
        const int os = (o - Step * s) & Mask;
        for (int c = 0; c < channels; ++c)
            clips += Single(hist[c], os, newest[s * channels + c], out[s * channels + c]);
    }
    return clips;
}

extern const Kernels scalar_kernels;
#if defined(__x86_64__) || defined(__i386__)
extern const Kernels sse2_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
#endif

}  // namespace synth_kernels

namespace {

// The ring geometry of one rate: a transformed row has `step` values (32 at
// full rate, 16 at half rate), the ring of a channel holds 16 rows, and the
// odd taps read a row from its middle, `half` values in.
template <int Step>
struct Rate {
    static constexpr int step = Step;
    static constexpr int ring = 16 * Step;
    static constexpr int mask = ring - 1;
    static constexpr int half = Step / 2;
    // The 16 rows of a ring from offset o on, newest first, one after the
    // other: the copy before the ring holds the rows from o to its end, the
    // ring itself those that wrap past its end.
    static const float* rows(const float* hist, int o) { return hist - ring + o; }
    static float* rows(float* hist, int o) { return hist - ring + o; }
    // Stores a transformed row at offset o of the ring and of its copy.
    static void put_row(float* hist, int o, const float* row) {
        for (int t = 0; t < Step; ++t) hist[o + t] = hist[o + t - ring] = row[t];
    }
    // Row k of the window tables of this rate (see WindowTables).
    static const float* lo(int k) {
        if constexpr (Step == 32)
            return synth_kernels::window_tables.full_lo[k];
        else
            return synth_kernels::window_tables.half_lo[k];
    }
    static const float* hi(int k) {
        if constexpr (Step == 32)
            return synth_kernels::window_tables.full_hi[k];
        else
            return synth_kernels::window_tables.half_hi[k];
    }
};
using FullRate = Rate<32>;
using HalfRate = Rate<16>;

// Lee's fast DCT. A block v of N values splits into a sum block s and a
// difference block d of N/2 values:
//   s[k] = v[k] + v[N-1-k],  d[k] = (v[k] - v[N-1-k]) * c[(2k+1) * 32 / N].
// Splitting in place of a level array keeps the sum block in the lower half
// of each block and the difference block in the upper half, so after all
// levels the value reached through a sequence of s and d blocks (first split
// first) sits at the index whose bits, most significant first, are that
// sequence with s = 0 and d = 1.
template <int N, class V>
inline void split_level(const V* in, V* out, int total) {
#pragma GCC unroll 16
    for (int base = 0; base < total; base += N) {
        const V* v = in + base;
        V* s = out + base;
        V* d = out + base + N / 2;
#pragma GCC unroll 16
        for (int k = 0; k < N / 2; ++k) {
            s[k] = v[k] + v[N - 1 - k];
            d[k] = (v[k] - v[N - 1 - k]) * dct_coef[(2 * k + 1) * 32 / N];
        }
    }
}

// Index of a named final value, e.g. "dsssd" -> 0b10001.
template <int L>
constexpr int value_index(const char (&name)[L]) {
    int index = 0;
    for (int i = 0; i + 1 < L; ++i) index = index * 2 + (name[i] == 'd' ? 1 : 0);
    return index;
}

// One output of the combining stage: the listed final values added one at a
// time from left to right, then negated where marked.
struct OutputSum {
    bool negate;
    int count;
    int index[8];
};

// Both loops are unrolled completely, so the table is folded away and every
// sum becomes straight-line code. Only the outputs whose values lie in
// [Base, Base + Len) are formed (see dct_lanes).
template <int Base, int Len, int Count, class V>
inline void combine(const V* v, const OutputSum (&table)[Count], V* y) {
#pragma GCC unroll 32
    for (int t = 0; t < Count; ++t) {
        const OutputSum& o = table[t];
        if (o.count == 0) continue;  // formed separately by the caller
        if (o.index[0] < Base || o.index[0] >= Base + Len) continue;
        V acc = v[o.index[0]];
#pragma GCC unroll 8
        for (int i = 1; i < o.count; ++i) acc = acc + v[o.index[i]];
        y[t] = o.negate ? -acc : acc;
    }
}

// Whether every output draws on one half of the final values only: all from
// the sum block of the first split or all from its difference block.
template <int Count>
constexpr bool sums_within_halves(const OutputSum (&table)[Count]) {
    for (const OutputSum& o : table) {
        for (int i = 1; i < o.count; ++i)
            if ((o.index[i] < Count / 2) != (o.index[0] < Count / 2)) return false;
    }
    return true;
}

#define V(name) value_index(#name)

// y[t] = X[16 + t] for t = 0..15, y[16] = -X[0], y[16 + i] = -X[16 - i], with
// X the unnormalised type-II DCT of the 32 inputs. y[24] draws on the block
// sssd before its last split and is formed in split_and_combine.
constexpr OutputSum kSums32[32] = {
    {false, 1, {V(ssssd)}},
    {false, 4, {V(ddddd), V(dddsd), V(ddssd), V(dsssd)}},
    {false, 3, {V(sdddd), V(sddsd), V(sdssd)}},
    {false, 5, {V(ddddd), V(dddsd), V(ddssd), V(dsddd), V(dsdsd)}},
    {false, 2, {V(ssddd), V(ssdsd)}},
    {false, 5, {V(ddddd), V(dddsd), V(ddsdd), V(dsddd), V(dsdsd)}},
    {false, 3, {V(sdddd), V(sddsd), V(sdsdd)}},
    {false, 4, {V(ddddd), V(dddsd), V(ddsdd), V(dssdd)}},
    {false, 1, {V(sssdd)}},
    {false, 3, {V(ddddd), V(ddsdd), V(dssdd)}},
    {false, 2, {V(sdddd), V(sdsdd)}},
    {false, 3, {V(ddddd), V(ddsdd), V(dsddd)}},
    {false, 1, {V(ssddd)}},
    {false, 2, {V(ddddd), V(dsddd)}},
    {false, 1, {V(sdddd)}},
    {false, 1, {V(ddddd)}},
    {true, 1, {V(sssss)}},
    {true, 5, {V(dddds), V(ddddd), V(dddsd), V(ddssd), V(dsssd)}},
    {true, 4, {V(sddds), V(sdddd), V(sddsd), V(sdssd)}},
    {true, 7, {V(dddds), V(ddddd), V(dddsd), V(ddssd), V(dsddd), V(dsdds), V(dsdsd)}},
    {true, 3, {V(ssdds), V(ssddd), V(ssdsd)}},
    {true, 8, {V(dddds), V(ddddd), V(dddsd), V(ddsdd), V(ddsds), V(dsddd), V(dsdds), V(dsdsd)}},
    {true, 5, {V(sddds), V(sdddd), V(sddsd), V(sdsdd), V(sdsds)}},
    {true, 7, {V(dddds), V(ddddd), V(dddsd), V(ddsdd), V(ddsds), V(dssdd), V(dssds)}},
    {true, 0, {}},
    {true, 7, {V(dddds), V(ddddd), V(dddss), V(ddsdd), V(ddsds), V(dssdd), V(dssds)}},
    {true, 5, {V(sddds), V(sdddd), V(sddss), V(sdsdd), V(sdsds)}},
    {true, 8, {V(dddds), V(ddddd), V(dddss), V(ddsdd), V(ddsds), V(dsddd), V(dsdds), V(dsdss)}},
    {true, 3, {V(ssdds), V(ssddd), V(ssdss)}},
    {true, 7, {V(dddds), V(ddddd), V(dddss), V(ddsss), V(dsddd), V(dsdds), V(dsdss)}},
    {true, 4, {V(sddds), V(sdddd), V(sddss), V(sdsss)}},
    {true, 5, {V(dddds), V(ddddd), V(dddss), V(ddsss), V(dssss)}},
};

// The same for 16 inputs: y[t] = X[8 + t], y[8] = -X[0], y[8 + i] = -X[8 - i];
// y[12] draws on the block ssd before its last split.
constexpr OutputSum kSums16[16] = {
    {false, 1, {V(sssd)}},
    {false, 3, {V(dddd), V(ddsd), V(dssd)}},
    {false, 2, {V(sddd), V(sdsd)}},
    {false, 3, {V(dddd), V(ddsd), V(dsdd)}},
    {false, 1, {V(ssdd)}},
    {false, 2, {V(dddd), V(dsdd)}},
    {false, 1, {V(sddd)}},
    {false, 1, {V(dddd)}},
    {true, 1, {V(ssss)}},
    {true, 4, {V(ddds), V(dddd), V(ddsd), V(dssd)}},
    {true, 3, {V(sdds), V(sddd), V(sdsd)}},
    {true, 5, {V(ddds), V(dddd), V(ddsd), V(dsdd), V(dsds)}},
    {true, 0, {}},
    {true, 5, {V(ddds), V(dddd), V(ddss), V(dsdd), V(dsds)}},
    {true, 3, {V(sdds), V(sddd), V(sdss)}},
    {true, 4, {V(ddds), V(dddd), V(ddss), V(dsss)}},
};

#undef V

template <int Size>
constexpr const auto& output_sums() {
    if constexpr (Size == 32)
        return kSums32;
    else
        return kSums16;
}

// The output the tables leave out, y[24] of 32 and y[12] of 16: the first
// value of the block s..sd of two values (block 1 of the level with blocks of
// two), plus the final value s..sdd (index 3), plus the block's second value.
template <int Size>
constexpr int kBlockOutput = 3 * Size / 4;
constexpr int kBlockMiddle = 3;

// The splitting levels from blocks of N values down within the values
// [Base, Base + Len), alternating between the areas `to` and `other`, then
// the combining stage of the outputs drawn from them into y.
template <int N, int Size, int Base, int Len, class V>
inline void split_and_combine(const V* in, V* to, V* other, V* y) {
    if constexpr (N > 2) {
        split_level<N>(in + Base, to + Base, Len);
        split_and_combine<N / 2, Size, Base, Len>(to, other, to, y);
    } else {
        // `in` holds the blocks of two, the last split still to come; the
        // block that kBlockOutput draws on lies in the sum half.
        V first{};
        V second{};
        if constexpr (Base == 0) {
            first = in[2];
            second = in[3];
        }
        split_level<2>(in + Base, to + Base, Len);
        combine<Base, Len>(to, output_sums<Size>(), y);
        if constexpr (Base == 0) y[kBlockOutput<Size>] = -((first + to[kBlockMiddle]) + second);
    }
}

// The Size-point transform (32 at full rate, 16 at half rate) of every lane:
// x[k] holds input k of each lane, y[t] receives output t of each lane.
// After the first split the sum half and the difference half of the values
// go on independently, and every output draws on one of them: each half is
// split down and combined on its own, so only half of the values are live
// at a time (fewer of them wait in memory for registers). Always inlined:
// a kernel calling it from two places (rows and columns) would otherwise
// call one copy, with its inputs and outputs passed through memory.
// The inputs come from load(k), so that a kernel loading them from memory
// feeds the first split straight from its loads.
template <int Size, class V, class Load>
[[gnu::always_inline]] inline void dct_lanes_from(Load load, V* y) {
    static_assert(sums_within_halves(output_sums<Size>()));
    V a[Size];
    V b[Size];
    // The first split, as split_level does it.
#pragma GCC unroll 16
    for (int k = 0; k < Size / 2; ++k) {
        const V lo = load(k);
        const V hi = load(Size - 1 - k);
        a[k] = lo + hi;
        a[Size / 2 + k] = (lo - hi) * dct_coef[(2 * k + 1) * 32 / Size];
    }
    split_and_combine<Size / 2, Size, 0, Size / 2>(a, b, a, y);
    split_and_combine<Size / 2, Size, Size / 2, Size / 2>(a, b, a, y);
}
template <int Size, class V>
[[gnu::always_inline]] inline void dct_lanes(const V* x, V* y) {
    dct_lanes_from<Size, V>([x](int k) __attribute__((always_inline)) { return x[k]; }, y);
}

// The two sizes by name, as the scalar kernels call them.
template <class V>
inline void dct32_lanes(const V* x, V* y) {
    dct_lanes<32>(x, y);
}
template <class V>
inline void dct16_lanes(const V* x, V* y) {
    dct_lanes<16>(x, y);
}

// Window sum of sample 0 over the ring of rate R (newest row at o): the two
// history values of taps k and 16 - k are combined before the product.
template <class R>
inline float window_sample0(const float* hist, int o) {
    const float* rows = R::rows(hist, o);
    auto h = [rows](int n) { return rows[n < 0 ? n + R::ring : n]; };
    const float* w = synth_window;
    float sum = (h(-R::step) - h(R::step)) * w[1];
#pragma GCC unroll 8
    for (int k = 2; k <= 7; ++k) {
        const float pair = (k & 1) ? h(-R::step * k) - h(R::step * k) : h(-R::step * k) + h(R::step * k);
        sum = sum + pair * w[k];
    }
    sum = sum + h(8 * R::step) * w[8];
    return sum;
}

}  // namespace
}  // namespace harlune
