// Granule drivers: dequantize one granule into fraction, then synthesize its
// rows into pcm_buffer at the run's rate.

#include "synth/granule.h"

#include "common/globals.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "synth/synth.h"

// Subband samples of the granule being decoded: [channel][row][subband].
float fraction[2][3][32];

namespace {

// A header yields one or two channels; anything else is treated as the
// nearer of the two so the loops never leave the two-channel arrays.
int channel_count(const FrameInfo& info) {
    return info.channels > 1 ? 2 : 1;
}

int synth_one(int row, int channel, int16_t pcm_buffer[2][96]) {
    const float* in = fraction[channel][row];
    int16_t* out = pcm_buffer[channel] + 32 * row;
    return rate_divisor == 1 ? synth_row(in, channel, out) : synth_row_half(in, channel, out);
}

}  // namespace

int layer1_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info) {
    layer1_dequantize(allocation, scalefactor, sample, fraction, info);
    const int channels = channel_count(info);
    int clips = 0;
    for (int c = 0; c < channels; ++c) clips += synth_one(0, c, pcm_buffer);
    return clips;
}

int layer2_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info,
                          int part) {
    layer2_dequantize(allocation, scalefactor, sample, fraction, info, part);
    const int channels = channel_count(info);
    int clips = 0;
    // Rows outer, channels inner: the channel-0 call of a row moves the
    // history ring, and the channel-1 call of the same row must follow it.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < channels; ++c) clips += synth_one(r, c, pcm_buffer);
    }
    return clips;
}
