// Layer I: bit allocation, scale factors and sample codes of a frame, and
// their dequantization into subband samples.
#pragma once

#include "common/instruction_set.h"
#include "decode/frame.h"
#include "stream/bit_reader.h"

namespace harlune {

void layer1_read_allocation(BitReader& r, uint8_t allocation[2][32], const FrameInfo& info);
void layer1_read_scalefactors(BitReader& r, const uint8_t allocation[2][32], uint8_t scalefactor[2][3][32],
                              const FrameInfo& info);

// The sample reading and dequantization of one stream: its factor rows for
// its level, and the plan of what a granule reads, made from the frame's
// allocation (the same for its 12 granules). At half rate only subbands 0..15
// are stored and dequantized.
class Layer1Decoder {
public:
    // On AVX2 and wider (which the processor must have) the frame's codes
    // are read with AVX2: the same values as without.
    Layer1Decoder(double level, bool half_rate, InstructionSet set = InstructionSet::scalar);

    // A frame's subband samples as read_frame writes them: per subband the
    // 12 granules of channel 0, then those of channel 1.
    static constexpr int kFrameRows = 12;
    static constexpr int kColumnStride = 2 * kFrameRows;

    // begin_frame takes the frame's allocation; read_frame then reads the
    // codes of its 12 granules from bit `start` of the span on and writes
    // their subband samples, factor (by allocation and scale factor) times
    // code plus offset, as columns: the sample of subband k, granule j,
    // channel c at cols[k * kColumnStride + c * kFrameRows + j], for the
    // subbands that are stored (0..15 at half rate) and the stream's
    // channels; an unallocated subband's are 0. In the shared region above
    // the joint-stereo bound channel 1 takes channel 0's code with its own
    // scale factor.
    void begin_frame(const uint8_t allocation[2][32], const FrameInfo& info);
    void read_frame(const FrameSpan& span, int64_t start, const uint8_t scalefactor[2][3][32], float* cols) const;
    // Where the code that bit `data_bits` of the span cuts begins, for the
    // frame's codes read from `start` on; -1 when it cuts none that is
    // stored (it lies between two codes, or past them all).
    int64_t field_cut_at(int64_t start, int64_t data_bits) const;
    // The bits one granule of the frame takes.
    int granule_bits() const { return plan_.total_bits; }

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
    const SamplePlan& plan_for(const uint8_t allocation[2][32], int jsbound, int channels);
    // read_frame's two readers: 12 granules of `width` bits each from
    // `start` on.
    void read_columns(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf, float* cols) const;
    void read_columns_avx2(const uint8_t* buffer, int64_t start, int64_t width, const uint8_t* scf,
                           float* cols) const;

    bool half_;
    bool avx2_;  // the codes read with AVX2
    SamplePlan plan_;
    // 16 rows (allocation code) of 64 factors (scale factor index).
    float factors_[16 * 64];
};

}  // namespace harlune
