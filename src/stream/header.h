// The frame header: its fields, read from a frame's first four bytes, and the
// rates and lengths they give.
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

// Sampling rate in Hz by ID bit and sampling_index (44100, 48000, 32000 for
// MPEG-1; 22050, 24000, 16000 for the low rates of MPEG-2, ID bit 0); the
// reserved index 3 gives 0.
int header_rate(const FrameHeader& h);
// Bit rate in kbit/s by ID bit, layer and bitrate_index; 0 for free format,
// index 15 and the reserved layer.
int header_bitrate(const FrameHeader& h);
// Length in bytes of a frame when the header fixes it (bit-rate index 1..14,
// known rate, layer I..III), else 0.
int frame_length(const FrameHeader& h);
// Samples per channel a frame of this header holds: 384 for Layer I, 576
// for Layer III at the low rates (one granule), else 1152.
int frame_samples(const FrameHeader& h);
// The header fields of a frame's first four bytes (the sync word first).
FrameHeader header_from_bytes(const uint8_t* bytes);

}  // namespace harlune
