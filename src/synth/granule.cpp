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

// The same for every granule of a frame, for the frame drivers.
constexpr int kGranules = 12;
float frame_fraction[kGranules][2][3][32];

// A header yields one or two channels; anything else is treated as the
// nearer of the two so the loops never leave the two-channel arrays.
int channel_count(const FrameInfo& info) {
    return info.channels > 1 ? 2 : 1;
}

// Synthesizes `rows` rows of every channel of granules 0..granules-1, laid
// out one after the other as [granule][channel][row][subband] from `subband`,
// into PCM laid out as [granule][channel][96] from `pcm`: granules outer,
// then rows, channels inner (the channel-0 row moves the history ring, and
// the channel-1 row of the same row must follow it).
int synth_granules(const float* subband, int granules, int rows, int channels, int16_t* pcm) {
    const float* in[kGranules * 3 * 2];
    int16_t* out[kGranules * 3 * 2];
    int n = 0;
    for (int g = 0; g < granules; ++g) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < channels; ++c) {
                in[n] = subband + 192 * g + 96 * c + 32 * r;
                out[n] = pcm + 192 * g + 96 * c + 32 * r;
                ++n;
            }
        }
    }
    return synth_rows(in, n, channels, rate_divisor != 1, out);
}

}  // namespace

int layer1_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info) {
    layer1_dequantize(allocation, scalefactor, sample, fraction, info);
    return synth_granules(&fraction[0][0][0], 1, 1, channel_count(info), pcm_buffer[0]);
}

int layer2_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info,
                          int part) {
    layer2_dequantize(allocation, scalefactor, sample, fraction, info, part);
    return synth_granules(&fraction[0][0][0], 1, 3, channel_count(info), pcm_buffer[0]);
}

void layer1_granule_dequantize(int g, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], const FrameInfo& info) {
    layer1_dequantize(allocation, scalefactor, sample, frame_fraction[g % kGranules], info);
}

void layer2_granule_dequantize(int g, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], const FrameInfo& info, int part) {
    layer2_dequantize(allocation, scalefactor, sample, frame_fraction[g % kGranules], info, part);
}

int frame_to_pcm(int granules, int rows, const FrameInfo& info, int16_t pcm[][2][96]) {
    if (granules > kGranules) granules = kGranules;
    if (rows > 3) rows = 3;
    return synth_granules(&frame_fraction[0][0][0][0], granules, rows, channel_count(info), &pcm[0][0][0]);
}
