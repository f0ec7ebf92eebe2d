// Polyphase synthesis, full and half rate: single precision, rounding toward
// zero, a fixed order of operations, so the output is fixed to the bit.
#pragma once

#include <cstdint>

#include "common/instruction_set.h"

namespace harlune {

namespace synth_kernels {
struct Kernels;
}

extern const float synth_window[512];
extern const float dct_coef[32];  // entries 1..31


// The 32- and 16-point transforms alone (rounding toward zero).
void dct32(const float* x, float* y);
void dct16(const float* x, float* y);

// The synthesis of one stream: the history of both channels (a ring of 16
// transformed rows each, newest first, the ring position shared by both
// channels) and the kernels of one instruction set.
class Synthesizer {
public:
    // On the instruction set's kernels (or the next narrower ones the
    // processor has).
    explicit Synthesizer(InstructionSet set = best_instruction_set());

    // Rows of subband samples into PCM, given as columns: `count` rows of
    // each channel, one channel after the other, value k of row j of channel
    // c at cols[k * stride + c * count + j]. They are synthesized in stream
    // order, stream row i = j * channels + c, its 32 samples (16 from
    // subbands 0..15 with `half`, the half-rate synthesis) going to out[i]:
    // each channel-0 row moves the ring one row on, and the channel-1 row of
    // the same row follows it to the same place of its own ring. The
    // transforms of the rows are computed side by side. Each column must be
    // readable for 8 values past its channels * count rows. Returns the
    // total clip count.
    int columns(const float* cols, int stride, int count, int channels, bool half, int16_t* const* out);

    // Back to the start of a stream: the next row clears both histories and
    // the ring starts at position 0.
    void reset();

    InstructionSet instruction_set() const { return instruction_set_; }
    // The ring of one channel (512 values) and the ring position, as the
    // next row will find them.
    const float* history(int channel) const { return history_[channel & 1] + kRingStart; }
    int history_offset() const { return offset_; }

private:
    void clear_history_once();
    // The window stage of `stream_rows` stream rows of `channels` channels,
    // transformed rows in `newest`, from the ring position on; moves it.
    int window_run(float* const* newest, int stream_rows, int channels, bool half, int16_t* const* out);
    float* ring(int channel) { return history_[channel & 1] + kRingStart; }

    // Per channel a copy of the ring (512 values at full rate, its 256 at
    // half rate, ending where the ring starts), then the ring itself: the 16
    // rows from any ring position on lie side by side, without a wrap. Aligned
    // to the cache line, so that a vector load of 16 history values (which
    // starts at a multiple of 16) never straddles two lines.
    static constexpr int kRingStart = 512;
    alignas(64) float history_[2][kRingStart + 512];
    // The transformed rows of a columns() chunk, in stream order, and where
    // each row of the chunk in column order goes (made for column_rows_ rows
    // of column_channels_ channels).
    static constexpr int kColumnChunk = 36;
    alignas(64) float column_scratch_[2 * kColumnChunk][32];
    float* column_dest_[2 * kColumnChunk] = {};
    int column_rows_ = 0;
    int column_channels_ = 0;
    int offset_ = 0;
    bool clear_pending_ = true;
    InstructionSet instruction_set_;
    const synth_kernels::Kernels* kernels_;
};

// The conversion of one window sum to a 16-bit sample: truncation toward
// zero, then saturation. Returns 1 when the sample was saturated. The range
// test is done on the float itself, so sums too large for an int (and NaN,
// which only non-finite input can produce) never reach the conversion;
// trunc(a) > 32767 exactly when a >= 32768, and trunc(a) < -32768 exactly
// when a <= -32769.
inline int synth_saturate(float a, int16_t& out) {
    if (a >= 32768.0f) {
        out = 32767;
        return 1;
    }
    if (a <= -32769.0f) {
        out = -32768;
        return 1;
    }
    out = a == a ? static_cast<int16_t>(static_cast<int>(a)) : int16_t{0};
    return 0;
}

}  // namespace harlune
