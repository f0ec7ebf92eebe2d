// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#include "layer1.h"

#include <algorithm>

#include "common/globals.h"
#include "tables.h"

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
    for (int sb = 0; sb < 32; ++sb) {
        int coded = sb < info.jsbound ? info.channels : 1;
        for (int ch = 0; ch < coded; ++ch) {
            int a = allocation[ch][sb] & 15;
            if (a != 0) sample[ch][0][sb] = static_cast<uint16_t>(getbits(bs, a + 1) << (15 - a));
        }
    }
}

namespace {

inline float dequantize(int a, int scalefactor, uint16_t code) {
    float f = layer1_factor_table[64 * a + (scalefactor & 63)];
    // v + o has at most 17 significant bits: the product is exact in double
    // and is rounded once to single precision.
    return static_cast<float>(static_cast<double>(f) * (static_cast<int32_t>(code) + layer1_offset[a]));
}

}  // namespace

void layer1_dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                       const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info) {
    if (layer1_factors_pending) {
        build_layer1_factors(layer1_factor_table);
        layer1_factors_pending = false;
    }
    int limit = 32;
    int jsbound = std::min(info.jsbound, 32);
    if (rate_divisor == 2) {
        limit = 16;
        jsbound = std::min(jsbound, 16);
    }
    int channels = info.channels == 1 ? 1 : 2;
    if (channels == 1) jsbound = limit;
    for (int sb = 0; sb < jsbound; ++sb) {
        for (int ch = 0; ch < channels; ++ch) {
            int a = allocation[ch][sb] & 15;
            fraction[ch][0][sb] = a == 0 ? 0.0f : dequantize(a, scalefactor[ch][0][sb], sample[ch][0][sb]);
        }
    }
    // Shared region: channel 0's code with each channel's own scale factor.
    for (int sb = jsbound; sb < limit; ++sb) {
        int a = allocation[0][sb] & 15;
        if (a == 0) {
            fraction[0][0][sb] = 0.0f;
            fraction[1][0][sb] = 0.0f;
        } else {
            fraction[0][0][sb] = dequantize(a, scalefactor[0][0][sb], sample[0][0][sb]);
            fraction[1][0][sb] = dequantize(a, scalefactor[1][0][sb], sample[0][0][sb]);
        }
    }
}
