// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#pragma once

#include "common/types.h"
#include "stream/bitstream.h"

namespace harlune {

void layer1_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info);
void layer1_read_scalefactors(BitStream& bs, const uint8_t allocation[2][32], uint8_t scalefactor[2][3][32],
                              const FrameInfo& info);

// The sample reading and dequantization of one stream: its factor rows for
// its level, and what it keeps from granule to granule (the allocation is the
// same for the 12 granules of a frame). At half rate only subbands 0..15 are
// stored and dequantized.
class Layer1Decoder {
public:
    Layer1Decoder(double level, bool half_rate);

    void read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                      const FrameInfo& info);
    void dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info);

    // The same reading and dequantization as the decoder runs it: begin_frame
    // takes the frame's allocation and scale factors once, and read_granule
    // then reads a granule's codes and writes its subband samples. The
    // result is the one read_samples and dequantize give, to the bit.
    void begin_frame(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32], const FrameInfo& info);
    void read_granule(BitStream& bs, const uint8_t allocation[2][32], const FrameInfo& info,
                      float fraction[2][3][32]);
    // The 12 granules of the frame at once, into fraction[0..11]: the same
    // as read_granule on each in turn.
    void read_frame(BitStream& bs, const uint8_t allocation[2][32], const FrameInfo& info,
                    float fraction[12][2][3][32]);

    // 16 rows (allocation code) of 64 factors (scale factor index).
    const float* factor_table() const { return factors_; }

private:
    // What one granule reads: the coded (channel, subband) slots in stream
    // order, each with its bit position from the start of the granule and the
    // mask that keeps its a + 1 bits left-justified in 16. Rebuilt only when
    // the allocation or the bounds differ from those it was made for. At half
    // rate the slots of subbands 16..31 are left out: their codes are passed
    // over (the granule's total width still counts them) and never stored.
    // Codes that lie close together are taken from one 57-bit view of the
    // stream: a chunk starts at the position of its first code and holds the
    // following codes as long as each ends within the view.
    struct SamplePlan {
        struct Entry {
            uint8_t shift;  // position in the chunk's view
            uint16_t keep;  // mask of the code's bits
            uint16_t slot;  // index into sample, [ch][0][sb]
        };
        struct Chunk {
            uint16_t bit;  // position in the granule
            uint8_t end;   // one past its last entry
        };
        bool valid = false;
        int jsbound = 0;
        int channels = 0;
        uint8_t allocation[2][32] = {};
        int count = 0;
        int chunks = 0;
        int total_bits = 0;  // bits a granule takes
        Entry entries[64];
        Chunk chunk[64];
    };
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

    const SamplePlan& plan_for(const uint8_t allocation[2][32], int jsbound, int channels);
    // The granule's codes straight from their bit positions, all of which
    // lie in the block.
    static void read_direct(BitStream& bs, const SamplePlan& plan, uint16_t sample[2][3][32]);
    const FactorRows& rows_for(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const FrameInfo& info);
    static void dequantize_rows(const FactorRows& fr, const uint16_t sample[2][3][32], float fraction[2][3][32]);

    bool half_;
    SamplePlan plan_;
    const SamplePlan* frame_plan_ = &plan_;
    // The codes of the granule being read, and of the frame's granules read
    // at once.
    uint16_t sample_[2][3][32] = {};
    uint16_t frame_samples_[12][2][3][32] = {};
    FactorRows rows_;
    float factors_[16 * 64];
    // The same rows with row 0 (no allocation) all 0.
    float coded_factors_[16 * 64];
};

}  // namespace harlune
