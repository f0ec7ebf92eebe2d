// Bit fields of several granules at once on AVX2: the readers that take an
// entry's codes in all the granules they read together start from these
// views of the stream. Compiled per function for AVX2 and only called once
// the processor was found to have it.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define HARLUNE_DECODE_WIDE 1
#include <immintrin.h>
#else
#define HARLUNE_DECODE_WIDE 0
#endif

namespace harlune {

#if HARLUNE_DECODE_WIDE
// The 64 bits from each of the four bit positions `at`, at + step, at + 2
// step and at + 3 step of the buffer on, most significant first, one per
// 64-bit lane (of each, the 57 bits from the position on are the stream's).
__attribute__((target("avx2"))) inline __m256i peek4(const uint8_t* buffer, int64_t at, int64_t step) {
    const __m256i steps = _mm256_setr_epi64x(0, step, 2 * step, 3 * step);
    // The bytes in scalar registers, where the loads take them from at
    // once (taken out of a vector, each would wait several cycles more).
    auto word = [buffer](int64_t p) {
        uint64_t v;
        __builtin_memcpy(&v, buffer + (p >> 3), 8);
        return static_cast<long long>(v);
    };
    const __m256i raw = _mm256_setr_epi64x(word(at), word(at + step), word(at + 2 * step), word(at + 3 * step));
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                          15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i bits = _mm256_and_si256(_mm256_add_epi64(_mm256_set1_epi64x(at), steps), _mm256_set1_epi64x(7));
    return _mm256_sllv_epi64(_mm256_shuffle_epi8(raw, swap), bits);
}

#endif

}  // namespace harlune
