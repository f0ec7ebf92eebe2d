#pragma once

#include "stream/bitstream.h"
#include "common/types.h"

void layer2_read_allocation(BitStream& bs, uint8_t allocation[2][32], const FrameInfo& info);
void layer2_read_scalefactors(BitStream& bs, uint8_t scfsi[2][32], const uint8_t allocation[2][32],
                              uint8_t scalefactor[2][3][32], const FrameInfo& info);
void layer2_read_samples(BitStream& bs, uint16_t sample[2][3][32], const uint8_t allocation[2][32],
                         const FrameInfo& info);
void layer2_dequantize(const uint8_t allocation[2][32], const uint8_t scalefactor[2][3][32],
                       const uint16_t sample[2][3][32], float fraction[2][3][32], const FrameInfo& info,
                       int part);
