// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#include "layer1.h"

#include <algorithm>
#include <cstring>

#include "common/globals.h"
#include "tables.h"
#include "decode/dequantize.h"

void layer1_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info) {
    if (info.channels == 1) {
        for (int sb = 0; sb < 32; ++sb) allocation[0][sb] = static_cast<uint8_t>(getbits(bs, 4));
        return;
    }
    int jsbound = std::min(info.jsbound, 32);
    for (int sb = 0; sb < jsbound; ++sb) {
        allocation[0][sb] = static_cast<uint8_t>(getbits(bs, 4));
        allocation[1][sb] = static_cast<uint8_t>(getbits(bs, 4));
    }
    for (int sb = jsbound; sb < 32; ++sb) {
        uint8_t a = static_cast<uint8_t>(getbits(bs, 4));
        allocation[0][sb] = a;
        allocation[1][sb] = a;
    }
}

void layer1_read_scalefactors(BitStream& bs, const uint8_t allocation[2][32], uint8_t scalefactor[2][3][32],
                              const FrameInfo& info) {
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) scalefactor[ch][0][sb] = static_cast<uint8_t>(getbits(bs, 6));
}

void layer1_read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                         const FrameInfo& info) {
    const int channels = info.channels == 1 ? 1 : 2;
    const int jsbound = std::min(info.jsbound, 32);
    // At most 32 x 2 codes of 16 bits: when they all lie in the block, each
    // code is taken straight from its bit position.
    if (bs_direct_ok(bs, 32 * 2 * 16)) {
        int64_t pos = bs_bit_position(bs);
        const int64_t start = pos;
        for (int sb = 0; sb < 32; ++sb) {
            const int coded = sb < jsbound ? channels : 1;
            for (int ch = 0; ch < coded; ++ch) {
                const int a = allocation[ch][sb] & 15;
                if (a == 0) continue;
                const uint64_t x = bs_peek(bs, pos);
                // The code of a + 1 bits, left-justified in 16 bits.
                sample[ch][0][sb] = static_cast<uint16_t>((x >> 48) & (0xFFFFu & ~(0xFFFFu >> (a + 1))));
                pos += a + 1;
            }
        }
        if (pos != start) bs_set_bit_position(bs, pos);
        return;
    }
    for (int sb = 0; sb < 32; ++sb) {
        int coded = sb < info.jsbound ? info.channels : 1;
        for (int ch = 0; ch < coded; ++ch) {
            int a = allocation[ch][sb] & 15;
            if (a != 0) sample[ch][0][sb] = static_cast<uint16_t>(getbits(bs, a + 1) << (15 - a));
        }
    }
}

namespace {

// The factors and offsets of the last dequantized granule, with what they
// were made from.
struct FactorRows {
    bool valid = false;
    int limit = 0;
    int jsbound = 0;
    int channels = 0;
    uint8_t allocation[2][32] = {};
    uint8_t scalefactor[2][32] = {};
    alignas(16) float factor[2][32] = {};
    alignas(16) int32_t offset[2][32] = {};
};
FactorRows factor_rows;

}  // namespace

void layer1_dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                       const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info) {
    if (layer1_factors_pending) {
        build_layer1_factors(layer1_factor_table);
        layer1_factors_pending = false;
        factor_rows.valid = false;
    }
    int limit = 32;
    int jsbound = std::min(info.jsbound, 32);
    if (rate_divisor == 2) {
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
    FactorRows& fr = factor_rows;
    const bool same = fr.valid && fr.limit == limit && fr.jsbound == jsbound && fr.channels == channels &&
                      std::memcmp(fr.allocation, allocation, sizeof fr.allocation) == 0 &&
                      std::memcmp(fr.scalefactor[0], scalefactor[0][0], 32) == 0 &&
                      std::memcmp(fr.scalefactor[1], scalefactor[1][0], 32) == 0;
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
                fr.factor[ch][sb] = a == 0 ? 0.0f : layer1_factor_table[64 * a + (scalefactor[ch][0][sb] & 63)];
                fr.offset[ch][sb] = layer1_offset[a];
            }
        }
    }
    const auto& factor = fr.factor;
    const auto& offset = fr.offset;
    dequantize_row(sample[0][0], factor[0], offset[0], fraction[0][0], limit);
    if (channels == 2) {
        alignas(16) uint16_t codes[32];
        std::memcpy(codes, sample[1][0], sizeof codes);
        std::memcpy(codes + jsbound, sample[0][0] + jsbound, sizeof(uint16_t) * (32 - jsbound));
        dequantize_row(codes, factor[1], offset[1], fraction[1][0], limit);
    }
}
