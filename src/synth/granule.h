// Granule drivers: dequantize one granule into fraction, then synthesize
// every row and channel into the PCM buffer.
#pragma once

#include "common/types.h"

extern float fraction[2][3][32];

int layer1_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info);
int layer2_granule_to_pcm(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                          const uint16_t sample[2][3][32], int16_t pcm_buffer[2][96], const FrameInfo& info,
                          int part);
