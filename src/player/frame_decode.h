// The decoding steps of one pass of the frame loop, shared by the player and
// the decode-speed tool: the stored CRC word, the layer's readers, the CRC
// check, each granule's dequantization as it is read, the synthesis of the
// whole frame, and per granule the hand-off to the device.
#pragma once

#include "common/types.h"
#include "stream/bitstream.h"

struct FrameResult {
    bool crc_failed = false;  // the frame was replaced by one frame of silence
    int clipped = 0;          // samples saturated by the synthesis
};

// Call right after parse_header. Layer III and reserved frames read only the
// CRC word and play nothing.
FrameResult decode_frame(BitStream& bs, FrameInfo& info, FrameState& state, int16_t pcm_buffer[2][96],
                         bool skip_synthesis);
