// Synthesis kernels on 8-lane AVX2 vectors: the transforms of up to eight
// rows at once (one row per lane), and the window stage across output
// samples. Every lane follows the operations of the scalar kernels in their
// order. This file is compiled for AVX2 (and never with fused multiply-add)
// and is only called after the processor was found to support it.

#include <immintrin.h>

#include "synth/synth_kernels.h"
#include "synth/synth_lanes8.h"

namespace harlune {

namespace {

void dct32_rows_avx2(const float* const* in, float* const* out, int lanes) {
    if (lanes <= 4) {
        synth_kernels::sse2_kernels.dct32_rows(in, out, lanes);
        return;
    }
    dct32_rows8(in, out, lanes);
}

void dct16_rows_avx2(const float* const* in, float* const* out, int lanes) {
    if (lanes <= 4) {
        synth_kernels::sse2_kernels.dct16_rows(in, out, lanes);
        return;
    }
    dct16_rows8(in, out, lanes);
}

// Lane i of v in every lane.
inline __m256 lane_of(__m256 v, int i) { return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(i)); }

// Lane 0 of a, then lanes 7..1 of b.
inline __m256 head_and_reversed(__m256 a, __m256 b) {
    const __m256 t = _mm256_blend_ps(b, a, 0x01);
    return _mm256_permutevar8x32_ps(t, _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1));
}

// Saturates 8 window sums to 16 bits and counts the clips into `clips`
// (one -1 per clipped lane): sums >= 32768 and <= -32769 are clipped, NaN
// gives 0, anything else is truncated toward zero.
inline __m256i convert8(__m256 a, __m256i& clips) {
    const __m256 high = _mm256_cmp_ps(a, _mm256_set1_ps(32768.0f), _CMP_GE_OQ);
    const __m256 low = _mm256_cmp_ps(a, _mm256_set1_ps(-32769.0f), _CMP_LE_OQ);
    clips = _mm256_add_epi32(clips, _mm256_castps_si256(_mm256_or_ps(high, low)));
    __m256 c = _mm256_min_ps(_mm256_max_ps(a, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
    c = _mm256_and_ps(c, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(c);
}

inline int clip_total(__m256i clips) {
    __m128i c = _mm_add_epi32(_mm256_castsi256_si128(clips), _mm256_extracti128_si256(clips, 1));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2)));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1)));
    return -_mm_cvtsi128_si32(c);
}

// Converts the window sums of samples in order, 2 vectors per 16 samples.
inline int store_samples(const __m256* f, int vectors, int16_t* out) {
    __m256i clips = _mm256_setzero_si256();
    for (int i = 0; i < vectors; i += 2) {
        const __m256i lo = convert8(f[i], clips);
        const __m256i hi = convert8(f[i + 1], clips);
        // The pack works within 128-bit halves; the permute puts the four
        // quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), packed);
    }
    return clip_total(clips);
}

// Full-rate window stage across output samples, for the rows of two
// channels at once: their sums are independent, so the two sets of chains
// of additions run side by side. Lanes p = 0..15 of the two `lo` vectors of
// a row are samples p, lanes of the `hi` vectors samples 32 - p (and 16 at
// p = 0). Tap k of lane p reads position p (even k) or 16 + p (odd k) of the
// row k rows back, which samples p and 32 - p share. Lane 0 of `hi` (sample
// 16) has odd taps only: the table holds 0 for its even taps, whose products
// (0 times a finite history value) then leave the sum unchanged up to the
// sign of a zero sum, which the conversion to an integer does not see.
// Sample 0 of channel r is lane first_lane + r of `s0` (see sample0_lanes).
template <int Rows>
inline int window_full_avx2_n(float* const* hist, int o, const float* const* newest, int16_t* const* out, __m256 s0,
                              int first_lane) {
    using synth_kernels::window_tables;
    __m256 lo0[Rows], lo1[Rows], hi0[Rows], hi1[Rows];
    for (int r = 0; r < Rows; ++r) {
        // The newest row goes into the ring and is used from registers.
        const __m256 h0 = _mm256_loadu_ps(newest[r]);
        const __m256 h1 = _mm256_loadu_ps(newest[r] + 8);
        _mm256_storeu_ps(hist[r] + o, h0);
        _mm256_storeu_ps(hist[r] + o + 8, h1);
        _mm256_storeu_ps(hist[r] + o + 16, _mm256_loadu_ps(newest[r] + 16));
        _mm256_storeu_ps(hist[r] + o + 24, _mm256_loadu_ps(newest[r] + 24));
        lo0[r] = _mm256_mul_ps(_mm256_load_ps(window_tables.full_lo[0]), h0);
        lo1[r] = _mm256_mul_ps(_mm256_load_ps(window_tables.full_lo[0] + 8), h1);
        hi0[r] = _mm256_mul_ps(_mm256_load_ps(window_tables.full_hi[0]), h0);
        hi1[r] = _mm256_mul_ps(_mm256_load_ps(window_tables.full_hi[0] + 8), h1);
    }
    // A loop, not unrolled: unrolled, the compiler loads the history values
    // of many taps ahead and keeps them on the stack.
#pragma GCC unroll 1
    for (int k = 1; k < 16; ++k) {
        const int at = ((o + 32 * k) & 511) + ((k & 1) ? 16 : 0);
        const __m256 wl0 = _mm256_load_ps(window_tables.full_lo[k]);
        const __m256 wl1 = _mm256_load_ps(window_tables.full_lo[k] + 8);
        const __m256 wh0 = _mm256_load_ps(window_tables.full_hi[k]);
        const __m256 wh1 = _mm256_load_ps(window_tables.full_hi[k] + 8);
        for (int r = 0; r < Rows; ++r) {
            const __m256 h0 = _mm256_loadu_ps(hist[r] + at);
            const __m256 h1 = _mm256_loadu_ps(hist[r] + at + 8);
            lo0[r] = _mm256_add_ps(lo0[r], _mm256_mul_ps(wl0, h0));
            lo1[r] = _mm256_add_ps(lo1[r], _mm256_mul_ps(wl1, h1));
            hi0[r] = _mm256_add_ps(hi0[r], _mm256_mul_ps(wh0, h0));
            hi1[r] = _mm256_add_ps(hi1[r], _mm256_mul_ps(wh1, h1));
        }
    }
    int clips = 0;
    for (int r = 0; r < Rows; ++r) {
        __m256 f[4];
        f[0] = _mm256_blend_ps(lo0[r], lane_of(s0, first_lane + r), 0x01);
        f[1] = lo1[r];
        f[2] = head_and_reversed(hi0[r], hi1[r]);  // samples 16..23
        f[3] = head_and_reversed(hi1[r], hi0[r]);  // 24..31
        clips += store_samples(f, 4, out[r]);
    }
    return clips;
}


