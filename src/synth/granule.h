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

// Frame drivers, for decoding whole frames: each granule is dequantized as
// soon as its samples are read (granule g of the frame into its own area),
// and the rows of all granules are synthesized together at the end, so the
// rounding mode is switched once a frame and the synthesis works on many rows
// at a time. The samples, clip counts and history are those of the granule
// drivers called granule by granule. frame_to_pcm synthesizes granules
// 0..granules-1 (`rows` rows each) into pcm[g], returning the clip count.
void layer1_granule_dequantize(int g, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], const FrameInfo& info);
void layer2_granule_dequantize(int g, const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                               const uint16_t sample[2][3][32], const FrameInfo& info, int part);
int frame_to_pcm(int granules, int rows, const FrameInfo& info, int16_t pcm[][2][96]);
