// Polyphase synthesis, full and half rate: single precision, rounding toward
// zero, a fixed order of operations, so the output is fixed to the bit.
#pragma once

#include <array>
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

// The synthesis of one stream: the history of both channels (per channel
// the 16 newest transformed rows, as a ring of 16 rows whose position moves
// one row for each row; both channels' rows go to the same position) and
// the kernels of one instruction set.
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
    // readable for 8 values past its channels * count rows. A call at the
    // other rate than the one before it starts the history anew, as after
    // reset(). Returns the total clip count.
    int columns(const float* cols, int stride, int count, int channels, bool half, int16_t* const* out);

    // Back to the start of a stream: the next row clears both histories and
    // the ring starts at position 0.
    void reset();

    InstructionSet instruction_set() const { return instruction_set_; }
    // The ring of one channel as the next row will find it: its 512 values
    // (the first 256 at half rate, the rest 0), and the ring position of the
    // newest row.
    std::array<float, 512> history(int channel) const;
    int history_offset() const { return offset_[0]; }

private:
    static constexpr int kColumnChunk = 36;
    // Starts both histories at `half`'s rate, all zero.
    void start_lines(bool half);
    // Room for `rows` rows before the newest of channel c.
    void make_room(int c, int rows);
    // Channel 1's history brought to channel 0's ring position: rows where
    // only channel 0 went on (one-channel rows) keep channel 1's ring as it
    // was, whose rows there are its own 16 rows before.
    void catch_up();

    // Per channel its history as a line of rows, newest first: each new row
    // goes just before the newest, and the 15 rows before a row (which its
    // window sums read) follow it, in order, without a wrap. The 16 newest
    // rows (the ring) start at top_; when a call's rows do not fit before
    // them, they move to the end of the line first. Aligned to the cache
    // line: every row starts on one, and a vector load of 16 values at
    // a multiple of 16 never straddles two lines.
    static constexpr int kLine = (16 + 2 * kColumnChunk) * 32;
    alignas(64) float line_[2][kLine];
    int top_[2] = {0, 0};
    // Each channel's ring position of its newest row.
    int offset_[2] = {0, 0};
    // Where the transform of each row of a chunk goes (row j of channel c at
    // c * n + j).
    float* column_dest_[2 * kColumnChunk] = {};
    bool half_ = false;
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
