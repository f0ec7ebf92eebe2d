// A frame as the decoder takes it apart: the header with what follows from it
// (channels, the Layer II allocation table and subband limit, the
// joint-stereo bound), and the side information and sample codes.
#pragma once

#include <cstdint>

#include "stream/header.h"

namespace harlune {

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

// The Layer II bit allocation tables: a..d of MPEG-1 (0..3) and the one table
// of the low rates (4), and the subbands each codes.
inline constexpr int kLowRateTable = 4;
inline constexpr int alloc_table_sblimit[5] = {27, 30, 8, 12, 30};

// The header of a frame's first four bytes and what follows from it. A
// Layer I frame leaves the allocation table as it was.
void parse_header(const uint8_t* bytes, FrameInfo& info);
// A free-format Layer II frame of MPEG-1 takes the allocation table of its
// actual bit rate: the one its length gives at its sampling rate, in whole
// kbit/s rounded up, as a fixed bit rate whose frames are that long.
void choose_free_format_table(FrameInfo& info, int64_t frame_bytes);

}  // namespace harlune
