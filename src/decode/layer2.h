// Layer II: bit allocation, scale factor selection, scale factors and sample
// codes of a frame, and the dequantization of one granule (three rows).
#pragma once

#include "common/instruction_set.h"
#include "decode/frame.h"
#include "decode/tables.h"
#include "stream/bit_reader.h"

namespace harlune {

// The frame's bit allocation table.
const AllocTable& layer2_table(const FrameInfo& info);

void layer2_read_allocation(BitReader& r, uint8_t allocation[2][32], const FrameInfo& info);
void layer2_read_scalefactors(BitReader& r, uint8_t scfsi[2][32], const uint8_t allocation[2][32],
                              uint8_t scalefactor[2][3][32], const FrameInfo& info);
// The frame's CRC over its header, allocation and scale factor selection.
uint16_t layer2_frame_crc(const FrameInfo& info, const uint8_t allocation[2][32], const uint8_t scfsi[2][32]);

// The sample reading and dequantization of one stream: its factor rows for
// its level, and the plan of what a granule reads, made from the frame's
// allocation (the same for its 12 granules). At half rate only subbands 0..15
// are stored and dequantized.
class Layer2Decoder {
public:
    // The samples are read by the reader of the instruction set (which the
    // processor must have): 4 granules at a time in 128-bit vectors (SSE2
    // where the compiler has it, else scalar), on AVX2 in 256-bit vectors,
    // on AVX-512 each entry's codes in all 12 granules at once. Every one
    // gives the same values.
    Layer2Decoder(double level, bool half_rate, InstructionSet set = InstructionSet::scalar);

    // begin_frame takes the frame's allocation; read_frame then reads the 12
    // granules' codes from bit `start` of the span on, their samples made
    // straight from their codes (factor by class and scale factor times code
    // plus offset), 0 where nothing is coded, laid out by subband: sample
    // (granule g, row r) of channel ch and subband sb goes to
    // cols[sb * kColumnStride + kFrameRows * ch + 3 * g + r], the 36 rows of
    // a frame of channel 0, then those of channel 1; granule g takes the
    // scale factors of part g / 4. Only the channels of the frame and the
    // subbands kept (16 at half rate) are written. In the shared region
    // above the joint-stereo bound channel 1 takes channel 0's codes with
    // its own scale factors.
    static constexpr int kFrameRows = 36;
    static constexpr int kColumnStride = 80;
    void begin_frame(const uint8_t allocation[2][32], const FrameInfo& info);
    void read_frame(const FrameSpan& span, int64_t start, const uint8_t scalefactor[2][3][32], float* cols) const;
    // Where the code (or grouped codeword) that bit `data_bits` of the span
    // cuts begins, for the frame's codes read from `start` on; -1 when it
    // cuts none that is stored.
    int64_t field_cut_at(int64_t start, int64_t data_bits) const;
    // The bits one granule of the frame takes.
    int granule_bits() const { return fused_.max_bits; }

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
        // Takes these as the key; true when they differ from what it held
        // (the plan is then made anew).
        bool update(const AllocTable& t, const uint8_t a[2][32], int sb_limit, int js_bound, int ch);
    };

    // What begin_frame makes of an allocation for read_frame: the coded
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
            uint16_t col;    // where its column starts (see read_frame)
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
    // N granules from bit `start` of `buffer` on, into the columns from the
    // place of their first row on.
    template <int N>
    void read_columns(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const;
    // read_columns<4> on AVX2, and on AVX-512 for Parts parts (1, or all 3
    // of the frame: `scf` then the scale factors of part 0, the other
    // parts' 32 and 64 on, and `cols` the place of the frame's first row).
    void read_columns_avx2(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const;
    template <int Parts>
    void read_columns_avx512(const uint8_t* buffer, int64_t start, const uint8_t* scf, float* cols) const;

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
    InstructionSet set_;
    const GroupingTables* groups_;
    ClassEntry class_entry_[18];
    // The class of each allocation code of each table and subband, 0 for
    // code 0 (where the table holds nbal).
    uint8_t class_of_[5][32][16];
    FusedPlan fused_;
    // The factor rows behind a row of zeros: row c serves class c, so a
    // subband without allocation needs no test.
    float class_factors_[18 * 64];
};

}  // namespace harlune
