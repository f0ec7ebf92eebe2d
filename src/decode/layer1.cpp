// Layer I: bit allocation, scale factors and sample codes of a frame, and the
// dequantization of one granule into subband samples.
#include "layer1.h"

#include <algorithm>
#include <cstring>

#include "common/globals.h"
#include "tables.h"
#include "decode/dequantize.h"

void layer1_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info) {
    // The fields are read through a local copy of the reader's word.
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
    // The fields are read through a local copy of the reader's word.
    BitReader r(bs);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) scalefactor[ch][0][sb] = static_cast<uint8_t>(r.get(6));
}

namespace {

// What one granule of a frame reads: the coded (channel, subband) slots in
// stream order, each with its bit position from the start of the granule and
// the mask that keeps its a + 1 bits left-justified in 16. The allocation is
// the same for the 12 granules of a frame, so the list is kept and rebuilt
// only when the allocation or the bounds differ from those it was made for.
// At half rate the slots of subbands 16..31 are left out of the list: their
// codes are passed over (the granule's total width still counts them) and
// never stored, since the half-rate dequantization does not read them.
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
    bool half = false;
    int jsbound = 0;
    int channels = 0;
    uint8_t allocation[2][32] = {};
    int count = 0;
    int chunks = 0;
    int total_bits = 0;  // bits a granule takes
    Entry entries[64];
    Chunk chunk[64];
};
SamplePlan sample_plan;

const SamplePlan& plan_for(const uint8_t allocation[2][32], int jsbound, int channels, bool half) {
    SamplePlan& p = sample_plan;
    if (p.valid && p.half == half && p.jsbound == jsbound && p.channels == channels &&
        std::memcmp(p.allocation, allocation, sizeof p.allocation) == 0)
        return p;
    p.valid = true;
    p.half = half;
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

}  // namespace

void layer1_read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                         const FrameInfo& info) {
    const int channels = info.channels == 1 ? 1 : 2;
    const int jsbound = std::clamp(info.jsbound, 0, 32);
    const SamplePlan& plan = plan_for(allocation, jsbound, channels, rate_divisor == 2);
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
                fr.factor[ch][sb] = a == 0 ? 0.0f : layer1_factor_table[64 * a + (scalefactor[ch][0][sb] & 63)];
                fr.offset[ch][sb] = layer1_offset[a];
            }
        }
    }
    const auto& factor = fr.factor;
    const auto& offset = fr.offset;
    dequantize_row(sample[0][0], factor[0], offset[0], fraction[0][0], limit);
    if (channels == 2) dequantize_row_shared(sample[1][0], sample[0][0], jsbound, factor[1], offset[1], fraction[1][0], limit);
}
