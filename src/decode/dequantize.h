// The dequantization rule on a whole row of subbands at once:
//   fraction[sb] = factor[sb] * (code[sb] + offset[sb]).
// code + offset has at most 17 significant bits, so it is exact as a float,
// and the single-precision product of two exact floats is the exact product
// rounded once: the same value as forming the product exactly (in double)
// and rounding it to single precision, in every rounding mode.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace harlune {

// n (a multiple of 4, at most 32) values of one row.
inline void dequantize_row(const uint16_t* code, const float* factor, const int32_t* offset, float* out, int n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int sb = 0; sb < n; sb += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + sb));
        const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(c, zero),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(offset + sb)));
        _mm_storeu_ps(out + sb, _mm_mul_ps(_mm_loadu_ps(factor + sb), _mm_cvtepi32_ps(lo)));
        if (sb + 4 >= n) break;
        const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(c, zero),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(offset + sb + 4)));
        _mm_storeu_ps(out + sb + 4, _mm_mul_ps(_mm_loadu_ps(factor + sb + 4), _mm_cvtepi32_ps(hi)));
    }
#else
    for (int sb = 0; sb < n; ++sb)
        out[sb] = factor[sb] * static_cast<float>(static_cast<int32_t>(code[sb]) + offset[sb]);
#endif
}

// Whether n bytes (a multiple of 8) at a and b are equal: word compares, no
// library call, for the checks run at every granule.
inline bool same_bytes(const void* a, const void* b, int n) {
    uint64_t diff = 0;
    for (int i = 0; i < n; i += 8) {
        uint64_t x;
        uint64_t y;
        __builtin_memcpy(&x, static_cast<const char*>(a) + i, 8);
        __builtin_memcpy(&y, static_cast<const char*>(b) + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// Channel 1's row, whose codes from `shared` on are channel 0's (the region
// above the joint-stereo bound). A bound that is a multiple of 4 splits the
// row in two parts dequantized straight from their codes.
inline void dequantize_row_shared(const uint16_t* own, const uint16_t* channel0, int shared, const float* factor,
                                  const int32_t* offset, float* out, int n) {
    if (shared >= n) {
        dequantize_row(own, factor, offset, out, n);
    } else if (shared % 4 == 0) {
        if (shared > 0) dequantize_row(own, factor, offset, out, shared);
        dequantize_row(channel0 + shared, factor + shared, offset + shared, out + shared, n - shared);
    } else {
        alignas(16) uint16_t codes[32];
        __builtin_memcpy(codes, own, sizeof codes);
        for (int sb = shared; sb < 32; ++sb) codes[sb] = channel0[sb];
        dequantize_row(codes, factor, offset, out, n);
    }
}

}  // namespace harlune
