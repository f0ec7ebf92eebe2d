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
    // `wide`: read the frame's codes with AVX2 where the processor has it
    // (the same values as without).
    Layer1Decoder(double level, bool half_rate, bool wide = false);

    // A frame's subband samples as read_frame writes them: per subband the
    // 12 granules of channel 0, then those of channel 1.
    static constexpr int kFrameRows = 12;
    static constexpr int kColumnStride = 2 * kFrameRows;

    void read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                      const FrameInfo& info);
    void dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info);

    // The same reading and dequantization as the decoder runs it: begin_frame
    // takes the frame's allocation once, and read_frame then reads the codes
    // of its 12 granules and writes their subband samples, the values
    // read_samples and dequantize give, to the bit, as columns: the sample of
    // subband k, granule j, channel c at cols[k * kColumnStride + c *
    // kFrameRows + j], for the subbands that are stored (0..15 at half rate)
    // and the stream's channels; an unallocated subband's are 0.
    void begin_frame(const uint8_t allocation[2][32], const FrameInfo& info);
    void read_frame(BitStream& bs, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const FrameInfo& info, float* cols);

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
    // For the frame as columns, each entry also has its column, the start of
    // its allocation's row of factors and its offset; the entries from
    // `shared` on (the subbands above the joint-stereo bound, which come last
    // in the stream) write channel 1's column too, with channel 1's scale
    // factor. `zero` lists the columns of stored subbands that no entry
    // writes.
    struct SamplePlan {
        struct Entry {
            uint8_t shift;   // position in the chunk's view
            uint16_t slot;   // index into sample and scale factors, [ch][0][sb]
            uint16_t row;    // 64 times the allocation code
            uint32_t keep;   // mask of the code's bits
            int32_t offset;  // the allocation's offset
            uint32_t col;    // the column, into read_frame's cols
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
        int shared = 0;
        int zeros = 0;
        Entry entries[64];
        Chunk chunk[64];
        uint16_t zero[64];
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
    // One granule's codes, dequantized with the factor rows made last (for
    // the frame's granules that do not lie in the block).
    void read_granule(BitStream& bs, const uint8_t allocation[2][32], const FrameInfo& info,
                      float fraction[2][3][32]);
    // read_frame's two readers, for 12 granules that lie in the block from
    // `start` on, each `width` bits.
    void read_columns(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf, float* cols) const;
    void read_columns_wide(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                           float* cols) const;

    bool half_;
    bool wide_;
    SamplePlan plan_;
    const SamplePlan* frame_plan_ = &plan_;
    // The codes of the granule being read.
    uint16_t sample_[2][3][32] = {};
    FactorRows rows_;
    float factors_[16 * 64];
    // The same rows with row 0 (no allocation) all 0.
    float coded_factors_[16 * 64];
};

}  // namespace harlune
