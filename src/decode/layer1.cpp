// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#include "decode/layer1.h"

#include <algorithm>
#include <cstring>

#include "common/cpu_features.h"
#include "decode/dequantize.h"
#include "decode/tables.h"
#include "decode/wide_peek.h"

namespace harlune {

void layer1_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info) {
    // At most 64 fields of 4 bits: when they all lie in the block, 14 at a
    // time from one view of the stream.
    if (bs_direct_ok(bs, 256)) {
        const int64_t start = bs_bit_position(bs);
        const int fields = info.channels == 1 ? 32 : 32 + std::clamp(info.jsbound, 0, 32);
        uint8_t code[70];
        for (int f = 0; f < fields; f += 14) {
            const uint64_t x = bs_peek(bs, start + 4 * f);
            for (int k = 0; k < 14; ++k) code[f + k] = static_cast<uint8_t>((x >> (60 - 4 * k)) & 15);
        }
        if (info.channels == 1) {
            std::memcpy(allocation[0], code, 32);
        } else {
            const int jsbound = std::clamp(info.jsbound, 0, 32);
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
        bs_set_bit_position(bs, start + 4 * fields);
        return;
    }
    BitReader r(bs);
    if (info.channels == 1) {
        for (int sb = 0; sb < 32; ++sb) allocation[0][sb] = static_cast<uint8_t>(r.get(4));
        return;
    }
    int jsbound = std::min(info.jsbound, 32);
    for (int sb = 0; sb < jsbound; ++sb) {
        allocation[0][sb] = static_cast<uint8_t>(r.get(4));
        allocation[1][sb] = static_cast<uint8_t>(r.get(4));
    }
    for (int sb = jsbound; sb < 32; ++sb) {
        uint8_t a = static_cast<uint8_t>(r.get(4));
        allocation[0][sb] = a;
        allocation[1][sb] = a;
    }
}

void layer1_read_scalefactors(BitStream& bs, const uint8_t allocation[2][32], uint8_t scalefactor[2][3][32],
                              const FrameInfo& info) {
    // At most 64 fields of 6 bits: when they all lie in the block, they are
    // taken 9 at a time from one view of the stream.
    if (bs_direct_ok(bs, 384)) {
        int64_t pos = bs_bit_position(bs);
        uint64_t x = bs_peek(bs, pos);
        int used = 0;  // bits of the view taken
        const int channels = std::clamp(info.channels, 0, 2);
        for (int sb = 0; sb < 32; ++sb) {
            for (int ch = 0; ch < channels; ++ch) {
                if (allocation[ch][sb] == 0) continue;
                if (used > 57 - 6) {
                    pos += used;
                    x = bs_peek(bs, pos);
                    used = 0;
                }
                scalefactor[ch][0][sb] = static_cast<uint8_t>((x << used) >> 58);
                used += 6;
            }
        }
        bs_set_bit_position(bs, pos + used);
        return;
    }
    BitReader r(bs);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) scalefactor[ch][0][sb] = static_cast<uint8_t>(r.get(6));
}

Layer1Decoder::Layer1Decoder(double level, bool half_rate, bool wide)
    : half_(half_rate), wide_(wide && cpu_has_avx2()) {
    build_layer1_factors(factors_, level);
    // Code 0 is no allocation: its row silences the subband.
    std::memcpy(coded_factors_, factors_, sizeof coded_factors_);
    for (int s = 0; s < 64; ++s) coded_factors_[s] = 0.0f;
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

inline void Layer1Decoder::read_direct(BitStream& bs, const SamplePlan& plan, uint16_t sample[2][3][32]) {
    const int64_t start = bs_bit_position(bs);
    uint16_t* codes = &sample[0][0][0];
    int i = 0;
    for (int c = 0; c < plan.chunks; ++c) {
        const SamplePlan::Chunk chunk = plan.chunk[c];
        const uint64_t x = bs_peek(bs, start + chunk.bit);
        for (; i < chunk.end; ++i) {
            const SamplePlan::Entry e = plan.entries[i];
            codes[e.slot] = static_cast<uint16_t>(((x << e.shift) >> 48) & e.keep);
        }
    }
    bs_set_bit_position(bs, start + plan.total_bits);
}

void Layer1Decoder::read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                                 const FrameInfo& info) {
    const int channels = info.channels == 1 ? 1 : 2;
    const int jsbound = std::clamp(info.jsbound, 0, 32);
    const SamplePlan& plan = plan_for(allocation, jsbound, channels);
    if (plan.total_bits == 0) return;
    // When the whole granule lies in the block, each code is taken straight
    // from its bit position; the positions do not depend on one another.
    if (bs_direct_ok(bs, plan.total_bits)) {
        read_direct(bs, plan, sample);
        return;
    }
    // Near the end of the block or of the data: code by code through the
    // refilling reader.
    BitReader r(bs);
    for (int sb = 0; sb < 32; ++sb) {
        int coded = sb < jsbound ? channels : 1;
        for (int ch = 0; ch < coded; ++ch) {
            int a = allocation[ch][sb] & 15;
            if (a != 0) sample[ch][0][sb] = static_cast<uint16_t>(r.get(a + 1) << (15 - a));
        }
    }
}

