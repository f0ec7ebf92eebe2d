// Layer I: bit allocation, scale factors and sample codes of a frame, and
// their dequantization into subband samples.
#include "decode/frame.h"
#include "decode/layer1.h"

#include <algorithm>
#include <cstring>

#include "decode/tables.h"
#include "decode/wide_peek.h"

namespace harlune {

void layer1_read_allocation(BitReader& r, uint8_t allocation[2][32], const FrameInfo& info) {
    // 4 bits a code: 32 of them, and one more a subband below the bound of
    // a two-channel frame; 14 at a time.
    const int channels = info.channels == 1 ? 1 : 2;
    const int jsbound = channels == 1 ? 0 : std::clamp(info.jsbound, 0, 32);
    const int fields = 32 + jsbound;
    uint8_t code[70];
    for (int f = 0; f < fields; f += 14) {
        const int n = std::min(14, fields - f);
        const uint64_t x = r.get_fields(n, 4) << (64 - 4 * n);
        for (int k = 0; k < 14; ++k) code[f + k] = static_cast<uint8_t>((x >> (60 - 4 * k)) & 15);
    }
    if (channels == 1) {
        std::memcpy(allocation[0], code, 32);
        return;
    }
    int f = 0;
    for (int sb = 0; sb < jsbound; ++sb, f += 2) {
        allocation[0][sb] = code[f];
        allocation[1][sb] = code[f + 1];
    }
    for (int sb = jsbound; sb < 32; ++sb, ++f) {
        allocation[0][sb] = code[f];
        allocation[1][sb] = code[f];
    }
}

void layer1_read_scalefactors(BitReader& r, const uint8_t allocation[2][32], uint8_t scalefactor[2][3][32],
                              const FrameInfo& info) {
    // 6 bits each, for the channels whose code is not 0, subband by
    // subband: listed first, then read up to 9 at a time.
    const int channels = info.channels == 1 ? 1 : 2;
    uint8_t* const factors = static_cast<uint8_t*>(static_cast<void*>(scalefactor));
    uint8_t at[64];
    int n = 0;
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            at[n] = static_cast<uint8_t>(ch * 96 + sb);
            n += allocation[ch][sb] != 0;
        }
    for (int i = 0; i < n; i += 9) {
        const int k = std::min(9, n - i);
        const uint64_t x = r.get_fields(k, 6) << (64 - 6 * k);
        for (int j = 0; j < k; ++j) factors[at[i + j]] = static_cast<uint8_t>((x << (6 * j)) >> 58);
    }
}

Layer1Decoder::Layer1Decoder(double level, bool half_rate, InstructionSet set)
    : half_(half_rate), avx2_(set == InstructionSet::avx2 || set == InstructionSet::avx512) {
    build_layer1_factors(factors_, level);
}

