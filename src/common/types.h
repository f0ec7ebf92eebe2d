// Records shared by the stream, decoding, synthesis and player modules.
#pragma once

#include <cstdint>

namespace harlune {

// The twelve header fields that follow the 12-bit sync word, one int each.
struct FrameHeader {
    int id = 0;
    int layer = 0;           // 4 - code: 1, 2, 3, or 4 for the reserved code
    int crc_present = 0;     // 1 when the protection bit is 0
    int bitrate_index = 0;
    int sampling_index = 0;
    int padding = 0;
    int private_bit = 0;
    int mode = 0;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
};

struct FrameInfo {
    FrameHeader header;
    int alloc_table = 0;  // Layer II frames: bit allocation table 0..3 (a..d), 4 (low rates)
    int channels = 2;
    int jsbound = 32;
    int sblimit = 32;
};

// Per-frame side information and sample codes, indexed channel first and
// subband last.
struct FrameState {
    uint8_t allocation[2][32] = {};
    uint8_t scfsi[2][32] = {};
    uint8_t scalefactor[2][3][32] = {};
    uint16_t sample[2][3][32] = {};  // codes left-justified in 16 bits
};

}  // namespace harlune