// Factor and offset per subband, 0 and 0 without allocation (the product is
// then +0.0); the shared region takes channel 0's code and sample with each
// channel's own scale factor. They depend only on the allocation and the
// scale factors, so the 12 granules of a frame share them.
const Layer1Decoder::FactorRows& Layer1Decoder::rows_for(const uint8_t allocation[2][32],
                                                         const uint8_t scalefactor[2][3][32], const FrameInfo& info) {
    int limit = 32;
    int jsbound = std::min(info.jsbound, 32);
    if (half_) {
        limit = 16;
        jsbound = std::min(jsbound, 16);
    }
    const int channels = info.channels == 1 ? 1 : 2;
    if (channels == 1) jsbound = limit;
    if (jsbound < 0) jsbound = 0;
    FactorRows& fr = rows_;
    const bool same = fr.valid && fr.limit == limit && fr.jsbound == jsbound && fr.channels == channels &&
                      same_bytes(fr.allocation, allocation, sizeof fr.allocation) &&
                      same_bytes(fr.scalefactor[0], scalefactor[0][0], 32) &&
                      same_bytes(fr.scalefactor[1], scalefactor[1][0], 32);
    if (!same) {
        fr.valid = true;
        fr.limit = limit;
        fr.jsbound = jsbound;
        fr.channels = channels;
        std::memcpy(fr.allocation, allocation, sizeof fr.allocation);
        std::memcpy(fr.scalefactor[0], scalefactor[0][0], 32);
        std::memcpy(fr.scalefactor[1], scalefactor[1][0], 32);
        for (int ch = 0; ch < channels; ++ch) {
            auto set = [&](int sb, int a) {
                fr.factor[ch][sb] = coded_factors_[64 * a + (scalefactor[ch][0][sb] & 63)];
                fr.offset[ch][sb] = layer1_offset[a];
            };
            const int own = std::min(jsbound, limit);
            for (int sb = 0; sb < own; ++sb) set(sb, allocation[ch][sb] & 15);
            for (int sb = own; sb < limit; ++sb) set(sb, allocation[0][sb] & 15);
        }
    }
    return fr;
}

inline void Layer1Decoder::dequantize_rows(const FactorRows& fr, const uint16_t sample[2][3][32],
                                           float fraction[2][3][32]) {
    dequantize_row(sample[0][0], fr.factor[0], fr.offset[0], fraction[0][0], fr.limit);
    if (fr.channels == 2)
        dequantize_row_shared(sample[1][0], sample[0][0], fr.jsbound, fr.factor[1], fr.offset[1], fraction[1][0],
                              fr.limit);
}

void Layer1Decoder::dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info) {
    dequantize_rows(rows_for(allocation, scalefactor, info), sample, fraction);
}

void Layer1Decoder::begin_frame(const uint8_t allocation[2][32], const FrameInfo& info) {
    const int channels = info.channels == 1 ? 1 : 2;
    frame_plan_ = &plan_for(allocation, std::clamp(info.jsbound, 0, 32), channels);
}

void Layer1Decoder::read_frame(BitStream& bs, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const FrameInfo& info, float* cols) {
    const SamplePlan& plan = *frame_plan_;
    for (int z = 0; z < plan.zeros; ++z) std::memset(cols + plan.zero[z], 0, kFrameRows * sizeof(float));
    const int width = plan.total_bits;
    if (width == 0) return;
    if (!bs_direct_ok(bs, 12 * width)) {
        // Near the end of the block or of the data: granule by granule, each
        // granule's rows then put in their columns.
        rows_for(allocation, scalefactor, info);
        const int limit = half_ ? 16 : 32;
        const int channels = info.channels == 1 ? 1 : 2;
        for (int g = 0; g < 12; ++g) {
            float f[2][3][32];
            read_granule(bs, allocation, info, f);
            for (int ch = 0; ch < channels; ++ch)
                for (int sb = 0; sb < limit; ++sb) cols[sb * kColumnStride + ch * kFrameRows + g] = f[ch][0][sb];
        }
        return;
    }
    const int64_t start = bs_bit_position(bs);
    const uint8_t* scf = &scalefactor[0][0][0];
    if (wide_)
        read_columns_wide(bs.buffer, start, width, scf, cols);
    else
        read_columns(bs.buffer, start, width, scf, cols);
    bs_set_bit_position(bs, start + int64_t{12} * width);
}

// Each chunk's view is taken for every granule (granule g starts g granule
// widths on), and each entry's codes then for all of them, dequantized into
// the entry's column: factor times (code + offset), as dequantize_row, the
// factor by allocation and scale factor.
void Layer1Decoder::read_columns(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                                 float* cols) const {
    const SamplePlan& plan = *frame_plan_;
    int i = 0;
    for (int c = 0; c < plan.chunks; ++c) {
        const SamplePlan::Chunk chunk = plan.chunk[c];
        uint64_t x[12];
        for (int g = 0; g < 12; ++g) {
            const int64_t at = start + g * width + chunk.bit;
            x[g] = bs_load64(buffer + (at >> 3)) << (at & 7);
        }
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
__attribute__((target("avx2"))) void Layer1Decoder::read_columns_wide(const uint8_t* buffer, int64_t start,
                                                                      int64_t width, const uint8_t* scf,
                                                                      float* cols) const {
    const SamplePlan& plan = *frame_plan_;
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
void Layer1Decoder::read_columns_wide(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                                      float* cols) const {
    read_columns(buffer, start, width, scf, cols);
}
#endif

void Layer1Decoder::read_granule(BitStream& bs, const uint8_t allocation[2][32], const FrameInfo& info,
                                 float fraction[2][3][32]) {
    const SamplePlan& plan = *frame_plan_;
    if (plan.total_bits != 0 && bs_direct_ok(bs, plan.total_bits)) {
        read_direct(bs, plan, sample_);
    } else {
        read_samples(bs, sample_, allocation, info);
    }
    dequantize_rows(rows_, sample_, fraction);
}

}  // namespace harlune
