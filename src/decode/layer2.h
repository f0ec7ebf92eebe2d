// Layer II: bit allocation, scale factor selection, scale factors and sample
// codes of a frame, and the dequantization of one granule (three rows).
#pragma once

#include "common/types.h"
#include "decode/tables.h"
#include "stream/bitstream.h"

namespace harlune {

// The frame's bit allocation table.
const AllocTable& layer2_table(const FrameInfo& info);

void layer2_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info);
void layer2_read_scalefactors(BitStream& bs, uint8_t scfsi[2][32], const uint8_t allocation[2][32],
                              uint8_t scalefactor[2][3][32], const FrameInfo& info);
// The frame's CRC over its header, allocation and scale factor selection.
uint16_t layer2_frame_crc(const FrameInfo& info, const uint8_t allocation[2][32], const uint8_t scfsi[2][32]);

// The sample reading and dequantization of one stream: its factor rows for
// its level, and what it keeps from granule to granule (the allocation is the
// same for the 12 granules of a frame, the scale factors for the 4 granules
// of a part). At half rate only subbands 0..15 are stored and dequantized.
class Layer2Decoder {
public:
    Layer2Decoder(double level, bool half_rate);

    void read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                      const FrameInfo& info);
    // Granule of scale factor part `part` (0..2).
    void dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info, int part);

    // 17 rows (class 1..17) of 64 factors (scale factor index).
    const float* factor_table() const { return class_factors_ + 64; }

private:
    // What one granule reads: the coded (channel, subband) slots in stream
    // order with their kind of codeword, rebuilt only when the allocation,
    // the table or the bounds differ from those it was made for. Each entry
    // knows its bit position from the start of the granule, so the fields
    // are taken independently of one another. At half rate the slots of
    // subbands 16..31 are left out: their codewords are passed over (the
    // granule's total width still counts them) and never stored.
    struct SamplePlan {
        // Three codes of `bits` bits each, left-justified in 16 bits.
        struct Plain {
            uint16_t bit;   // position in the granule
            uint16_t slot;  // index into sample, [ch][0][sb]
            uint8_t bits;
        };
        // One codeword of `bits` bits, split by the packed grouping table
        // from entry `base` on.
        struct Grouped {
            uint16_t bit;
            uint16_t slot;
            uint16_t base;
            uint8_t bits;
        };
        bool valid = false;
        const AllocTable* table = nullptr;
        int sblimit = 0;
        int jsbound = 0;
        int channels = 0;
        uint8_t allocation[2][32] = {};
        int plain_count = 0;
        int grouped_count = 0;
        int max_bits = 0;  // bits a granule takes
        Plain plain[64];
        Grouped grouped[64];
    };
    // What the dequantization takes from the allocation: for every channel
    // and subband the row of class_factors_ (64 times the class, 0 where
    // nothing is allocated and above the limit) and the offset.
    struct ClassRows {
        bool valid = false;
        const AllocTable* table = nullptr;
        int limit = 0;
        int sblimit = 0;
        int jsbound = 0;
        int channels = 0;
        uint8_t allocation[2][32] = {};
        uint16_t row[2][32] = {};
        alignas(16) int32_t offset[2][32] = {};
    };
    // The factors of the last dequantized granule, made from the class rows
    // and the part's scale factors.
    struct FactorRows {
        bool valid = false;
        uint8_t scalefactor[2][32] = {};
        alignas(16) float factor[2][32] = {};
    };

    const SamplePlan& plan_for(const AllocTable& table, const uint8_t allocation[2][32], int sblimit, int jsbound,
                               int channels);
    const ClassRows& class_rows_for(const AllocTable& table, const uint8_t allocation[2][32], int limit,
                                    int sblimit, int jsbound, int channels);

    bool half_;
    SamplePlan plan_;
    ClassRows class_rows_;
    FactorRows factor_rows_;
    // The factor rows behind a row of zeros: row c serves class c, so a
    // subband without allocation needs no test.
    float class_factors_[18 * 64];
};

}  // namespace harlune
