// Frame header parsing and the stream description.
#pragma once

#include "bitstream.h"
#include "common/types.h"

// Sampling rate in Hz by sampling_index; the reserved index 3 gives 0.
int header_rate(const FrameHeader& h);
// Bit rate in kbit/s by layer and bitrate_index; 0 for free format, index 15
// and the reserved layer.
int header_bitrate(const FrameHeader& h);
// Length in bytes of a frame when the header fixes it (MPEG-1, bit-rate index
// 1..14, known rate, layer I..III), else 0.
int frame_length(const FrameHeader& h);

void parse_header(BitStream& bs, FrameInfo& info);

// Prints the stream description; asks the output device for its playing
// rate through the given function (the player passes pcm_rate).
void describe_stream(const FrameInfo& info, int (*playing_rate)());
