// What a frame's header gives the decoder.
#include "decode/frame.h"

namespace harlune {

namespace {

// The allocation table of a Layer II frame of MPEG-1 by its bit rate.
void choose_layer2_table(FrameInfo& info, int bitrate_kbps) {
    const int b = bitrate_kbps / info.channels;
    const int f = header_rate(info.header);
    int table;
    if ((f == 48000 && b >= 56) || (b >= 56 && b <= 80))
        table = 0;
    else if (f != 48000 && b >= 96)
        table = 1;
    else if (f == 32000 || b > 48)
        table = 3;
    else
        table = 2;
    info.alloc_table = table;
    info.sblimit = alloc_table_sblimit[table];
}

void set_jsbound(FrameInfo& info) {
    info.jsbound = info.header.mode == 1 ? 4 * (info.header.mode_extension + 1) : info.sblimit;
}

}  // namespace

void parse_header(const uint8_t* bytes, FrameInfo& info) {
    info.header = header_from_bytes(bytes);
    const FrameHeader& h = info.header;
    info.channels = h.mode == 3 ? 1 : 2;
    if (h.layer == 2 && (h.id & 1) == 0) {
        // The low rates have one allocation table whatever the bit rate.
        info.alloc_table = kLowRateTable;
        info.sblimit = alloc_table_sblimit[kLowRateTable];
    } else if (h.layer == 2) {
        choose_layer2_table(info, header_bitrate(h));
    } else {
        info.sblimit = 32;
    }
    set_jsbound(info);
}

void choose_free_format_table(FrameInfo& info, int64_t frame_bytes) {
    const FrameHeader& h = info.header;
    const int f = header_rate(h);
    if (h.layer != 2 || (h.id & 1) == 0 || h.bitrate_index != 0 || f == 0 || frame_bytes <= h.padding) return;
    // 144 bytes per bit/s over the rate: a frame of n bytes (without its
    // padding slot) carries n * f / 144 bit/s.
    const int64_t bits = (frame_bytes - h.padding) * f;
    choose_layer2_table(info, static_cast<int>((bits + 143999) / 144000));
    set_jsbound(info);
}

}  // namespace harlune
