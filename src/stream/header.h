// Frame header parsing and the values derived from it.
#pragma once

#include "common/types.h"
#include "stream/bitstream.h"

namespace harlune {

// Sampling rate in Hz by sampling_index; the reserved index 3 gives 0.
int header_rate(const FrameHeader& h);
// Bit rate in kbit/s by layer and bitrate_index; 0 for free format, index 15
// and the reserved layer.
int header_bitrate(const FrameHeader& h);
// Length in bytes of a frame when the header fixes it (MPEG-1, bit-rate index
// 1..14, known rate, layer I..III), else 0.
int frame_length(const FrameHeader& h);
// Subbands coded by each Layer II bit allocation table a..d: 27, 30, 8, 12.
inline constexpr int alloc_table_sblimit[4] = {27, 30, 8, 12};

void parse_header(BitStream& bs, FrameInfo& info);

}  // namespace harlune
