// Polyphase synthesis, full and half rate: single precision, rounding toward
// zero, a fixed order of operations, so the output is fixed to the bit.
#pragma once

#include <cstdint>

namespace harlune {
extern const float synth_window[512];
extern const float dct_coef[32];  // entries 1..31
}  // namespace harlune
using harlune::dct_coef;
using harlune::synth_window;

struct SynthState {
    // Aligned to the cache line, so that a vector load of 16 history values
    // (which starts at a multiple of 16) never straddles two lines.
    alignas(64) float history[2][512];
    int history_offset;
    bool history_clear_pending;
};
extern SynthState synth_state;

void dct32(const float* x, float* y);
void dct16(const float* x, float* y);
int synth_row(const float* row, int channel, int16_t* out);
int synth_row_half(const float* row, int channel, int16_t* out);

// Several rows in stream order, as a granule driver hands them over: row i is
// of channel i % channels, so a channel-0 row comes first and moves the ring.
// `half` selects the half-rate synthesis (16 samples per row from subbands
// 0..15). Each row's samples go to out[i]. The same samples, clip counts and
// history as synth_row or synth_row_half called row by row; the transforms of
// the rows are computed side by side. Returns the total clip count.
int synth_rows(const float* const* rows, int count, int channels, bool half, int16_t* const* out);

// The instruction sets the synthesis can run on. All give the same bits; the
// widest one the processor supports is chosen at the first synthesis call.
enum class SynthPath { scalar, sse2, avx2, avx512 };
bool synth_path_available(SynthPath path);
SynthPath synth_best_path();
// Forces the kernels of one instruction set (one that is not available falls
// back to the next narrower one). For tests and measurements.
void synth_select_path(SynthPath path);

// Back to the state at start of run: the next row clears both histories and
// the ring starts at position 0. For tests and tools that run several streams.
void synth_reset();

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
