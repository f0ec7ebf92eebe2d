#include "reference_decoder.h"

#include <algorithm>
#include <cfenv>

#include "decode/layer2.h"
#include "decode/tables.h"
#include "decode/frame_crc.h"
#include "stream/header.h"
#include "decode/frame.h"
#include "synth/synth.h"

using namespace harlune;

namespace reference {

uint32_t Bits::get(int n) {
    if (n == 0) return 0;
    const int64_t at = bit_;
    bit_ += n;
    // The position has already moved on, and the whole field becomes ones, bits still in range
    // included: 4 bits asked for with 2 left give 15. Width 32 is apart because shifting 1u by 32
    // is undefined.
    if (at + n > span_.data_bits) return n == 32 ? ~0u : (1u << n) - 1;
    uint32_t v = 0;
    for (int64_t b = at; b < at + n; ++b) v = v << 1 | ((span_.bytes[b >> 3] >> (7 - (b & 7))) & 1u);
    return v;
}

namespace {

// Rounding toward zero for the window sums, the caller's mode afterwards.
struct TowardZero {
    int saved = std::fegetround();
    TowardZero() { std::fesetround(FE_TOWARDZERO); }
    ~TowardZero() { std::fesetround(saved); }
};

// The window sums of one row: `size` samples (32, or 16 at half rate) from a
// ring of 16 * size values whose newest row starts at o; sample j uses
// window row j * (32 / size).
int window(const float* hist, int o, int size, int16_t* out) {
    const int mask = 16 * size - 1;
    const int half = size / 2;
    const int step = 32 / size;
    // The mask wraps offsets at both ends of the ring, whose length is a power of two: at size 32
    // with o = 0, h(-32) is slot 480.
    auto h = [&](int n) { return hist[(o + n) & mask]; };
    auto w = [](int j, int k) { return synth_window[16 * j + k]; };
    TowardZero rz;
    int clips = 0;
    // Sample 0 pairs ring row k with row 16 - k under one coefficient, subtracting for odd k and
    // adding for even k; row 8 has no partner and follows the loop. Float sums depend on the order
    // of their terms, so keep it.
    float sum = (h(-size) - h(size)) * w(0, 1);
    for (int k = 2; k <= 7; ++k) {
        const float pair = (k & 1) ? h(-size * k) - h(size * k) : h(-size * k) + h(size * k);
        sum = sum + pair * w(0, k);
    }
    sum = sum + h(8 * size) * w(0, 8);
    clips += synth_saturate(sum, out[0]);
    // Odd rows are read half a row further on: at size 32, j = 1 takes offset 1 for k = 0 and 1 +
    // 32 + 16 = 49 for k = 1.
    for (int j = 1; j < half; ++j) {
        sum = w(step * j, 0) * h(j);
        for (int k = 1; k <= 15; ++k) sum = sum + w(step * j, k) * h(j + size * k + ((k & 1) ? half : 0));
        clips += synth_saturate(sum, out[j]);
    }
    sum = w(16, 1) * h(half + size);
    for (int k = 3; k <= 15; k += 2) sum = sum + w(16, k) * h(half + size * k);
    clips += synth_saturate(sum, out[half]);
    // The upper half reads mirrored columns and subtracts the even terms. At size 32, j = 17 takes
    // offset 15 for k = 0 and 32 + 16 - 17 + 32 = 63 for k = 1.
    for (int j = half + 1; j < size; ++j) {
        sum = -(w(step * j, 0) * h(size - j));
        for (int k = 1; k <= 15; ++k) {
            if (k & 1)
                sum = sum + w(step * j, k) * h(size + half - j + size * k);
            else
                sum = sum - w(step * j, k) * h(size - j + size * k);
        }
        clips += synth_saturate(sum, out[j]);
    }
    return clips;
}

}  // namespace

// The ring fills downwards, the first row landing at (0 - 32) & 511 = 480. The transform runs
// before window(), so it keeps the caller's rounding mode.
int RowSynthesis::row(const float* subbands, int channel, int16_t* out) {
    if (channel == 0) offset_ = (offset_ - 32) & 511;
    dct32(subbands, history_[channel] + offset_);
    return window(history_[channel], offset_, 32, out);
}

// Half rate uses the first 256 slots of the same history, from 240 down. An object must stay with
// one rate, since both layouts share buffer and offset.
int RowSynthesis::row_half(const float* subbands, int channel, int16_t* out) {
    if (channel == 0) offset_ = (offset_ - 16) & 255;
    dct16(subbands, history_[channel] + offset_);
    return window(history_[channel], offset_, 16, out);
}

Decoder::Decoder(double level, bool half_rate) : half_(half_rate) {
    build_layer1_factors(layer1_factors_, level);
    build_layer2_factors(layer2_factors_, level);
}

Frame Decoder::decode(const FrameSpan& span, bool synthesize) {
    FrameInfo& info = info_;
    FrameState& st = state_;
    parse_header(span.bytes, info);
    if (info.header.bitrate_index == 0) choose_free_format_table(info, span.length);
    Bits bits(span, 32);
    const uint32_t stored = info.header.crc_present ? bits.get(16) : 0;
    const int channels = info.channels;
    const int layer = info.header.layer;
    Frame f;
    if (layer == 1) {
        const int jsbound = std::min(info.jsbound, 32);
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < (sb < jsbound ? channels : 1); ++ch) st.allocation[ch][sb] = static_cast<uint8_t>(bits.get(4));
        // From the bound up one allocation serves both channels. The copy lets the loop below read
        // a scale factor for channel 1 too, as those are sent per channel even where the sample
        // codes are shared.
        for (int sb = jsbound; sb < 32; ++sb) st.allocation[1][sb] = st.allocation[0][sb];
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < channels; ++ch)
                if (st.allocation[ch][sb] != 0) st.scalefactor[ch][0][sb] = static_cast<uint8_t>(bits.get(6));
        f.crc_failed = info.header.crc_present && layer1_crc(info, st.allocation) != stored;
    } else {
        const AllocTable& table = layer2_table(info);
        const int sblimit = info.sblimit;
        // A band at or past sblimit but below jsbound has field width 0, so it gets allocation 0
        // and takes no bits from the stream.
        for (int sb = 0; sb < std::max(info.jsbound, sblimit) && sb < 32; ++sb) {
            const int nbal = sb < sblimit ? table.row[sb][0] : 0;
            if (sb < info.jsbound && channels == 2) {
                st.allocation[0][sb] = static_cast<uint8_t>(bits.get(nbal));
                st.allocation[1][sb] = static_cast<uint8_t>(bits.get(nbal));
            } else {
                st.allocation[0][sb] = st.allocation[1][sb] = static_cast<uint8_t>(bits.get(nbal));
            }
        }
        for (int sb = 0; sb < sblimit; ++sb)
            for (int ch = 0; ch < channels; ++ch)
                if (st.allocation[ch][sb] != 0) st.scfsi[ch][sb] = static_cast<uint8_t>(bits.get(2));
        // Which of the fields read serves each third of the frame: scfsi 1 reads two, and the
        // parts get x[0], x[0], x[1].
        static const int source[4][3] = {{0, 1, 2}, {0, 0, 1}, {0, 0, 0}, {0, 1, 1}};
        static const int fields[4] = {3, 2, 1, 2};
        for (int sb = 0; sb < sblimit; ++sb)
            for (int ch = 0; ch < channels; ++ch) {
                if (st.allocation[ch][sb] == 0) continue;
                uint8_t x[3];
                for (int i = 0; i < fields[st.scfsi[ch][sb] & 3]; ++i) x[i] = static_cast<uint8_t>(bits.get(6));
                for (int p = 0; p < 3; ++p) st.scalefactor[ch][p][sb] = x[source[st.scfsi[ch][sb] & 3][p]];
            }
        f.crc_failed = info.header.crc_present && layer2_frame_crc(info, st.allocation, st.scfsi) != stored;
    }
    const int rows = layer == 1 ? 1 : 3;
    const int width = half_ ? 16 : 32;
    f.info = info;
    f.state = st;
    // The side information just read stays in state_, but no samples are read and the synthesis
    // ring does not move. The silence is 12 * 3 * 32 = 1152 samples for Layer II at full rate.
    if (f.crc_failed) {
        f.left.assign(static_cast<size_t>(12 * rows * width), 0);
        f.right = f.left;
        return f;
    }
    std::vector<int16_t> pcm[2];
    for (int g = 0; g < 12; ++g) {
        if (layer == 1) {
            layer1_samples(bits, info);
            layer1_dequantize(info, fraction_);
        } else {
            layer2_samples(bits, info);
            // Scale factors change every four granules: g = 0..3 use part 0, 4..7 part 1, 8..11
            // part 2.
            layer2_dequantize(info, g / 4, fraction_);
        }
        std::copy(&fraction_[0][0][0], &fraction_[0][0][0] + 2 * 3 * 32, &f.fraction[g][0][0][0]);
        // Skipping synthesis also leaves its history where it was, which a later synthesized frame
        // then starts from.
        if (!synthesize) continue;
        for (int r = 0; r < rows; ++r)
            for (int ch = 0; ch < channels; ++ch) {
                int16_t out[32];
                f.clipped += half_ ? synthesis_.row_half(fraction_[ch][r], ch, out)
                                   : synthesis_.row(fraction_[ch][r], ch, out);
                pcm[ch].insert(pcm[ch].end(), out, out + width);
            }
    }
    f.end_bit = bits.position();
    f.left = pcm[0];
    f.right = channels == 2 ? pcm[1] : pcm[0];
    return f;
}

