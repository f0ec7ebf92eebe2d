// Synthesis kernels on 8-lane AVX2 vectors: the transforms of up to eight
// rows at once (one row per lane), and the window stage across output
// samples. Every lane follows the operations of the scalar kernels in their
// order. This file is compiled for AVX2 (and never with fused multiply-add)
// and is only called after the processor was found to support it.

#include <immintrin.h>

#include <cstddef>

#include "synth/synth_kernels.h"
#include "synth/synth_lanes8.h"

namespace harlune {
namespace {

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

// The exact conversion of store_samples, for the rare vectors with some sum
// out of range or NaN: apart, with the sums passed by value, so that the
// common way keeps them in registers and never stores them.
template <int Vectors>
[[gnu::noinline]] int store_exact(__m256 f0, __m256 f1, __m256 f2, __m256 f3, int16_t* out) {
    const __m256 f[4] = {f0, f1, f2, f3};
    __m256i clips = _mm256_setzero_si256();
    for (int i = 0; i < Vectors; i += 2) {
        const __m256i lo = convert8(f[i], clips);
        const __m256i hi = convert8(f[i + 1], clips);
        // The pack works within 128-bit halves; the permute puts the four
        // quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), packed);
    }
    return clip_total(clips);
}

// Converts the window sums of samples in order, 2 vectors per 16 samples:
// f0..f3 for Vectors 4, f0 and f1 for 2. Named values, not an array: GCC
// keeps an array of vectors on the stack, and every store to it would stay.
template <int Vectors>
inline int store_samples(__m256 f0, __m256 f1, __m256 f2, __m256 f3, int16_t* out, bool& exact) {
    // Nearly always every sum truncates to a 16-bit value: then the
    // truncation is the sample, nothing is clipped, and the pack does not
    // saturate. A sum t is in range when t + 32768 has no bit above the
    // lowest 16; NaN and sums beyond the int range truncate to INT32_MIN,
    // which is not, and go the exact way with the others.
    const __m256i bias = _mm256_set1_epi32(0x8000);
    const __m256i t0 = _mm256_cvttps_epi32(f0);
    const __m256i t1 = _mm256_cvttps_epi32(f1);
    __m256i spread = _mm256_or_si256(_mm256_add_epi32(t0, bias), _mm256_add_epi32(t1, bias));
    __m256i t2 = t0;
    __m256i t3 = t1;
    if constexpr (Vectors == 4) {
        t2 = _mm256_cvttps_epi32(f2);
        t3 = _mm256_cvttps_epi32(f3);
        spread = _mm256_or_si256(spread, _mm256_or_si256(_mm256_add_epi32(t2, bias), _mm256_add_epi32(t3, bias)));
    }
    if (__builtin_expect(_mm256_testz_si256(spread, _mm256_set1_epi32(static_cast<int>(0xffff0000u))), 1)) {
        // The pack works within 128-bit halves; the permute puts the four
        // quarters back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(t0, t1), _MM_SHUFFLE(3, 1, 2, 0)));
        if constexpr (Vectors == 4)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                                _mm256_permute4x64_epi64(_mm256_packs_epi32(t2, t3), _MM_SHUFFLE(3, 1, 2, 0)));
        return 0;
    }
    exact = true;
    return store_exact<Vectors>(f0, f1, f2, f3, out);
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
    static constexpr int run_rows(int) { return 3; }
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
    // At full rate, the pairs of taps of window_run from tap k on (while
    // k + 1 < 16) for its two rows (one stream row of two channels, or two
    // stream rows of one channel): src[i] is where row i reads tap k, moved
    // on by to_second to its next tap and by to_next to the one after.
    // Written out, so that each weight vector is loaded once for both rows:
    // the 8 sums, the 4 weight vectors, a row's 2 history vectors and 2
    // products take all 16 registers, and the compiler, short of one, folds
    // each weight's load into both multiplies, whose 12 loads a tap then
    // bound the loop. Each sum adds its products tap after tap, as tap()
    // does. Returns the next tap.
    template <int Rows>
    static int tap_pairs(Vec (&acc)[Rows][sums], const float* (&src)[Rows], int k, int to_second, int to_next)
        requires(n == 2 && Rows == 2)
    {
        const float* w = R::lo(k);
        const int last = 16 - ((16 - k) & 1);
        const float* const end = R::lo(0) + 16 * last;
        if (w == end) return k;
        const float* p = src[0];
        const float* q = src[1];
        const long second = 4L * to_second;
        const long next = 4L * to_next;
        Vec a0 = acc[0][0], a1 = acc[0][1], a2 = acc[0][2], a3 = acc[0][3];
        Vec b0 = acc[1][0], b1 = acc[1][1], b2 = acc[1][2], b3 = acc[1][3];
        static_assert(sizeof synth_kernels::window_tables.full_lo == 1024 &&
                      offsetof(synth_kernels::WindowTables, full_hi) ==
                          offsetof(synth_kernels::WindowTables, full_lo) + 1024);
// One tap at weight row offset W (bytes) from w: ymm8..11 the weights of
// sums 0..3, ymm12..13 the history of a row, ymm14..15 products.
#define HARLUNE_TAP(W)                        \
    "vmovaps " W "(%[w]), %%ymm8\n\t"         \
    "vmovaps " W "+32(%[w]), %%ymm9\n\t"      \
    "vmovaps " W "+1024(%[w]), %%ymm10\n\t"   \
    "vmovaps " W "+1056(%[w]), %%ymm11\n\t"   \
    "vmovups (%[p]), %%ymm12\n\t"             \
    "vmovups 32(%[p]), %%ymm13\n\t"           \
    "vmulps %%ymm12, %%ymm8, %%ymm14\n\t"     \
    "vmulps %%ymm13, %%ymm9, %%ymm15\n\t"     \
    "vaddps %%ymm14, %[a0], %[a0]\n\t"        \
    "vaddps %%ymm15, %[a1], %[a1]\n\t"        \
    "vmulps %%ymm12, %%ymm10, %%ymm14\n\t"    \
    "vmulps %%ymm13, %%ymm11, %%ymm15\n\t"    \
    "vaddps %%ymm14, %[a2], %[a2]\n\t"        \
    "vaddps %%ymm15, %[a3], %[a3]\n\t"        \
    "vmovups (%[q]), %%ymm12\n\t"             \
    "vmovups 32(%[q]), %%ymm13\n\t"           \
    "vmulps %%ymm12, %%ymm8, %%ymm14\n\t"     \
    "vmulps %%ymm13, %%ymm9, %%ymm15\n\t"     \
    "vaddps %%ymm14, %[b0], %[b0]\n\t"        \
    "vaddps %%ymm15, %[b1], %[b1]\n\t"        \
    "vmulps %%ymm12, %%ymm10, %%ymm14\n\t"    \
    "vmulps %%ymm13, %%ymm11, %%ymm15\n\t"    \
    "vaddps %%ymm14, %[b2], %[b2]\n\t"        \
    "vaddps %%ymm15, %[b3], %[b3]\n\t"
        __asm__(
            "1:\n\t"
            HARLUNE_TAP("0")
            "add %[second], %[p]\n\t"
            "add %[second], %[q]\n\t"
            HARLUNE_TAP("64")
            "add %[next], %[p]\n\t"
            "add %[next], %[q]\n\t"
            "add $128, %[w]\n\t"
            "cmp %[end], %[w]\n\t"
            "jne 1b\n\t"
            : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [b0] "+x"(b0), [b1] "+x"(b1),
              [b2] "+x"(b2), [b3] "+x"(b3), [p] "+r"(p), [q] "+r"(q), [w] "+r"(w)
            : [second] "r"(second), [next] "r"(next), [end] "r"(end)
            // It reads the tables, the ring and the rows of the run.
            : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
#undef HARLUNE_TAP
        acc[0][0] = a0, acc[0][1] = a1, acc[0][2] = a2, acc[0][3] = a3;
        acc[1][0] = b0, acc[1][1] = b1, acc[1][2] = b2, acc[1][3] = b3;
        src[0] = p;
        src[1] = q;
        return last;
    }
    static float middle_value(const Vec* acc) { return _mm256_cvtss_f32(acc[n]); }
    int store(const Vec* acc, __m256 s0, int lane, int16_t* out, bool& exact) const {
        // The lo sums with sample 0 in lane 0, then the middle sample and
        // the seven after it, then the next eight: the `hi` lanes in falling
        // order of p.
        const __m256 first = _mm256_blend_ps(acc[0], lane_of(s0, lane), 0x01);
        if constexpr (n == 1)
            return store_samples<2>(first, head_and_reversed(acc[1], acc[1]), first, first, out, exact);
        else
            return store_samples<4>(first, acc[1], head_and_reversed(acc[2], acc[3]), head_and_reversed(acc[3], acc[2]),
                                    out, exact);
    }
};

}  // namespace

namespace synth_kernels {
const Kernels avx2_kernels = {8, 8,
                              dct_cols8<32>,
                              dct_cols8<16>,
                              window_runs<Avx2Shape<FullRate>>,
                              window_runs<Avx2Shape<HalfRate>>};
}
}  // namespace harlune
