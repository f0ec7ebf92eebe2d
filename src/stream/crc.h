// Frame CRC: polynomial 0x8005, preset 0xFFFF, most significant bit first.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "common/types.h"

void crc_update(unsigned value, int n, unsigned& reg);
uint16_t read_crc_word(BitStream& bs);
uint16_t layer1_crc(const FrameInfo& info, const uint8_t allocation[2][32]);
uint16_t layer2_crc(const FrameInfo& info, const uint8_t allocation[2][32], const uint8_t scfsi[2][32]);
