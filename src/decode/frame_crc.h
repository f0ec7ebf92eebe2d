// Frame CRC: polynomial 0x8005, preset 0xFFFF, most significant bit first.
#pragma once

#include <cstdint>

#include "decode/frame.h"

namespace harlune {

void crc_update(unsigned value, int n, unsigned& reg);
uint16_t layer1_crc(const FrameInfo& info, const uint8_t allocation[2][32]);
// `nbal` is the width of each subband's allocation field in the frame's table.
uint16_t layer2_crc(const FrameInfo& info, const uint8_t nbal[32], const uint8_t allocation[2][32],
                    const uint8_t scfsi[2][32]);

}  // namespace harlune
