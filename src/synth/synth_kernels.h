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

// The kernels of one instruction set. The window stages take `rows` (at
// least 1) consecutive stream rows of `channels` (1 or 2) channels, whose
// transformed rows (32 values at full rate, 16 at half rate) are already in
// their channels' histories: first[c] is where stream row 0 of channel c
// lies, each later stream row `step` values before the one before it (32 at
// full rate, 16 at half rate), and the 15 rows before a row lie after it, in
// order, the older the farther. The 16-bit samples of stream row i (row i /
// channels of channel i % channels) go to out[i]; the clip count is
// returned. They must run with rounding toward zero already set.
//
// The transforms take the rows as columns (32 values each at full rate,
// the first 16 at half rate): input k of row l is cols[k * stride + l], up
// to max_col_lanes rows a call, each row's transform written to the
// matching output area. They read
// max_lanes values of every column from cols on, max_col_lanes where more
// than max_lanes rows are asked for (values past `lanes` only feed lanes
// that are not stored), so those must be readable.
struct Kernels {
    int max_lanes;
    int max_col_lanes;
    void (*dct32_cols)(const float* cols, int stride, float* const* out, int lanes);
    void (*dct16_cols)(const float* cols, int stride, float* const* out, int lanes);
    int (*window_full_rows)(const float* const* first, int rows, int channels, int16_t* const* out);
    int (*window_half_rows)(const float* const* first, int rows, int channels, int16_t* const* out);
};

