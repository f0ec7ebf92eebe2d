#include "player/stream_description.h"

#include <cstdio>
#include <cstdlib>

#include "stream/header.h"
#include "decode/frame.h"

namespace harlune {

namespace {

// The reserved layer code has no name of its own.
const char* const kLayerName[4] = {"I", "II", "III", "?"};
const char* const kModeName[4] = {"stereo", "joint-stereo", "dual-channel", "single-channel"};

}  // namespace

void describe_stream(const FrameInfo& info, int playing_rate, bool half_rate) {
    const FrameHeader& h = info.header;
    int layer = h.layer >= 1 && h.layer <= 3 ? h.layer : 4;
    int f = header_rate(h);
    std::printf("  music specs: layer%s, %s, %dkbps, %5dHz%s\n", kLayerName[layer - 1], kModeName[h.mode & 3],
                header_bitrate(h), f, h.crc_present ? ", CRC-check" : "");
    const int p = playing_rate;
    // A stream rate of 0 (reserved index) always counts as differing.
    bool differs = f == 0 || static_cast<double>(std::abs(p - f)) / f * 100.0 > 1.0;
    if (differs || half_rate) {
        if (half_rate) {
            std::printf("  playing in : %5dHz (half-rate decode)\n", p);
            std::fflush(stdout);
        } else {
            std::printf("  playing in : %5dHz\n", p);
        }
        // How far the board's rate is from the stream's own (halved with
        // -H), in tenths of a percent rounded half up; -XN gives the stream's.
        const int own = half_rate ? f / 2 : f;
        if (own > 0 && p > 0 && p != own) {
            const long diff = std::labs(static_cast<long>(p) - own);
            const long tenths = (diff * 2000 / own + 1) / 2;
            std::printf("  (%ld.%ld %% %s than the stream; -XN plays at its own rate)\n", tenths / 10, tenths % 10,
                        p < own ? "slower" : "faster");
        }
    }
}

}  // namespace harlune
