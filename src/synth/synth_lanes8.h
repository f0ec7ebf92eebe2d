// For the files compiled for AVX2 and wider: the transforms of up to eight
// rows side by side, one row per lane of 8-lane 256-bit vectors, and the
// window stage of runs of rows, written once over the vector shape of a
// kernel. Everything here has internal linkage, so each such file has its own
// copy compiled for its own instruction set (the AVX-512 file gets 32 vector
// registers for it).
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <type_traits>

#include "synth/synth.h"
#include "synth/synth_kernels.h"

namespace harlune {
namespace {

struct Float8 {
    __m256 v;
};
inline Float8 operator+(Float8 a, Float8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline Float8 operator-(Float8 a, Float8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline Float8 operator*(Float8 a, float c) { return {_mm256_mul_ps(a.v, _mm256_set1_ps(c))}; }
inline Float8 operator-(Float8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }

// 8x8 transpose of r[0..7] in place.
inline void transpose8(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

inline void store_transposed(const Float8* y, int n, float* const* out, int lanes) {
    for (int t = 0; t < n; t += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = y[t + i].v;
        transpose8(r);
        for (int l = 0; l < lanes; ++l) _mm256_storeu_ps(out[l] + t, r[l]);
    }
}

// The transforms of up to eight rows (Size 32 at full rate, 16 at half
// rate) from columns: each input vector is eight values of a column (also
// for fewer rows: the SSE2 kernel would take four rows at about the cost of
// eight here).
template <int Size>
void dct_cols8(const float* cols, int stride, float* const* out, int lanes) {
    Float8 y[Size];
    dct_lanes_from<Size, Float8>([cols, stride](int k) __attribute__((always_inline)) {
        return Float8{_mm256_loadu_ps(cols + k * stride)};
    }, y);
    store_transposed(y, Size, out, lanes);
}

// ---------------------------------------------------------------------------
// Runs of rows in the window stage: stream rows s = 0..Rows-1 of Ch
// channels, stream row s of channel c at first[c] - step * s in its
// channel's history, the 15 rows before it after it, summed side by side.

// ---------------------------------------------------------------------------
// Sample 0 of many rows at once.

// The first values of the rows a window call works on: up to
// kFirstValueRows stream rows, channels side by side (see sample0_lanes).
constexpr int kFirstValueRows = 12;
constexpr int kFirstValues = 2 * (16 + kFirstValueRows) + 8;

// Fills col for `rows` stream rows of Ch channels, stream row 0 of channel
// c at first[c] (each later stream row R::step values before): the first
// value of the 15 rows before the call, then those of the call's rows.
// Entry Ch * j + c is row j - 16 of the call; row j = 0 is never read, and
// the lanes past the last row are not used: both are set to 0 so no lane
// is undefined.
template <class R, int Ch>
inline void collect_first_values(float* col, const float* const* first, int rows) {
#pragma GCC unroll 2
    for (int c = 0; c < Ch; ++c) {
        const float* line = first[c];
        col[c] = 0.0f;
#pragma GCC unroll 15
        for (int j = 1; j < 16; ++j) col[Ch * j + c] = line[R::step * (16 - j)];
        for (int s = 0; s < rows; ++s) col[Ch * (16 + s) + c] = line[-R::step * s];
    }
    for (int t = Ch * (16 + rows); t < Ch * (16 + rows) + 8; ++t) col[t] = 0.0f;
}

// Sample 0 of every row of a run, one row per lane. Its window sum pairs,
// for tap k = 1..7, the first values of the rows k and 16 - k rows back
// (added for even k, the older minus the newer for odd k) before the
// product, then adds the row 8 back alone, in the order of the scalar
// kernel. `col` holds the first value of each row a call works on,
// channels side by side: entry Ch * j + c is row j - 16 of the call
// (counted from its first stream row) of channel c, so j = 0..15 are the 16
// rows before the call. Lane i of the result is stream row first + i / Ch of
// channel i % Ch; for each k the lanes' values lie side by side in `col`.
template <int Ch>
inline __m256 sample0_lanes(const float* col, int first) {
    const float* w = synth_window;
    auto rows = [col](int j) { return _mm256_loadu_ps(col + Ch * j); };
    // Row s - 16 + k (the older) is j = s + k; row s - k is j = 16 + s - k.
    __m256 sum = _mm256_mul_ps(_mm256_sub_ps(rows(first + 1), rows(first + 15)), _mm256_set1_ps(w[1]));
#pragma GCC unroll 8
    for (int k = 2; k <= 7; ++k) {
        const __m256 older = rows(first + k);
        const __m256 newer = rows(first + 16 - k);
        const __m256 pair = (k & 1) ? _mm256_sub_ps(older, newer) : _mm256_add_ps(older, newer);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(pair, _mm256_set1_ps(w[k])));
    }
    return _mm256_add_ps(sum, _mm256_mul_ps(rows(first + 8), _mm256_set1_ps(w[8])));
}

// ---------------------------------------------------------------------------
// The window sums of a run, for any vector shape. A shape S (one object per
// window call, made before its runs) describes a kernel:
//   R                  its rate;
//   Vec                its vector type, with S::mul(a, b) and S::add(a, b);
//   sums               the vectors of sums of one row;
//   loads              the history vectors of one tap of one row: the sum
//                      vector a is fed by history vector a % loads;
//   by_stream_row      the sums of one stream row of two channels fill the
//                      registers, so a run goes one stream row at a time
//                      (two at a time for one channel);
//   run_rows(ch)       the most stream rows of ch channels a run takes (3
//                      to 6; 12, the rows whose first values are collected at
//                      once, is best a multiple of it);
//   weights(k, w)      the `sums` window vectors of tap k;
//   load(p, h)         the `loads` history vectors of a tap at p;
//   store(sums, s0, lane, out, exact)
//                      converts the sums of a row to its samples (sample 0
//                      from lane `lane` of s0) and returns its clip count;
//                      sets `exact` when it took the exact conversion (some
//                      sum out of range or NaN);
//   middle_value(sums) the sum of the middle sample (sample R::half), whose
//                      even taps the table leaves out with zeros;
// Every sum adds the products of taps 0..15 in order; the sums are
// independent, so the chains of additions of all rows of the run overlap.
// Sample 0 comes from sample0() after the sums (a vector as from
// sample0_lanes; row i of the run takes its lane first_lane + i).
template <class S, int Rows, int Ch, class Sample0>
inline int window_run(const S& shape, const float* const* first, int16_t* const* out, Sample0 sample0,
                      int first_lane) {
    using R = typename S::R;
    using Vec = typename S::Vec;
    constexpr int N = Rows * Ch;
    constexpr int A = S::sums;
    constexpr int H = S::loads;
    Vec acc[N][A];
    const float* rows[Rows][Ch];
    for (int s = 0; s < Rows; ++s)
        for (int c = 0; c < Ch; ++c) rows[s][c] = first[c] - R::step * s;
    {
        Vec w[A];
        shape.weights(0, w);
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            Vec h[H];
            shape.load(rows[i / Ch][i % Ch], h);
#pragma GCC unroll 4
            for (int a = 0; a < A; ++a) acc[i][a] = S::mul(w[a], h[a % H]);
        }
    }
    // Tap k of every row of the run, from the rows' history sources src.
    auto tap = [&shape, &acc](int k, const float* const* src) __attribute__((always_inline)) {
        Vec w[A];
        shape.weights(k, w);
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            Vec h[H];
            shape.load(src[i], h);
#pragma GCC unroll 4
            for (int a = 0; a < A; ++a) acc[i][a] = S::add(acc[i][a], S::mul(w[a], h[a % H]));
        }
    };
    // Taps 1..Rows-1, then the others: a loop (unrolled, the compiler loads
    // the history of many taps ahead and keeps it on the stack), whose loads
    // are at one distance from every row's start.
#pragma GCC unroll 6
    for (int k = 1; k < Rows; ++k) {
        const int at = R::step * k + ((k & 1) ? R::half : 0);
        const float* src[N];
        for (int s = 0; s < Rows; ++s)
            for (int c = 0; c < Ch; ++c) src[s * Ch + c] = rows[s][c] + at;
        tap(k, src);
    }
    // For shapes that go one stream row at a time (whose few chains leave
    // registers to spare), two taps at a time: each row's source then moves
    // on by two constant distances (a tap reads the first half of its row
    // for even k, the second half for odd k), with no position arithmetic in
    // the loop. For the others the two taps' values would not fit in the
    // registers.
    if constexpr (!S::by_stream_row) {
#pragma GCC unroll 1
        for (int k = Rows; k < 16; ++k) {
            const int at = R::step * k + ((k & 1) ? R::half : 0);
            const float* src[N];
            for (int s = 0; s < Rows; ++s)
                for (int c = 0; c < Ch; ++c) src[s * Ch + c] = rows[s][c] + at;
            tap(k, src);
        }
    } else {
        constexpr int first_at = R::step * Rows + ((Rows & 1) ? R::half : 0);
        constexpr int to_second = R::step + ((Rows & 1) ? -R::half : R::half);
        constexpr int to_next = 2 * R::step - to_second;
        const float* src[N];
        for (int s = 0; s < Rows; ++s)
            for (int c = 0; c < Ch; ++c) src[s * Ch + c] = rows[s][c] + first_at;
        int k = Rows;
        if constexpr (requires { S::tap_pairs(acc, src, k, to_second, to_next); }) {
            // A shape may run these pairs of taps itself (see Avx2Shape).
            k = S::tap_pairs(acc, src, k, to_second, to_next);
        } else {
#pragma GCC unroll 1
            for (; k + 1 < 16; k += 2) {
                tap(k, src);
                for (const float*& p : src) p += to_second;
                tap(k + 1, src);
                for (const float*& p : src) p += to_next;
            }
        }
        if (k < 16) tap(k, src);
    }
    const __m256 s0 = sample0();
    int clips = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        bool exact = false;
        clips += shape.store(acc[i], s0, first_lane + i, out[i], exact);
        // The middle sample's lane multiplies the history values of the even
        // taps by the table's zeros: nothing for finite values, NaN for
        // infinite ones. A NaN there (which only the exact conversion meets)
        // is summed again over the odd taps alone; NaN counted no clip.
        if (exact) {
            const float mid = S::middle_value(acc[i]);
            if (mid != mid) {
                const int s = i / Ch;
                const int c = i % Ch;
                auto h = [&](int k) { return rows[s][c][R::step * k + R::half]; };
                const float* w = synth_window + 16 * 16;
                float sum = w[1] * h(1);
                for (int k = 3; k <= 15; k += 2) sum = sum + w[k] * h(k);
                clips += synth_saturate(sum, out[i][R::half]);
            }
        }
    }
    return clips;
}

// A run of Rows stream rows of Ch channels in shape S; `first` is its first
// stream row within the rows whose first values `col` holds.
template <class S, int Rows, int Ch>
inline int window_run_of(const S& shape, const float* const* line, int16_t* const* out, const float* col,
                         int first) {
    using R = typename S::R;
    if constexpr (S::by_stream_row) {
        // Sample 0 of the whole run from one vector.
        const __m256 s0 = sample0_lanes<Ch>(col, first);
        auto run_s0 = [s0] { return s0; };
        auto at = [line](int s) {
            std::array<const float*, 2> p{};
            for (int c = 0; c < Ch; ++c) p[c] = line[c] - R::step * s;
            return p;
        };
        int clips = 0;
        if constexpr (Ch == 1) {
            // One channel: two stream rows side by side, as many chains of
            // sums as one stream row of two channels, pair after pair, then
            // the last one of an odd count alone.
            for (int s = 0; s + 2 <= Rows; s += 2)
                clips += window_run<S, 2, 1>(shape, at(s).data(), out + s, run_s0, s);
            if constexpr (Rows % 2 == 1)
                clips += window_run<S, 1, 1>(shape, at(Rows - 1).data(), out + Rows - 1, run_s0, Rows - 1);
        } else {
            for (int s = 0; s < Rows; ++s)
                clips += window_run<S, 1, Ch>(shape, at(s).data(), out + Ch * s, run_s0, Ch * s);
        }
        return clips;
    } else {
        return window_run<S, Rows, Ch>(shape, line, out, [col, first] { return sample0_lanes<Ch>(col, first); }, 0);
    }
}

// The window stage of `rows` stream rows of `channels` channels (1 or 2; see
// Kernels) in shape S, run by run: the first values of up to
// kFirstValueRows stream rows at a time are collected (from the ring before
// any of them enters it), then each run of up to S::run_rows(channels)
// stream rows goes to the kernel made for its length and channel count.
template <class S>
inline int window_runs(const float* const* first, int rows, int channels, int16_t* const* out) {
    using R = typename S::R;
    const S shape{};
    const int ch = channels == 2 ? 2 : 1;
    const float* line[2] = {first[0], ch == 2 ? first[1] : first[0]};
    int clips = 0;
    while (rows > 0) {
        const int set_rows = rows < kFirstValueRows ? rows : kFirstValueRows;
        alignas(32) float col[kFirstValues];
        if (ch == 2)
            collect_first_values<R, 2>(col, line, set_rows);
        else
            collect_first_values<R, 1>(col, line, set_rows);
        // Runs of up to S::run_rows(channels) stream rows.
        auto runs = [&](auto channel_count) __attribute__((always_inline)) {
            constexpr int C = decltype(channel_count)::value;
            constexpr int most = S::run_rows(C);
            static_assert(most >= 3 && most <= 6);
            for (int at = 0; at < set_rows; at += most) {
                const int n = set_rows - at < most ? set_rows - at : most;
                const float* const ln[2] = {line[0] - R::step * at, line[1] - R::step * at};
                int16_t* const* ou = out + at * C;
                if constexpr (most >= 6) {
                    if (n == 6) {
                        clips += window_run_of<S, 6, C>(shape, ln, ou, col, at);
                        continue;
                    }
                }
                if constexpr (most >= 5) {
                    if (n == 5) {
                        clips += window_run_of<S, 5, C>(shape, ln, ou, col, at);
                        continue;
                    }
                }
                if constexpr (most >= 4) {
                    if (n == 4) {
                        clips += window_run_of<S, 4, C>(shape, ln, ou, col, at);
                        continue;
                    }
                }
                clips += n >= 3   ? window_run_of<S, 3, C>(shape, ln, ou, col, at)
                         : n == 2 ? window_run_of<S, 2, C>(shape, ln, ou, col, at)
                                  : window_run_of<S, 1, C>(shape, ln, ou, col, at);
            }
        };
        if (ch == 2)
            runs(std::integral_constant<int, 2>{});
        else
            runs(std::integral_constant<int, 1>{});
        rows -= set_rows;
        line[0] -= R::step * set_rows;
        line[1] -= R::step * set_rows;
        out += set_rows * ch;
    }
    return clips;
}

}  // namespace
}  // namespace harlune
