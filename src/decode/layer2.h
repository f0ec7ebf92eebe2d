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
    // The vector reading of 4 granules at a time that may be used where the
    // processor has it (every one gives the same values).
    enum class Wide : uint8_t { none, avx2, avx512 };
    Layer2Decoder(double level, bool half_rate, Wide wide = Wide::none);

    void read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                      const FrameInfo& info);
    // Granule of scale factor part `part` (0..2).
    void dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info, int part);

    // The same reading and dequantization in one pass, as the decoder runs
    // it: begin_frame takes the frame's allocation, and read_part then reads
    // the 4 granules of scale factor part `part` (0..2), their samples made
    // straight from their codes, 0 where nothing is coded. The result is the
    // one read_samples and dequantize give, to the bit, laid out by subband:
    // sample (granule g of the part, row r) of channel ch and subband sb goes
    // to cols[sb * kColumnStride + kFrameRows * ch + 12 * part + 3 * g + r],
    // the 36 rows of a frame of channel 0, then those of channel 1. Only the
    // channels of the frame and the subbands kept (16 at half rate) are
    // written.
    static constexpr int kFrameRows = 36;
    static constexpr int kColumnStride = 80;
    void begin_frame(const uint8_t allocation[2][32], const FrameInfo& info);
    void read_part(BitStream& bs, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                   const FrameInfo& info, int part, float* cols);
    // The three parts in turn, the same as read_part on each.
    void read_frame(BitStream& bs, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                    const FrameInfo& info, float* cols);

    // 17 rows (class 1..17) of 64 factors (scale factor index).
    const float* factor_table() const { return class_factors_ + 64; }

private:
    // What a cached plan was made for: the frame's table, bounds, channel
    // count and allocation.
    struct AllocationKey {
        bool valid = false;
        const AllocTable* table = nullptr;
        int sblimit = 0;
        int jsbound = 0;
        int channels = 0;
        uint8_t allocation[2][32] = {};
        // True when the key holds these already; else it takes them.
        bool holds_else_take(const AllocTable& t, const uint8_t a[2][32], int sb_limit, int js_bound, int ch);
    };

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
        AllocationKey key;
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
        AllocationKey key;
        int limit = 0;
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

    // What begin_frame makes of an allocation for read_part: the coded
    // slots in four lists, by kind of codeword (three plain codes, or one
    // grouped codeword) and by whether the slot is a channel's own or shared
    // by both channels (above the joint-stereo bound: channel 0's codes, each
    // channel's own scale factor). Each entry knows its bit position in the
    // granule, where its column starts and its place in the scale factors of
    // a part ([ch][0][sb]), its class row and offset. Rebuilt only when
    // the allocation, the table or the bounds change.
    struct FusedPlan {
        // `none` collects what is not read into samples: the entries of
        // slots without a class, and at half rate those of subbands 16..31.
        enum Kind { plain, grouped, plain_shared, grouped_shared, kinds, none = kinds };
        struct Entry {
            uint16_t bit;
            uint16_t slot;   // [ch][0][sb] of the scale factors
            uint16_t col;    // where its column starts (see read_part)
            uint16_t row;    // 64 times the class
            uint16_t width;  // plain: bits of one code; grouped: bits of the codeword
            uint16_t base;   // grouped: first entry of its class in the value table
            int32_t offset;  // plain: what centres a left-justified code on zero
        };
        AllocationKey key;
        int max_bits = 0;
        int count[kinds + 1] = {};
        // Each kind's list (none's too), 64 places each, one after the other.
        Entry entries[(kinds + 1) * 64];
        const Entry* entry(int kind) const { return entries + 64 * kind; }
        // The columns (where they start) of the frame's channels and kept
        // subbands that no entry writes: they are set to 0.
        int zero_count = 0;
        uint16_t zero[64] = {};
    };

    bool zero_unwritten(float* cols, int count) const;
    // N granules (1 or 4), all of which lie in the block, into the columns
    // from the place of their first row on.
    template <int N>
    void read_columns(BitStream& bs, const uint8_t* scf, float* cols) const;
    // read_columns<4> on AVX2, and on AVX-512 for Parts parts (1, or all 3
    // of the frame: `scf` then the scale factors of part 0, the other
    // parts' 32 and 64 on, and `cols` the place of the frame's first row).
    void read_columns_wide(BitStream& bs, const uint8_t* scf, float* cols) const;
    template <int Parts>
    void read_columns_x512(BitStream& bs, const uint8_t* scf, float* cols) const;
    const SamplePlan& plan_for(const AllocTable& table, const uint8_t allocation[2][32], int sblimit, int jsbound,
                               int channels);
    const ClassRows& class_rows_for(const AllocTable& table, const uint8_t allocation[2][32], int limit,
                                    int sblimit, int jsbound, int channels);

    // What a plan entry takes from its class (0: nothing coded): the bits it
    // reads, where its kind (plain, grouped or none; below and above the
    // joint-stereo bound) keeps its count and list, and the entry's fields.
    // The plan keeps each kind's count in 12 bits of one word: `shift`
    // finds it there, `list` is where the kind's list starts among all
    // entries (64 times the kind).
    struct ClassEntry {
        uint16_t consumed;    // bits of the granule it takes
        uint8_t shift;
        uint8_t shared_shift;  // the same above the joint-stereo bound
        uint16_t list;
        uint16_t shared_list;
        uint16_t writes;      // 1 when the kind writes samples (not none)
        FusedPlan::Entry entry;
    };

    bool half_;
    Wide wide_;
    const GroupingTables* groups_;
    ClassEntry class_entry_[18];
    // The class of each allocation code of each table and subband, 0 for
    // code 0 (where the table holds nbal).
    uint8_t class_of_[5][32][16];
    FusedPlan fused_;
    // Codes and samples of a granule read near the end of the block, for
    // the reading field by field.
    uint16_t sample_[2][3][32] = {};
    float fraction_[2][3][32] = {};
    SamplePlan plan_;
    ClassRows class_rows_;
    FactorRows factor_rows_;
    // The factor rows behind a row of zeros: row c serves class c, so a
    // subband without allocation needs no test.
    float class_factors_[18 * 64];
};

}  // namespace harlune
