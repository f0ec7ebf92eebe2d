// Layer II: bit allocation, scale factor selection, scale factors and sample
// codes of a frame, and the dequantization of one granule (three rows).
#include "layer2.h"

#include <algorithm>

#include "common/globals.h"
#include "tables.h"

namespace {

const AllocTable& frame_table(const FrameInfo& info) {
    return info.alloc_table != nullptr ? *info.alloc_table : alloc_tables[info.alloc_table_index & 3];
}

int frame_sblimit(const FrameInfo& info) { return std::clamp(info.sblimit, 0, 32); }
int frame_jsbound(const FrameInfo& info) { return std::clamp(info.jsbound, 0, 32); }

}  // namespace

void layer2_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info) {
    const AllocTable& table = frame_table(info);
    int sblimit = frame_sblimit(info);
    if (info.channels == 1) {
        for (int sb = 0; sb < sblimit; ++sb) allocation[0][sb] = static_cast<uint8_t>(getbits(bs, table.row[sb][0]));
        return;
    }
    // A joint-stereo bound above the limit reaches rows of width 0: they read
    // nothing and store 0 in both channels.
    int jsbound = frame_jsbound(info);
    for (int sb = 0; sb < jsbound; ++sb) {
        int nbal = table.row[sb][0];
        allocation[0][sb] = static_cast<uint8_t>(getbits(bs, nbal));
        allocation[1][sb] = static_cast<uint8_t>(getbits(bs, nbal));
    }
    for (int sb = jsbound; sb < sblimit; ++sb) {
        uint8_t a = static_cast<uint8_t>(getbits(bs, table.row[sb][0]));
        allocation[0][sb] = a;
        allocation[1][sb] = a;
    }
}

void layer2_read_scalefactors(BitStream& bs, uint8_t scfsi[2][32], const uint8_t allocation[2][32],
                              uint8_t scalefactor[2][3][32], const FrameInfo& info) {
    int sblimit = frame_sblimit(info);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) scfsi[ch][sb] = static_cast<uint8_t>(getbits(bs, 2));
    for (int sb = 0; sb < sblimit; ++sb) {
        for (int ch = 0; ch < info.channels; ++ch) {
            if (allocation[ch][sb] == 0) continue;
            uint8_t* part0 = &scalefactor[ch][0][sb];
            uint8_t* part1 = &scalefactor[ch][1][sb];
            uint8_t* part2 = &scalefactor[ch][2][sb];
            uint8_t x = static_cast<uint8_t>(getbits(bs, 6));
            switch (scfsi[ch][sb] & 3) {
                case 0:
                    *part0 = x;
                    *part1 = static_cast<uint8_t>(getbits(bs, 6));
                    *part2 = static_cast<uint8_t>(getbits(bs, 6));
                    break;
                case 1:
                    *part0 = *part1 = x;
                    *part2 = static_cast<uint8_t>(getbits(bs, 6));
                    break;
                case 2:
                    *part0 = *part1 = *part2 = x;
                    break;
                default:
                    *part0 = x;
                    *part1 = *part2 = static_cast<uint8_t>(getbits(bs, 6));
                    break;
            }
        }
    }
}

void layer2_read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                         const FrameInfo& info) {
    if (grouping_pending) {
        build_grouping_tables();
        grouping_pending = false;
    }
    const AllocTable& table = frame_table(info);
    int sblimit = frame_sblimit(info);
    for (int sb = 0; sb < sblimit; ++sb) {
        int coded = sb < info.jsbound ? info.channels : 1;
        for (int ch = 0; ch < coded; ++ch) {
            int a = allocation[ch][sb] & 15;
            if (a == 0) continue;
            int cls = table.row[sb][a];
            unsigned code;
            switch (cls) {
                case 0:
                    break;  // no class for this code: nothing is coded
                case 1:
                    code = getbits(bs, 5);
                    for (int row = 0; row < 3; ++row) sample[ch][row][sb] = group3[row][code];
                    break;
                case 2:
                    code = getbits(bs, 7);
                    for (int row = 0; row < 3; ++row) sample[ch][row][sb] = group5[row][code];
                    break;
                case 4:
                    code = getbits(bs, 10);
                    for (int row = 0; row < 3; ++row) sample[ch][row][sb] = group9[row][code];
                    break;
                default: {
                    int w = class_bits[cls];
                    for (int row = 0; row < 3; ++row)
                        sample[ch][row][sb] = static_cast<uint16_t>(getbits(bs, w) << (16 - w));
                    break;
                }
            }
        }
    }
}

namespace {

// Class selected by allocation code a in row sb; 0 for no allocation.
inline int code_class(const AllocTable& table, int sb, int a) { return a == 0 ? 0 : table.row[sb][a & 15]; }

// The three rows of channel ch in subband sb, from the codes of channel
// code_ch, with the factor of scale factor index s.
inline void dequantize_rows(int cls, int s, const uint16_t sample[2][3][32], int code_ch, int sb,
                            float fraction[2][3][32], int ch) {
    if (cls == 0) {
        for (int row = 0; row < 3; ++row) fraction[ch][row][sb] = 0.0f;
        return;
    }
    // v + o has at most 17 significant bits: the product is exact in double
    // and is rounded once to single precision.
    double f = layer2_factor_table[64 * (cls - 1) + (s & 63)];
    int32_t o = layer2_offset[cls];
    for (int row = 0; row < 3; ++row)
        fraction[ch][row][sb] = static_cast<float>(f * (static_cast<int32_t>(sample[code_ch][row][sb]) + o));
}

}  // namespace

void layer2_dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                       const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info,
                       int part) {
    if (layer2_factors_pending) {
        build_layer2_factors(layer2_factor_table);
        layer2_factors_pending = false;
    }
    const AllocTable& table = frame_table(info);
    part = std::clamp(part, 0, 2);
    int limit = 32;
    int sblimit = frame_sblimit(info);
    int jsbound = frame_jsbound(info);
    if (rate_divisor == 2) {
        limit = 16;
        sblimit = std::min(sblimit, 16);
        jsbound = std::min(jsbound, 16);
    }
    int channels = info.channels == 1 ? 1 : 2;
    // Above the limit no subband is coded; a bound past the limit changes nothing.
    if (channels == 1 || jsbound > sblimit) jsbound = sblimit;
    for (int sb = 0; sb < jsbound; ++sb) {
        for (int ch = 0; ch < channels; ++ch) {
            int cls = code_class(table, sb, allocation[ch][sb]);
            dequantize_rows(cls, scalefactor[ch][part][sb], sample, ch, sb, fraction, ch);
        }
    }
    // Shared region: one code triple, each channel with its own scale factor.
    for (int sb = jsbound; sb < sblimit; ++sb) {
        int cls = code_class(table, sb, allocation[0][sb]);
        dequantize_rows(cls, scalefactor[0][part][sb], sample, 0, sb, fraction, 0);
        dequantize_rows(cls, scalefactor[1][part][sb], sample, 0, sb, fraction, 1);
    }
    for (int sb = sblimit; sb < limit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            for (int row = 0; row < 3; ++row) fraction[ch][row][sb] = 0.0f;
}
