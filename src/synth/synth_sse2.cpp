// Synthesis kernels on 4-lane SSE2 vectors: the transforms of up to four rows
// at once (one row per lane), and the window stage across output samples.
// Every lane follows the operations of the scalar kernels in their order.

#include <emmintrin.h>

#include "synth/synth_kernels.h"

namespace harlune {
namespace {

struct F4 {
    __m128 v;
};
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(F4 a, float c) { return {_mm_mul_ps(a.v, _mm_set1_ps(c))}; }
inline F4 operator-(F4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }

inline void store_transposed(const F4* y, int n, float* const* out, int lanes) {
    for (int t = 0; t < n; t += 4) {
        __m128 a = y[t].v;
        __m128 b = y[t + 1].v;
        __m128 c = y[t + 2].v;
        __m128 d = y[t + 3].v;
        _MM_TRANSPOSE4_PS(a, b, c, d);
        const __m128 rows[4] = {a, b, c, d};
        for (int l = 0; l < lanes; ++l) _mm_storeu_ps(out[l] + t, rows[l]);
    }
}

// The transforms of up to four rows (Size 32 at full rate, 16 at half
// rate) from columns: each input vector is four values of a column.
template <int Size>
void dct_cols_sse2(const float* cols, int stride, float* const* out, int lanes) {
    F4 y[Size];
    dct_lanes_from<Size, F4>([cols, stride](int k) __attribute__((always_inline)) {
        return F4{_mm_loadu_ps(cols + k * stride)};
    }, y);
    store_transposed(y, Size, out, lanes);
}

// Lane 0 of a, lanes 1..3 of b.
inline __m128 select_lane0(__m128 a, __m128 b) { return _mm_move_ss(b, a); }

// [a0, b3, b2, b1]: lane 0 of a, then lanes 3..1 of b.
inline __m128 head_and_reversed(__m128 a, __m128 b) {
    const __m128 t = _mm_move_ss(b, a);
    return _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 2, 3, 0));
}

// Saturates 4 window sums to 16 bits and counts the clips into `clips`
// (one -1 per clipped lane): sums >= 32768 and <= -32769 are clipped, NaN
// gives 0, anything else is truncated toward zero.
inline __m128i convert4(__m128 a, __m128i& clips) {
    const __m128 high = _mm_cmpge_ps(a, _mm_set1_ps(32768.0f));
    const __m128 low = _mm_cmple_ps(a, _mm_set1_ps(-32769.0f));
    clips = _mm_add_epi32(clips, _mm_castps_si128(_mm_or_ps(high, low)));
    __m128 c = _mm_min_ps(_mm_max_ps(a, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
    c = _mm_and_ps(c, _mm_cmpord_ps(a, a));
    return _mm_cvttps_epi32(c);
}

inline int clip_total(__m128i clips) {
    clips = _mm_add_epi32(clips, _mm_shuffle_epi32(clips, _MM_SHUFFLE(1, 0, 3, 2)));
    clips = _mm_add_epi32(clips, _mm_shuffle_epi32(clips, _MM_SHUFFLE(2, 3, 0, 1)));
    return -_mm_cvtsi128_si32(clips);
}

// Converts the window sums of samples in order, 4 vectors per 16 samples
// (at most 32 samples).
inline int store_samples(const __m128* f, int vectors, int16_t* out) {
    // Nearly always every sum truncates to a 16-bit value: then the
    // truncation is the sample, nothing is clipped, and the pack does not
    // saturate. A sum t is in range when t + 32768 has no bit above the
    // lowest 16; NaN and sums beyond the int range truncate to INT32_MIN,
    // which is not, and go the exact way below with the others.
    __m128i t[8];
    __m128i spread = _mm_setzero_si128();
    for (int i = 0; i < vectors; ++i) {
        t[i] = _mm_cvttps_epi32(f[i]);
        spread = _mm_or_si128(spread, _mm_add_epi32(t[i], _mm_set1_epi32(0x8000)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi32(spread, 16), _mm_setzero_si128())) == 0xffff) {
        for (int i = 0; i < vectors; i += 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(t[i], t[i + 1]));
        return 0;
    }
    __m128i clips = _mm_setzero_si128();
    for (int i = 0; i < vectors; i += 2) {
        const __m128i lo = convert4(f[i], clips);
        const __m128i hi = convert4(f[i + 1], clips);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(lo, hi));
    }
    return clip_total(clips);
}

// The window stage across output samples, at the rate R. Lanes p of the
// `lo` vectors (four at full rate, two at half rate) are samples p, lanes of
// the `hi` vectors samples 2 * R::half - p (the middle sample R::half at
// p = 0). Tap k of lane p reads position p (even k) or R::half + p (odd k)
// of the row k rows back, which samples p and 2 * R::half - p share.
template <class R>
int window_sse2(const float* rows, int16_t* out) {
    constexpr int n = R::half / 4;
    __m128 lo[n];
    __m128 hi[n];
    for (int i = 0; i < n; ++i) {
        const __m128 hv = _mm_load_ps(rows + 4 * i);
        lo[i] = _mm_mul_ps(_mm_load_ps(R::lo(0) + 4 * i), hv);
        hi[i] = _mm_mul_ps(_mm_load_ps(R::hi(0) + 4 * i), hv);
    }
#pragma GCC unroll 16
    for (int k = 1; k < 16; ++k) {
        const float* h = rows + R::step * k + ((k & 1) ? R::half : 0);
        const float* wl = R::lo(k);
        const float* wh = R::hi(k);
        for (int i = 0; i < n; ++i) {
            const __m128 hv = _mm_load_ps(h + 4 * i);
            lo[i] = _mm_add_ps(lo[i], _mm_mul_ps(_mm_load_ps(wl + 4 * i), hv));
            const __m128 th = _mm_mul_ps(_mm_load_ps(wh + 4 * i), hv);
            const __m128 sum = _mm_add_ps(hi[i], th);
            // The middle sample (lane 0 of hi[0]) has odd taps only: it
            // starts with tap 1 and leaves the even taps out.
            if (i == 0)
                hi[0] = (k & 1) ? (k == 1 ? select_lane0(th, sum) : sum) : select_lane0(hi[0], sum);
            else
                hi[i] = sum;
        }
    }
    __m128 f[2 * n];
    f[0] = _mm_move_ss(lo[0], _mm_set_ss(window_sample0<R>(rows)));
    for (int i = 1; i < n; ++i) f[i] = lo[i];
    // The middle sample and the three after it, then the next four, ...:
    // the `hi` lanes in falling order of p.
    for (int i = 0; i < n; ++i) f[n + i] = head_and_reversed(hi[(n - i) % n], hi[n - 1 - i]);
    return store_samples(f, 2 * n, out);
}

}  // namespace

namespace synth_kernels {
const Kernels sse2_kernels = {4, 4, dct_cols_sse2<32>, dct_cols_sse2<16>,
                              window_rows_single<window_sse2<FullRate>, FullRate::step>,
                              window_rows_single<window_sse2<HalfRate>, HalfRate::step>};
}
}  // namespace harlune