// Run forms made of single-row stages, for kernels without their own.
template <int (*Single)(const float*, int16_t*), int Step>
int window_rows_single(const float* const* first, int rows, int channels, int16_t* const* out) {
    int clips = 0;
    for (int s = 0; s < rows; ++s)
        for (int c = 0; c < channels; ++c) clips += Single(first[c] - Step * s, out[s * channels + c]);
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

// The history geometry of one rate: a transformed row has `step` values (32
// at full rate, 16 at half rate), a window sum reads 16 rows (`span`
// values: the row and the 15 before it), and the odd taps read a row from
// its middle, `half` values in.
template <int Step>
struct Rate {
    static constexpr int step = Step;
    static constexpr int span = 16 * Step;
    static constexpr int half = Step / 2;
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
// The block [Base, Base + N) of `in`, split into the same places of `out`.
template <int N, int Base, class V>
[[gnu::always_inline]] inline void split_block(const V* in, V* out) {
#pragma GCC unroll 16
    for (int k = 0; k < N / 2; ++k) {
        const V lo = in[Base + k];
        const V hi = in[Base + N - 1 - k];
        out[Base + k] = lo + hi;
        out[Base + N / 2 + k] = (lo - hi) * dct_coef[(2 * k + 1) * 32 / N];
    }
}

// The block [Base, Base + N) of `in` split into `to`, then each of its two
// halves split on, depth first, down to single values, the levels taking
// turns between the areas `to` and `other`. A level writes only the places
// of its own block, so blocks apart from one another never meet.
template <int N, int Base, class V>
[[gnu::always_inline]] inline void split_depth(const V* in, V* to, V* other) {
    split_block<N, Base>(in, to);
    if constexpr (N > 2) {
        split_depth<N / 2, Base>(to, other, to);
        split_depth<N / 2, Base + N / 2>(to, other, to);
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

// The order the transform forms its outputs in (see dct_lanes_from) rests
// on this: an output of the sum half of the first split draws on one
// quarter of the final values only, and one of the difference half on the
// last quarter, then on the third (each term list is such a run, or a run
// of the last quarter alone).
template <int Count>
constexpr bool sums_by_quarters(const OutputSum (&table)[Count]) {
    constexpr int q = Count / 4;
    for (const OutputSum& o : table) {
        if (o.count == 0) continue;
        const int first = o.index[0] / q;
        bool third = false;
        for (int i = 0; i < o.count; ++i) {
            const int at = o.index[i] / q;
            if (first < 2) {
                if (at != first) return false;
            } else {
                if (first != 3) return false;
                if (at == 2) third = true;
                else if (at != 3 || third) return false;
            }
        }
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

// With sanitizers GCC loses track of which places of the value areas the
// depth-first splits have written, and reports the final values the sums
// read (all written before) as possibly uninitialised. (Clang has no such
// warning.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Adds to y[t] the terms of output t that lie in [Lo, Hi) of the final
// values v, in their order: an output whose first term lies there starts
// from it, any other goes on from the sum in y[t]; an output whose last term
// lies there is then negated where marked. Outputs with no term there (and
// the one formed apart, with no terms) are left alone.
template <int Size, int Lo, int Hi, class V>
[[gnu::always_inline]] inline void combine_terms(const V* v, V* y) {
    const auto& table = output_sums<Size>();
#pragma GCC unroll 32
    for (int t = 0; t < Size; ++t) {
        const OutputSum& o = table[t];
        // The run [from, end) of its terms that lies in [Lo, Hi).
        int from = 0;
        while (from < o.count && (o.index[from] < Lo || o.index[from] >= Hi)) ++from;
        if (from == o.count) continue;
        int end = from + 1;
        while (end < o.count && o.index[end] >= Lo && o.index[end] < Hi) ++end;
        V acc = from == 0 ? v[o.index[0]] : y[t] + v[o.index[from]];
#pragma GCC unroll 8
        for (int i = 1; i < 8; ++i)
            if (i > from && i < end) acc = acc + v[o.index[i]];
        y[t] = end == o.count && o.negate ? -acc : acc;
    }
}

// The Size-point transform (32 at full rate, 16 at half rate) of every lane:
// input k of each lane comes from load(k) (so a kernel loading its inputs
// from memory feeds the first split straight from its loads), y[t] receives
// output t of each lane.
// The values are split depth first, a quarter of them at a time, and each
// output is formed as soon as the values it draws on are final (see
// sums_by_quarters): the sum half's quarters one after the other, each with
// its outputs; then the last quarter of the difference half, with the first
// terms of its outputs, then the third quarter, with the rest. So only a
// quarter of the values is worked on at a time, and far fewer of them wait
// in memory for registers than with whole levels at a time. Each value and
// each output goes through the operations of the level-by-level transform,
// in the same order. Always inlined: a kernel calling it from two places
// (rows and columns) would otherwise call one copy, with its inputs and
// outputs passed through memory.
template <int Size, class V, class Load>
[[gnu::always_inline]] inline void dct_lanes_from(Load load, V* y) {
    static_assert(sums_by_quarters(output_sums<Size>()));
    constexpr int half = Size / 2;
    constexpr int quarter = Size / 4;
    V a[Size];
    V b[Size];
    // The first split, as split_block does it.
#pragma GCC unroll 16
    for (int k = 0; k < half; ++k) {
        const V lo = load(k);
        const V hi = load(Size - 1 - k);
        a[k] = lo + hi;
        a[half + k] = (lo - hi) * dct_coef[(2 * k + 1) * 32 / Size];
    }
    // Level d (0 the first split) writes a for even d, b for odd d: the
    // final values lie in `last`, the blocks of two before their split in
    // `before`.
    constexpr bool even_levels = Size == 32;  // 5 levels at 32, 4 at 16
    V* last = even_levels ? a : b;
    V* before = even_levels ? b : a;
    split_block<half, 0>(a, b);
    split_depth<quarter, 0>(b, a, b);
    combine_terms<Size, 0, quarter>(last, y);
    // Output kBlockOutput: the first value of the block of two s..sd (block
    // 1 of the blocks of two), plus the final value s..sdd (kBlockMiddle),
    // plus the block's second value.
    y[kBlockOutput<Size>] = -((before[2] + last[kBlockMiddle]) + before[3]);
    split_depth<quarter, quarter>(b, a, b);
    combine_terms<Size, quarter, half>(last, y);
    split_block<half, half>(a, b);
    split_depth<quarter, half + quarter>(b, a, b);
    combine_terms<Size, half + quarter, Size>(last, y);
    split_depth<quarter, half>(b, a, b);
    combine_terms<Size, half, half + quarter>(last, y);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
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

// Window sum of sample 0 of the row at `rows` (the 15 before it after it)
// at the rate R: the two history values of taps k and 16 - k are combined
// before the product. h(-n) reads the row that tap 16 - n / step reads,
// h(n) the one of tap n / step.
template <class R>
inline float window_sample0(const float* rows) {
    auto h = [rows](int n) { return rows[n < 0 ? n + R::span : n]; };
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
