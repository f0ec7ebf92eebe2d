// Running the built player and decode-speed on a stream, and reading what the
// player recorded with -XW.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pcm_compare.h"
#include "run_process.h"

inline const std::string kPlayer = std::string(HARLUNE_BINARY_DIR) + "/harlune";
inline const std::string kDecodeSpeed = std::string(HARLUNE_BINARY_DIR) + "/decode-speed";
inline const std::string kFixtures = HARLUNE_FIXTURES;

// Frames of silence the board plays from the start-up fill of its FIFO.
constexpr size_t kLeadFrames = 8192;

// Standard error on a terminal of that many columns (the progress line is
// drawn only there); with `stdout_too`, standard output on it as well.
inline ProcessOptions on_terminal(int columns = 120, bool stdout_too = false) {
    ProcessOptions o;
    o.stderr_terminal_columns = columns;
    o.stdout_on_terminal = stdout_too;
    return o;
}

// What the player writes to a terminal: the cursor hidden and shown again,
// a progress line (cleared to the end of the line, the cursor back at its
// start), the line taken off before other text.
inline const std::string kCursorHide = "\x1b[?25l";
inline const std::string kCursorShow = "\x1b[?25h";
inline const std::string kLineOff = "\x1b[K";
// `left`: the seconds left (-1: the length is not known); `notes`: what
// follows ("  paused", "  volume -3 dB").
inline std::string progress_line(int frame, int seconds, int left = -1, const std::string& notes = "") {
    char text[64];
    std::snprintf(text, sizeof text, "Frame:%7d /%6dsec", frame, seconds);
    std::string line = text;
    if (left >= 0) {
        std::snprintf(text, sizeof text, "  -%d:%02d", left / 60, left % 60);
        line += text;
    }
    return line + notes + kLineOff + "\r";
}

struct Recording {
    ProcessResult run;
    WavFile wav;
};

// The player on these arguments, recording to a WAV file of its own (-XW
// comes first, so that the arguments may hold "--").
inline Recording record_with(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
    TempDir dir;
    std::vector<std::string> argv = {kPlayer, "-XW" + dir.file("out.wav")};
    argv.insert(argv.end(), args.begin(), args.end());
    Recording r;
    r.run = run_process(argv, options);
    r.wav = parse_wav(read_file(dir.file("out.wav")));
    return r;
}

inline Recording record(const std::string& stream, const std::vector<std::string>& extra = {},
                        const ProcessOptions& options = {}) {
    std::vector<std::string> args = {stream};
    args.insert(args.end(), extra.begin(), extra.end());
    return record_with(args, options);
}

// The PCM that the player hands to the device, as decode-speed writes it.
inline Samples decoded(const std::string& stream, const std::vector<std::string>& extra = {}) {
    TempDir dir;
    std::vector<std::string> argv = {kDecodeSpeed};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-o", dir.file("out.pcm"), stream});
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return to_samples(read_file(dir.file("out.pcm")));
}

// Checks that the recording is the start-up silence, then exactly `pcm`,
// then silence only.
inline void expect_recording_holds(const WavFile& wav, const Samples& pcm) {
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.bits, 16);
    const size_t lead = kLeadFrames * 2;
    ASSERT_GE(wav.data.size(), lead + pcm.size());
    for (size_t i = 0; i < lead; ++i) ASSERT_EQ(wav.data[i], 0) << "lead sample " << i;
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(wav.data[lead + i], pcm[i]) << "sample " << i;
    for (size_t i = lead + pcm.size(); i < wav.data.size(); ++i) ASSERT_EQ(wav.data[i], 0) << "tail sample " << i;
}

// Byte offsets of the frames of a constant-length MPEG-1 Layer I/II stream.
inline std::vector<size_t> frame_offsets(const std::string& s) {
    static const int rates[3] = {44100, 48000, 32000};
    static const int l1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
    static const int l2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    std::vector<size_t> out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
        const int layer = 4 - ((b(1) >> 1) & 3);
        const int bri = b(2) >> 4, sri = (b(2) >> 2) & 3, pad = (b(2) >> 1) & 1;
        if (bri == 0 || bri == 15 || sri == 3 || layer > 2) break;
        out.push_back(at);
        at += layer == 1 ? static_cast<size_t>((12 * l1[bri] * 1000 / rates[sri] + pad) * 4)
                         : static_cast<size_t>(144 * l2[bri] * 1000 / rates[sri] + pad);
    }
    return out;
}
