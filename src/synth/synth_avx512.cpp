// Synthesis kernels on AVX-512 vectors. The transforms go across rows, one
// row per lane: 8-lane vectors up to 8 rows (with the 32 registers of
// AVX-512 at hand), 16-lane vectors beyond. The window stage sums runs of up to
// three stream rows of both channels side by side (of one channel, four at
// full rate and six at half rate: about as many chains of sums), each row
// across its output samples: 16 lanes for each half of a full-rate row, 16
// lanes for a whole half-rate row. Every output value goes through the operations of the
// scalar kernels in their order. This file is compiled for AVX-512 (never
// with fused multiply-add) and is only called after the processor was found
// to support it.

// GCC 12 reports the deliberately undefined pass-through operands inside its
// own AVX-512 intrinsics as uninitialised once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "synth/synth_kernels.h"
#include "synth/synth_lanes8.h"

namespace harlune {
namespace {

// The column transforms of more than 8 rows: 16 rows at a time, one per
// lane of 16-lane vectors, with the same operations as dct_cols8 (fewer
// or as many rows go to dct_cols8 itself).
struct F16 {
    __m512 v;
};
inline F16 operator+(F16 a, F16 b) { return {_mm512_add_ps(a.v, b.v)}; }
inline F16 operator-(F16 a, F16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline F16 operator*(F16 a, float c) { return {_mm512_mul_ps(a.v, _mm512_set1_ps(c))}; }
inline F16 operator-(F16 a) {
    return {_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(INT32_MIN)))};
}

// 16x16 transpose of r[0..15] in place: pairs, then quads, then the 128-bit
// blocks.
inline void transpose16(__m512* r) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4 i + c]: in block q, element c of quad q of rows 4 i .. 4 i + 3.
    __m512 u[16];
    for (int i = 0; i < 4; ++i) {
        auto lo = [](__m512 a, __m512 b) {
            return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
        };
        auto hi = [](__m512 a, __m512 b) {
            return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
        };
        u[4 * i] = lo(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = hi(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = lo(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = hi(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int c = 0; c < 4; ++c) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
        const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xdd);
        const __m512 w0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
        const __m512 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xdd);
        r[c] = _mm512_shuffle_f32x4(v0, w0, 0x88);
        r[4 + c] = _mm512_shuffle_f32x4(v1, w1, 0x88);
        r[8 + c] = _mm512_shuffle_f32x4(v0, w0, 0xdd);
        r[12 + c] = _mm512_shuffle_f32x4(v1, w1, 0xdd);
    }
}

template <int Size>
void dct_cols16(const float* cols, int stride, float* const* out, int lanes) {
    if (lanes <= 8) {
        dct_cols8<Size>(cols, stride, out, lanes);
        return;
    }
    F16 y[Size];
    dct_lanes_from<Size, F16>([cols, stride](int k) __attribute__((always_inline)) {
        return F16{_mm512_loadu_ps(cols + k * stride)};
    }, y);
    for (int t = 0; t < Size; t += 16) {
        __m512 r[16];
        for (int i = 0; i < 16; ++i) r[i] = y[t + i].v;
        transpose16(r);
        for (int l = 0; l < lanes; ++l) _mm512_storeu_ps(out[l] + t, r[l]);
    }
}

// ---------------------------------------------------------------------------
// Window stage.

// The half-rate window tables side by side: row k holds row k of `half_lo`
// in lanes 0..7 and of `half_hi` in lanes 8..15, so one vector serves a whole
// row. Made at the first call (see the plans above).
struct HalfWindow {
    alignas(64) float w[16][16];
};
HalfWindow make_half_window() {
    HalfWindow t{};
    for (int k = 0; k < 16; ++k) {
        for (int p = 0; p < 8; ++p) {
            t.w[k][p] = HalfRate::lo(k)[p];
            t.w[k][8 + p] = HalfRate::hi(k)[p];
        }
    }
    return t;
}
const HalfWindow& half_window() {
    static const HalfWindow window = make_half_window();
    return window;
}

