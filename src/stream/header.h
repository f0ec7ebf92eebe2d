// Frame header parsing and the values derived from it.
#pragma once

#include <cstdint>

#include "common/types.h"

namespace harlune {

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
// The Layer II bit allocation tables: a..d of MPEG-1 (0..3) and the one table
// of the low rates (4), and the subbands each codes.
inline constexpr int kLowRateTable = 4;
inline constexpr int alloc_table_sblimit[5] = {27, 30, 8, 12, 30};

// The header fields of a frame's first four bytes (the sync word first).
FrameHeader header_from_bytes(const uint8_t* bytes);
// The header of a frame's first four bytes and what follows from it: the
// channels, the Layer II allocation table and subband limit, the
// joint-stereo bound.
void parse_header(const uint8_t* bytes, FrameInfo& info);
// A free-format Layer II frame of MPEG-1 takes the allocation table of its
// actual bit rate: the one its length gives at its sampling rate, in whole
// kbit/s rounded up, as a fixed bit rate whose frames are that long.
void choose_free_format_table(FrameInfo& info, int64_t frame_bytes);

}  // namespace harlune
