// Polyphase synthesis, full and half rate: single precision, rounding toward
// zero, a fixed order of operations, so the output is fixed to the bit.
#pragma once

#include <cstdint>

extern const float synth_window[512];
extern const float dct_coef[32];  // entries 1..31

struct SynthState {
    float history[2][512];
    int history_offset;
    bool history_clear_pending;
};
extern SynthState synth_state;

void dct32(const float* x, float* y);
void dct16(const float* x, float* y);
int synth_row(const float* row, int channel, int16_t* out);
int synth_row_half(const float* row, int channel, int16_t* out);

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