// Full-rate runs, one stream row at a time (the two channels' eight chains
// of additions already fill the 16 registers), with sample 0 of the whole
// run from one vector.
struct FullRuns {
    template <int Rows, int Ch>
    static int run(float* const* hist, int o, const float* const* newest, int16_t* const* out, const float* col,
                   int first) {
        const __m256 s0 = sample0_lanes<Ch>(col, first);
        int clips = 0;
        for (int s = 0; s < Rows; ++s)
            clips += window_full_avx2_n<Ch>(hist, (o - 32 * s) & 511, newest + Ch * s, out + Ch * s, s0, Ch * s);
        return clips;
    }
};

int window_full_avx2_rows(float* const* hist, int o, const float* const* newest, int rows, int channels,
                          int16_t* const* out) {
    return window_runs<FullRuns, 32, 511>(hist, o, newest, rows, channels, out);
}

// Half-rate window stage: lanes p = 0..7 are samples p and 16 - p (8 at
// p = 0); positions step by 16 per tap in a ring of 256. Up to three stream
// rows (Rows) of Ch channels are summed side by side; only stream row 0
// enters the ring first, since the later rows of the run would overwrite
// rows still needed: tap k of stream row s reads a later row of the run
// (k < s) from `newest`, and the ring otherwise. The later rows go in at
// the end. Sample 0 comes from sample0_lanes (the run is stream rows
// first.. of the call).
template <int Rows, int Ch>
inline int window_half_avx2_n(float* const* hist, int o, const float* const* newest, int16_t* const* out,
                              const float* col, int first) {
    using synth_kernels::window_tables;
    constexpr int N = Rows * Ch;
    __m256 lo[N], hi[N];
    insert_rows<16, 255, Ch>(hist, o, newest, 0, 1);
    for (int i = 0; i < N; ++i) {
        const __m256 h0 = _mm256_loadu_ps(newest[i]);
        lo[i] = _mm256_mul_ps(_mm256_load_ps(window_tables.half_lo[0]), h0);
        hi[i] = _mm256_mul_ps(_mm256_load_ps(window_tables.half_hi[0]), h0);
    }
    // A loop, not unrolled: unrolled, the compiler loads the history values
    // of many taps ahead and keeps them on the stack.
#pragma GCC unroll 1
    for (int k = 1; k < 16; ++k) {
        const int part = (k & 1) ? 8 : 0;
        const __m256 wl = _mm256_load_ps(window_tables.half_lo[k]);
        const __m256 wh = _mm256_load_ps(window_tables.half_hi[k]);
#pragma GCC unroll 3
        for (int s = 0; s < Rows; ++s) {
#pragma GCC unroll 2
            for (int c = 0; c < Ch; ++c) {
                const int i = s * Ch + c;
                const __m256 h0 = _mm256_loadu_ps(tap_source<16, 255, Ch>(hist, newest, o, k, s, c, part));
                lo[i] = _mm256_add_ps(lo[i], _mm256_mul_ps(wl, h0));
                hi[i] = _mm256_add_ps(hi[i], _mm256_mul_ps(wh, h0));
            }
        }
    }
    const __m256 s0 = sample0_lanes<Ch>(col, first);
    int clips = 0;
    for (int i = 0; i < N; ++i) {
        __m256 f[2];
        f[0] = _mm256_blend_ps(lo[i], lane_of(s0, i), 0x01);
        f[1] = head_and_reversed(hi[i], hi[i]);  // samples 8..15
        clips += store_samples(f, 2, out[i]);
    }
    insert_rows<16, 255, Ch>(hist, o, newest, 1, Rows);
    return clips;
}



struct HalfRuns {
    template <int Rows, int Ch>
    static int run(float* const* hist, int o, const float* const* newest, int16_t* const* out, const float* col,
                   int first) {
        return window_half_avx2_n<Rows, Ch>(hist, o, newest, out, col, first);
    }
};

int window_half_avx2_rows(float* const* hist, int o, const float* const* newest, int rows, int channels,
                          int16_t* const* out) {
    return window_runs<HalfRuns, 16, 255>(hist, o, newest, rows, channels, out);
}

}  // namespace

namespace synth_kernels {
const Kernels avx2_kernels = {8,
                              dct32_rows_avx2,
                              dct16_rows_avx2,
                              window_full_avx2_rows,
                              window_half_avx2_rows};
}

}  // namespace harlune
