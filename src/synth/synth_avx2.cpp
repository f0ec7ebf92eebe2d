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

// Up to four rows go to the SSE2 kernel, which takes four at once.
template <int Size>
void dct_rows_avx2(const float* const* in, float* const* out, int lanes) {
    if (lanes <= 4) {
        if constexpr (Size == 32)
            synth_kernels::sse2_kernels.dct32_rows(in, out, lanes);
        else
            synth_kernels::sse2_kernels.dct16_rows(in, out, lanes);
        return;
    }
    dct_rows8<Size>(in, out, lanes);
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

// Converts the window sums of samples in order, 2 vectors per 16 samples
// (at most 32 samples).
inline int store_samples(const __m256* f, int vectors, int16_t* out, bool& exact) {
    // Nearly always every sum truncates to a 16-bit value: then the
    // truncation is the sample, nothing is clipped, and the pack does not
    // saturate. A sum t is in range when t + 32768 has no bit above the
    // lowest 16; NaN and sums beyond the int range truncate to INT32_MIN,
    // which is not, and go the exact way below with the others.
    __m256i t[4];
    __m256i spread = _mm256_setzero_si256();
    for (int i = 0; i < vectors; ++i) {
        t[i] = _mm256_cvttps_epi32(f[i]);
        spread = _mm256_or_si256(spread, _mm256_add_epi32(t[i], _mm256_set1_epi32(0x8000)));
    }
    if (_mm256_testz_si256(spread, _mm256_set1_epi32(static_cast<int>(0xffff0000u)))) {
        for (int i = 0; i < vectors; i += 2) {
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(t[i], t[i + 1]), _MM_SHUFFLE(3, 1, 2, 0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), packed);
        }
        return 0;
    }
    exact = true;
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

// The window stage across output samples at the rate R (the shape of
// window_run). A row has n = R::half / 8 vectors of `lo` sums, whose lanes p
// are samples p, then n of `hi` sums, whose lanes are samples 2 * R::half - p
// (the middle sample R::half at p = 0). Tap k of lane p reads position p
// (even k) or R::half + p (odd k) of the row k rows back, which samples p and
// 2 * R::half - p share: history vector j feeds sums j and n + j. The middle
// sample has odd taps only: the table holds 0 for its even taps, whose
// products (0 times a finite history value) then leave the sum unchanged up
// to the sign of a zero sum, which the conversion to an integer does not see
// (an infinite value makes NaN, and window_run sums that sample again over
// the odd taps alone).
// At full rate the four chains of sums of a row, for two channels, already
// fill the 16 registers: runs go one stream row at a time.
template <class Rate>
struct Avx2Shape {
    using R = Rate;
    using Vec = __m256;
    static constexpr int n = R::half / 8;
    static constexpr int sums = 2 * n;
    static constexpr int loads = n;
    static constexpr bool by_stream_row = n > 1;
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    void weights(int k, Vec* w) const {
        for (int j = 0; j < n; ++j) w[j] = _mm256_load_ps(R::lo(k) + 8 * j);
        for (int j = 0; j < n; ++j) w[n + j] = _mm256_load_ps(R::hi(k) + 8 * j);
    }
    // At full rate loaded once into a register (the empty asm hides where it
    // came from): folded into both multiplies that use it, it would be
    // loaded twice. At half rate the registers are taken by more chains.
    void load(const float* p, Vec* h) const {
        for (int j = 0; j < n; ++j) {
            h[j] = _mm256_loadu_ps(p + 8 * j);
            if constexpr (by_stream_row) __asm__("" : "+x"(h[j]));
        }
    }
    static void copy_row(float* to, float* copy, const float* from) {
        for (int j = 0; j < R::step; j += 8) {
            const __m256 v = _mm256_loadu_ps(from + j);
            _mm256_storeu_ps(to + j, v);
            _mm256_storeu_ps(copy + j, v);
        }
    }
    static float middle_value(const Vec* acc) { return _mm256_cvtss_f32(acc[n]); }
    int store(const Vec* acc, __m256 s0, int lane, int16_t* out, bool& exact) const {
        __m256 f[2 * n];
        f[0] = _mm256_blend_ps(acc[0], lane_of(s0, lane), 0x01);
        for (int j = 1; j < n; ++j) f[j] = acc[j];
        // The middle sample and the seven after it, then the next eight:
        // the `hi` lanes in falling order of p.
        for (int j = 0; j < n; ++j) f[n + j] = head_and_reversed(acc[n + (n - j) % n], acc[2 * n - 1 - j]);
        return store_samples(f, 2 * n, out, exact);
    }
};

}  // namespace

namespace synth_kernels {
const Kernels avx2_kernels = {8,
                              dct_rows_avx2<32>,
                              dct_rows_avx2<16>,
                              dct_cols8<32>,
                              dct_cols8<16>,
                              window_runs<Avx2Shape<FullRate>>,
                              window_runs<Avx2Shape<HalfRate>>};
}
}  // namespace harlune
