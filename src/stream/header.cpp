// Frame header parsing and the values derived from it.
#include "stream/header.h"

namespace harlune {

namespace {

// Sampling rate in Hz by ID bit (0: the low rates of MPEG-2, 1: MPEG-1) and
// sampling_index; index 3 is reserved.
const int kRate[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};

// Bit rate in kbit/s by layer (I, II, III) and bitrate_index. Index 0 is free
// format; index 15 is forbidden and shows as 0 in every layer.
const int kBitrate[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

// The low rates of MPEG-2: Layer I, then Layers II and III, which share one.
const int kLowBitrate[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

int layer2_bitrate(int index) { return kBitrate[1][index & 15]; }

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

int header_rate(const FrameHeader& h) { return kRate[h.id & 1][h.sampling_index & 3]; }

int header_bitrate(const FrameHeader& h) {
    if (h.layer < 1 || h.layer > 3) return 0;  // reserved layer code
    if ((h.id & 1) == 0) return kLowBitrate[h.layer == 1 ? 0 : 1][h.bitrate_index & 15];
    return kBitrate[h.layer - 1][h.bitrate_index & 15];
}

int frame_length(const FrameHeader& h) {
    if (h.bitrate_index < 1 || h.bitrate_index > 14 || h.sampling_index > 2 || h.layer < 1 || h.layer > 3)
        return 0;
    int rate = header_rate(h);
    int bits_per_second = header_bitrate(h) * 1000;
    if (h.layer == 1) return (12 * bits_per_second / rate + h.padding) * 4;
    // A Layer III frame at the low rates holds half as many samples.
    if (h.layer == 3 && (h.id & 1) == 0) return 72 * bits_per_second / rate + h.padding;
    return 144 * bits_per_second / rate + h.padding;
}

FrameHeader header_from_bytes(const uint8_t* p) {
    FrameHeader h;
    h.id = (p[1] >> 3) & 1;
    h.layer = 4 - ((p[1] >> 1) & 3);
    h.crc_present = (p[1] & 1) == 0 ? 1 : 0;
    h.bitrate_index = p[2] >> 4;
    h.sampling_index = (p[2] >> 2) & 3;
    h.padding = (p[2] >> 1) & 1;
    h.private_bit = p[2] & 1;
    h.mode = p[3] >> 6;
    h.mode_extension = (p[3] >> 4) & 3;
    h.copyright = (p[3] >> 3) & 1;
    h.original = (p[3] >> 2) & 1;
    h.emphasis = p[3] & 3;
    return h;
}

void parse_header(const uint8_t* bytes, FrameInfo& info) {
    info.header = header_from_bytes(bytes);
    const FrameHeader& h = info.header;
    info.channels = h.mode == 3 ? 1 : 2;
    if (h.layer == 2 && (h.id & 1) == 0) {
        // The low rates have one allocation table whatever the bit rate.
        info.alloc_table = kLowRateTable;
        info.sblimit = alloc_table_sblimit[kLowRateTable];
    } else if (h.layer == 2) {
        choose_layer2_table(info, layer2_bitrate(h.bitrate_index));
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