void Decoder::layer1_samples(Bits& bits, const FrameInfo& info) {
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < info.jsbound ? info.channels : 1); ++ch) {
            const int a = state_.allocation[ch][sb];
            // Codes are aligned to the top of 16 bits: a = 3 reads 4 bits and shifts by 12, so
            // 1010 becomes 0xA000.
            if (a != 0) state_.sample[ch][0][sb] = static_cast<uint16_t>(bits.get(a + 1) << (15 - a));
        }
}

void Decoder::layer1_dequantize(const FrameInfo& info, float fraction[2][3][32]) {
    const FrameState& st = state_;
    const int limit = half_ ? 16 : 32;
    const int jsbound = std::min(info.jsbound, limit);
    for (int ch = 0; ch < info.channels; ++ch)
        for (int sb = 0; sb < limit; ++sb) {
            // Above the bound both channels take channel 0's code.
            const int code_ch = sb < jsbound ? ch : 0;
            const int a = st.allocation[code_ch][sb];
            fraction[ch][0][sb] =
                a == 0 ? 0.0f
                       : layer1_factors_[64 * a + st.scalefactor[ch][0][sb]] *
                             static_cast<float>(static_cast<int32_t>(st.sample[code_ch][0][sb]) + layer1_offset[a]);
        }
}