// Saturates 16 window sums to 16 bits, stores them and returns the clips:
// sums >= 32768 and <= -32769 are clipped, NaN gives 0, anything else is
// truncated toward zero.
inline int store16(__m512 a, int16_t* out, bool& exact) {
    // Nearly always every sum truncates to a 16-bit value: then the
    // truncation is the sample and nothing is clipped. A sum t is in range
    // when t + 32768 has no bit above the lowest 16; NaN and sums beyond the
    // int range truncate to INT32_MIN, which is not, and go the exact way
    // below with the others.
    const __m512i t = _mm512_cvttps_epi32(a);
    if (_mm512_test_epi32_mask(_mm512_add_epi32(t, _mm512_set1_epi32(0x8000)),
                               _mm512_set1_epi32(static_cast<int>(0xffff0000u))) == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(t));
        return 0;
    }
    exact = true;
    const __mmask16 high = _mm512_cmp_ps_mask(a, _mm512_set1_ps(32768.0f), _CMP_GE_OQ);
    const __mmask16 low = _mm512_cmp_ps_mask(a, _mm512_set1_ps(-32769.0f), _CMP_LE_OQ);
    const __mmask16 ordered = _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q);
    const __m512 c = _mm512_min_ps(_mm512_max_ps(a, _mm512_set1_ps(-32768.0f)), _mm512_set1_ps(32767.0f));
    const __m512i v = _mm512_maskz_cvttps_epi32(ordered, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(v));
    return __builtin_popcount(static_cast<unsigned>(high | low));
}

// Lane i of an 8-lane vector in every lane of a 16-lane one.
inline __m512 lane_of(__m256 v, int i) {
    return _mm512_permutexvar_ps(_mm512_set1_epi32(i), _mm512_castps256_ps512(v));
}

// The shapes of window_run. Each row's sums are added tap after tap, in the
// order of the scalar kernel.

// Full rate: lanes p of the first sum vector are samples p, lanes of the
// second samples 32 - p (16 at p = 0), both fed by the 16 history values of
// the tap; lane 0 of the second takes the zero even-tap terms of the table
// (see the AVX2 kernel).
struct FullShape {
    using R = FullRate;
    using Vec = __m512;
    static constexpr int sums = 2;
    static constexpr int loads = 1;
    static constexpr bool by_stream_row = false;
    static constexpr int run_rows(int channels) { return channels == 2 ? 3 : 4; }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    void weights(int k, Vec* w) const {
        w[0] = _mm512_load_ps(R::lo(k));
        w[1] = _mm512_load_ps(R::hi(k));
    }
    // Loaded once into a register: folded into each of the two multiplies
    // it would be loaded twice, and loads are what bound this loop.
    void load(const float* p, Vec* h) const {
        h[0] = _mm512_loadu_ps(p);
        __asm__("" : "+v"(h[0]));
    }
    static float middle_value(const Vec* acc) { return _mm512_cvtss_f32(acc[1]); }
    int store(const Vec* acc, __m256 s0, int lane, int16_t* out, bool& exact) const {
        const __m512i mirror = _mm512_setr_epi32(0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
        const int clips = store16(_mm512_mask_mov_ps(acc[0], 1, lane_of(s0, lane)), out, exact);
        return clips + store16(_mm512_permutexvar_ps(mirror, acc[1]), out + 16, exact);  // samples 16..31
    }
};

// The 8 values of a 256-bit vector in both halves of a 512-bit one.
inline __m512 both_halves(__m256 h) { return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(h))); }

// Half rate: lanes p = 0..7 of the one sum vector are samples p, lanes 8 + p
// samples 16 - p (8 at p = 0); each tap's 8 history values serve both halves.
struct HalfShape {
    using R = HalfRate;
    using Vec = __m512;
    static constexpr int sums = 1;
    static constexpr int loads = 1;
    static constexpr bool by_stream_row = false;
    static constexpr int run_rows(int channels) { return channels == 2 ? 3 : 6; }
    const HalfWindow& window = half_window();
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    void weights(int k, Vec* w) const { w[0] = _mm512_load_ps(window.w[k]); }
    void load(const float* p, Vec* h) const { h[0] = both_halves(_mm256_loadu_ps(p)); }
    static float middle_value(const Vec* acc) { return _mm_cvtss_f32(_mm512_extractf32x4_ps(acc[0], 2)); }
    int store(const Vec* acc, __m256 s0, int lane, int16_t* out, bool& exact) const {
        const __m512i order = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 14, 13, 12, 11, 10, 9);
        return store16(_mm512_mask_mov_ps(_mm512_permutexvar_ps(order, acc[0]), 1, lane_of(s0, lane)), out, exact);
    }
};

}  // namespace

namespace synth_kernels {
const Kernels avx512_kernels = {8,
                                16,
                                dct_cols16<32>,
                                dct_cols16<16>,
                                window_runs<FullShape>,
                                window_runs<HalfShape>};
}
}  // namespace harlune
