// Layer I and II decoding written out plainly: one bit field at a time, one
// granule at a time, one row and channel of synthesis at a time, in the order
// the frame loop takes them. It shares only the tables, the header's
// reading, the two transforms and the saturation of a sum with the decoder; the tests hold the decoder's readers, which
// take a frame's codes by position and several granules at once, and its
// synthesis, which transforms many rows side by side, against it.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/frame.h"
#include "stream/bit_reader.h"

namespace reference {

// The bits of a span, one field (0..32 bits) at a time, most significant
// first; a field that reaches past the span's data bits reads as one-bits.
class Bits {
public:
    Bits(const harlune::FrameSpan& span, int64_t bit) : span_(span), bit_(bit) {}
    uint32_t get(int n);
    int64_t position() const { return bit_; }

private:
    const harlune::FrameSpan& span_;
    int64_t bit_;
};

// What one frame decoded to.
struct Frame {
    harlune::FrameInfo info;
    harlune::FrameState state;
    bool crc_failed = false;
    // The subband samples of each granule: [granule][channel][row][subband].
    float fraction[12][2][3][32] = {};
    int64_t end_bit = 0;  // the bit after the frame's last sample code
    int clipped = 0;
    std::vector<int16_t> left, right;  // right is left for one channel
};

// The synthesis of one channel's row: the history of both channels and the
// ring position that channel 0's rows move.
class RowSynthesis {
public:
    // One row of 32 subband samples of one channel into 32 samples (16 from
    // subbands 0..15 at half rate); the clip count.
    int row(const float* subbands, int channel, int16_t* out);
    int row_half(const float* subbands, int channel, int16_t* out);

private:
    float history_[2][512] = {};
    int offset_ = 0;
};

// The decoding of one stream: its level and rate, the frame state and the
// subband samples that persist from frame to frame, and the synthesis.
class Decoder {
public:
    Decoder(double level, bool half_rate);
    // Decodes the Layer I or II frame that the span holds; with `synthesize`
    // its PCM too. A frame whose CRC fails gives its length of silence.
    Frame decode(const harlune::FrameSpan& span, bool synthesize = true);

private:
    void layer1_samples(Bits& bits, const harlune::FrameInfo& info);
    void layer1_dequantize(const harlune::FrameInfo& info, float fraction[2][3][32]);
    void layer2_samples(Bits& bits, const harlune::FrameInfo& info);
    void layer2_dequantize(const harlune::FrameInfo& info, int part, float fraction[2][3][32]);

    bool half_;
    float layer1_factors_[16 * 64];
    float layer2_factors_[17 * 64];
    harlune::FrameInfo info_;
    harlune::FrameState state_;
    float fraction_[2][3][32] = {};
    RowSynthesis synthesis_;
};

}  // namespace reference
