// The transforms of up to eight rows side by side, one row per lane of 8-lane
// 256-bit vectors, for the files compiled for AVX2 and wider. Everything here
// has internal linkage, so each such file has its own copy compiled for its
// own instruction set (the AVX-512 file gets 32 vector registers for it).
#pragma once

#include <immintrin.h>

#include "synth/synth_kernels.h"

namespace {

struct F8 {
    __m256 v;
};
inline F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline F8 operator*(F8 a, float c) { return {_mm256_mul_ps(a.v, _mm256_set1_ps(c))}; }
inline F8 operator-(F8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }

alignas(32) const float kZeroRow[32] = {};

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

// Loads n values of each of 8 rows into n lane vectors (x[k] = input k of
// rows 0..7); rows at and above `lanes` read zeros.
inline void load_transposed(const float* const* in, int lanes, int n, F8* x) {
    const float* rows[8];
    for (int l = 0; l < 8; ++l) rows[l] = l < lanes ? in[l] : kZeroRow;
    for (int k = 0; k < n; k += 8) {
        __m256 r[8];
        for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(rows[l] + k);
        transpose8(r);
        for (int i = 0; i < 8; ++i) x[k + i] = {r[i]};
    }
}

inline void store_transposed(const F8* y, int n, float* const* out, int lanes) {
    for (int t = 0; t < n; t += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = y[t + i].v;
        transpose8(r);
        for (int l = 0; l < lanes; ++l) _mm256_storeu_ps(out[l] + t, r[l]);
    }
}

// The transforms of `lanes` rows (at most 8; rows above read as zeros).
inline void dct32_rows8(const float* const* in, float* const* out, int lanes) {
    F8 x[32];
    F8 y[32];
    load_transposed(in, lanes, 32, x);
    dct32_lanes(x, y);
    store_transposed(y, 32, out, lanes);
}

inline void dct16_rows8(const float* const* in, float* const* out, int lanes) {
    F8 x[16];
    F8 y[16];
    load_transposed(in, lanes, 16, x);
    dct16_lanes(x, y);
    store_transposed(y, 16, out, lanes);
}

}  // namespace
