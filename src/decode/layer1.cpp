// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#include "decode/layer1.h"

#include <algorithm>
#include <cstring>

#include "decode/dequantize.h"
#include "decode/tables.h"

namespace harlune {

void layer1_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info) {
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
    BitReader r(bs);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) scalefactor[ch][0][sb] = static_cast<uint8_t>(r.get(6));
}

Layer1Decoder::Layer1Decoder(double level, bool half_rate) : half_(half_rate) {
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
    int bit = 0;
    for (int sb = 0; sb < 32; ++sb) {
        const int coded = sb < jsbound ? channels : 1;
        for (int ch = 0; ch < coded; ++ch) {
            const int a = allocation[ch][sb] & 15;
            if (a == 0) continue;
            if (!half || sb < 16) {
                if (p.chunks == 0 || bit + a + 1 - p.chunk[p.chunks - 1].bit > 57) {
                    p.chunk[p.chunks++] = {static_cast<uint16_t>(bit), 0};
                }
                SamplePlan::Chunk& c = p.chunk[p.chunks - 1];
                SamplePlan::Entry& e = p.entries[p.count++];
                e.shift = static_cast<uint8_t>(bit - c.bit);
                e.keep = static_cast<uint16_t>(0xFFFFu & ~(0xFFFFu >> (a + 1)));
                e.slot = static_cast<uint16_t>(ch * 96 + sb);
                c.end = static_cast<uint8_t>(p.count);
            }
            bit += a + 1;
        }
    }
    p.total_bits = bit;
    return p;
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

void Layer1Decoder::dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info) {
    int limit = 32;
    int jsbound = std::min(info.jsbound, 32);
    if (half_) {
        limit = 16;
        jsbound = std::min(jsbound, 16);
    }
    const int channels = info.channels == 1 ? 1 : 2;
    if (channels == 1) jsbound = limit;
    if (jsbound < 0) jsbound = 0;
    // Factor and offset per subband, 0 and 0 without allocation (the product
    // is then +0.0); the shared region takes channel 0's code and sample with
    // each channel's own scale factor. They depend only on the allocation and
    // the scale factors, so the 12 granules of a frame share them.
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
            for (int sb = 0; sb < limit; ++sb) {
                const int a = allocation[sb < jsbound ? ch : 0][sb] & 15;
                fr.factor[ch][sb] = a == 0 ? 0.0f : factors_[64 * a + (scalefactor[ch][0][sb] & 63)];
                fr.offset[ch][sb] = layer1_offset[a];
            }
        }
    }
    const auto& factor = fr.factor;
    const auto& offset = fr.offset;
    dequantize_row(sample[0][0], factor[0], offset[0], fraction[0][0], limit);
    if (channels == 2) dequantize_row_shared(sample[1][0], sample[0][0], jsbound, factor[1], offset[1], fraction[1][0], limit);
}

}  // namespace harlune
