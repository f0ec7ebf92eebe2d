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