void Decoder::layer2_samples(Bits& bits, const FrameInfo& info) {
    const AllocTable& table = layer2_table(info);
    const GroupingTables& groups = grouping_tables();
    for (int sb = 0; sb < info.sblimit; ++sb)
        for (int ch = 0; ch < (sb < info.jsbound ? info.channels : 1); ++ch) {
            const int a = state_.allocation[ch][sb];
            // Column 0 of a table row holds the allocation field's width, not a class, so
            // allocation 0 must not be looked up there.
            const int cls = a == 0 ? 0 : table.row[sb][a];
            uint16_t* s[3] = {&state_.sample[ch][0][sb], &state_.sample[ch][1][sb], &state_.sample[ch][2][sb]};
            if (cls == 1 || cls == 2 || cls == 4) {
                const uint32_t code = bits.get(class_bits[cls]);
                for (int r = 0; r < 3; ++r)
                    *s[r] = cls == 1 ? groups.group3[r][code] : cls == 2 ? groups.group5[r][code] : groups.group9[r][code];
            } else if (cls != 0) {
                for (int r = 0; r < 3; ++r)
                    *s[r] = static_cast<uint16_t>(bits.get(class_bits[cls]) << (16 - class_bits[cls]));
            }
        }
}

void Decoder::layer2_dequantize(const FrameInfo& info, int part, float fraction[2][3][32]) {
    const FrameState& st = state_;
    const AllocTable& table = layer2_table(info);
    const int limit = half_ ? 16 : 32;
    const int sblimit = std::min(info.sblimit, limit);
    const int jsbound = std::min(info.jsbound, sblimit);
    for (int ch = 0; ch < info.channels; ++ch)
        for (int sb = 0; sb < limit; ++sb)
            for (int r = 0; r < 3; ++r) {
                const int code_ch = sb < jsbound ? ch : 0;
                // Bands from sblimit up may still hold an earlier frame's allocation, so they are
                // forced to zero here rather than read from the state.
                const int a = sb < sblimit ? st.allocation[code_ch][sb] : 0;
                const int cls = a == 0 ? 0 : table.row[sb][a];
                fraction[ch][r][sb] =
                    cls == 0 ? 0.0f
                             : layer2_factors_[64 * (cls - 1) + st.scalefactor[ch][part][sb]] *
                                   static_cast<float>(static_cast<int32_t>(st.sample[code_ch][r][sb]) + layer2_offset[cls]);
            }
}

}  // namespace reference