// Inline: one caller, and the common case is the check that the plan is
// still the one wanted.
inline const Layer1Decoder::SamplePlan& Layer1Decoder::plan_for(const uint8_t allocation[2][32], int jsbound,
                                                         int channels) {
    SamplePlan& p = plan_;
    const bool half = half_;
    if (p.valid && p.jsbound == jsbound && p.channels == channels &&
        std::memcmp(p.allocation, allocation, sizeof p.allocation) == 0)
        return p;
    p.valid = true;
    p.jsbound = jsbound;
    p.channels = channels;
    std::memcpy(p.allocation, allocation, sizeof p.allocation);
    p.count = 0;
    p.chunks = 0;
    p.shared = -1;
    bool written[2][32] = {};
    int bit = 0;
    for (int sb = 0; sb < 32; ++sb) {
        const bool shared = channels == 2 && sb >= jsbound;
        const int coded = shared ? 1 : channels;
        for (int ch = 0; ch < coded; ++ch) {
            const int a = allocation[ch][sb] & 15;
            if (a == 0) continue;
            if (!half || sb < 16) {
                if (p.chunks == 0 || bit + a + 1 - p.chunk[p.chunks - 1].bit > 57) {
                    p.chunk[p.chunks++] = {static_cast<uint16_t>(bit), 0};
                }
                SamplePlan::Chunk& c = p.chunk[p.chunks - 1];
                if (shared && p.shared < 0) p.shared = p.count;
                SamplePlan::Entry& e = p.entries[p.count++];
                e.shift = static_cast<uint8_t>(bit - c.bit);
                e.slot = static_cast<uint16_t>(ch * 96 + sb);
                e.row = static_cast<uint16_t>(64 * a);
                e.keep = 0xFFFFu & ~(0xFFFFu >> (a + 1));
                e.offset = layer1_offset[a];
                e.col = static_cast<uint32_t>(sb * kColumnStride + ch * kFrameRows);
                c.end = static_cast<uint8_t>(p.count);
                written[ch][sb] = true;
                if (shared) written[1][sb] = true;
            }
            bit += a + 1;
        }
    }
    if (p.shared < 0) p.shared = p.count;
    p.total_bits = bit;
    p.zeros = 0;
    for (int sb = 0; sb < (half ? 16 : 32); ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (!written[ch][sb]) p.zero[p.zeros++] = static_cast<uint16_t>(sb * kColumnStride + ch * kFrameRows);
    return p;
}

void Layer1Decoder::begin_frame(const uint8_t allocation[2][32], const FrameInfo& info) {
    const int channels = info.channels == 1 ? 1 : 2;
    plan_for(allocation, std::clamp(info.jsbound, 0, 32), channels);
}

void Layer1Decoder::read_frame(const FrameSpan& span, int64_t start, const uint8_t scalefactor[2][3][32],
                               float* cols) const {
    const SamplePlan& plan = plan_;
    for (int z = 0; z < plan.zeros; ++z) std::memset(cols + plan.zero[z], 0, kFrameRows * sizeof(float));
    const int width = plan.total_bits;
    if (width == 0) return;
    const uint8_t* scf = &scalefactor[0][0][0];
    if (avx2_)
        read_columns_avx2(span.bytes, start, width, scf, cols);
    else
        read_columns(span.bytes, start, width, scf, cols);
}

int64_t Layer1Decoder::field_cut_at(int64_t start, int64_t data_bits) const {
    const SamplePlan& plan = plan_;
    int64_t granule = 0;
    int64_t o = 0;
    if (!bit_in_granules(start, data_bits, plan.total_bits, granule, o)) return -1;
    int i = 0;
    for (int c = 0; c < plan.chunks; ++c)
        for (; i < plan.chunk[c].end; ++i) {
            const int64_t bit = plan.chunk[c].bit + plan.entries[i].shift;
            const int bits = __builtin_popcount(plan.entries[i].keep);
            if (bit < o && o < bit + bits) return granule + bit;
        }
    return -1;
}

// Each chunk's view is taken for every granule (granule g starts g granule
// widths on), and each entry's codes then for all of them, dequantized into
// the entry's column: factor times (code + offset), the factor by allocation
// and scale factor. code + offset has at most 17 significant bits, so it is
// exact as a float, and the product of two exact floats is the exact product
// rounded once, in every rounding mode.
void Layer1Decoder::read_columns(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                                 float* cols) const {
    const SamplePlan& plan = plan_;
    int i = 0;
    for (int c = 0; c < plan.chunks; ++c) {
        const SamplePlan::Chunk chunk = plan.chunk[c];
        uint64_t x[12];
        for (int g = 0; g < 12; ++g) x[g] = load_bits(buffer, start + g * width + chunk.bit);
        for (; i < chunk.end; ++i) {
            const SamplePlan::Entry e = plan.entries[i];
            const float f = factors_[e.row + (scf[e.slot] & 63)];
            float* col = cols + e.col;
            float v[12];
            for (int g = 0; g < 12; ++g)
                v[g] = static_cast<float>(static_cast<int32_t>(((x[g] << e.shift) >> 48) & e.keep) + e.offset);
            for (int g = 0; g < 12; ++g) col[g] = f * v[g];
            if (i >= plan.shared) {
                const float f1 = factors_[e.row + (scf[96 + e.slot] & 63)];
                for (int g = 0; g < 12; ++g) col[kFrameRows + g] = f1 * v[g];
            }
        }
    }
}

#if HARLUNE_DECODE_WIDE
// The same with each chunk's 12 views in three vectors: granules 0, 2, 4, 6
// and 1, 3, 5, 7 (whose codes then come out in order, one 32-bit lane each,
// from one blend) and 8..11.
__attribute__((target("avx2"))) void Layer1Decoder::read_columns_avx2(const uint8_t* buffer, int64_t start,
                                                                      int64_t width, const uint8_t* scf,
                                                                      float* cols) const {
    const SamplePlan& plan = plan_;
    const __m256i last_lanes = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    int i = 0;
    for (int c = 0; c < plan.chunks; ++c) {
        const SamplePlan::Chunk chunk = plan.chunk[c];
        const int64_t at = start + chunk.bit;
        const __m256i even = peek4(buffer, at, 2 * width);
        const __m256i odd = peek4(buffer, at + width, 2 * width);
        const __m256i last = peek4(buffer, at + 8 * width, width);
        for (; i < chunk.end; ++i) {
            const SamplePlan::Entry e = plan.entries[i];
            const __m128i shift = _mm_cvtsi32_si128(e.shift);
            // The 16 bits from the code on: in the low half of each 64-bit
            // lane for the even granules, in the high half for the odd ones.
            const __m256i lo = _mm256_srli_epi64(_mm256_sll_epi64(even, shift), 48);
            const __m256i hi = _mm256_srli_epi64(_mm256_sll_epi64(odd, shift), 16);
            const __m256i keep = _mm256_set1_epi32(static_cast<int>(e.keep));
            const __m256i first8 = _mm256_and_si256(_mm256_blend_epi32(lo, hi, 0xAA), keep);
            const __m256i rest = _mm256_permutevar8x32_epi32(_mm256_srli_epi64(_mm256_sll_epi64(last, shift), 48),
                                                             last_lanes);
            const __m256i o = _mm256_set1_epi32(e.offset);
            const __m256 v8 = _mm256_cvtepi32_ps(_mm256_add_epi32(first8, o));
            const __m128 v4 = _mm_cvtepi32_ps(_mm_add_epi32(_mm_and_si128(_mm256_castsi256_si128(rest),
                                                                         _mm256_castsi256_si128(keep)),
                                                           _mm256_castsi256_si128(o)));
            float* col = cols + e.col;
            const __m256 f = _mm256_set1_ps(factors_[e.row + (scf[e.slot] & 63)]);
            _mm256_storeu_ps(col, _mm256_mul_ps(f, v8));
            _mm_storeu_ps(col + 8, _mm_mul_ps(_mm256_castps256_ps128(f), v4));
            if (i >= plan.shared) {
                const __m256 f1 = _mm256_set1_ps(factors_[e.row + (scf[96 + e.slot] & 63)]);
                _mm256_storeu_ps(col + kFrameRows, _mm256_mul_ps(f1, v8));
                _mm_storeu_ps(col + kFrameRows + 8, _mm_mul_ps(_mm256_castps256_ps128(f1), v4));
            }
        }
    }
}
#else
void Layer1Decoder::read_columns_avx2(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                                      float* cols) const {
    read_columns(buffer, start, width, scf, cols);
}
#endif

}  // namespace harlune
