// The frame header: its fields, rates and lengths.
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

int frame_samples(const FrameHeader& h) {
    if (h.layer == 1) return 384;
    return h.layer == 3 && (h.id & 1) == 0 ? 576 : 1152;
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

}  // namespace harlune
