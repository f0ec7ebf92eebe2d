// Streams for the robustness tests, built with the tests' bitstream writer,
// and small helpers for reading the player's report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitwriter.h"

namespace robust {

constexpr size_t kToneFrameBytes = 96;

// Layer II, 48 kHz, single channel, 32 kbit/s: the smallest Layer II frame,
// 96 bytes. Frame k carries a tone in subband 0 whose codes depend on k, so
// frames that go missing or are repeated change the PCM.
inline std::vector<uint8_t> tone_frame(int k) {
    bitwriter::Layer2Frame f;
    f.header = bitwriter::make_header(2, 1, 1, 3);
    f.allocation[0][0] = 2;  // class 2: five steps, grouped
    f.allocation[0][1] = 1;
    for (int part = 0; part < 3; ++part) {
        f.scalefactor[0][part][0] = static_cast<uint8_t>(8 + k % 5);
        f.scalefactor[0][part][1] = 20;
    }
    for (int g = 0; g < 12; ++g)
        for (int row = 0; row < 3; ++row) {
            f.sample[g][0][row][0] = static_cast<uint16_t>((g + row + k) % 5);
            f.sample[g][0][row][1] = static_cast<uint16_t>((g * 3 + row) % 3);
        }
    return bitwriter::build_layer2_frame(f).bytes;
}

// Frames first .. first + count - 1 of the tone stream, back to back.
// The tone repeats every 40 frames.
inline std::string tone_stream(int count, int first = 0) {
    static const std::vector<std::string> frames = [] {
        std::vector<std::string> v;
        for (int k = 0; k < 40; ++k) {
            const std::vector<uint8_t> f = tone_frame(k);
            v.emplace_back(f.begin(), f.end());
        }
        return v;
    }();
    std::string s;
    s.reserve(static_cast<size_t>(count) * kToneFrameBytes);
    for (int k = first; k < first + count; ++k) s += frames[static_cast<size_t>(k % 40)];
    return s;
}

inline std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The frame count of the player's totals line, or -1 when it is missing.
inline int total_frames(const std::string& out) {
    const size_t at = out.find("  total frame:");
    if (at == std::string::npos) return -1;
    int n = -1;
    std::sscanf(out.c_str() + at, "  total frame:%d", &n);
    return n;
}

// The frame count decode-speed reports, or -1.
inline long decode_speed_frames(const std::string& out) {
    const size_t at = out.find("frames       :");
    if (at == std::string::npos) return -1;
    long n = -1;
    std::sscanf(out.c_str() + at, "frames       :%ld", &n);
    return n;
}

}  // namespace robust
