// decode-speed: runs the player's decoding frame loop over a whole file without
// device or keys, and reports the decode speed as times real time. With -o it
// also writes the PCM the player would hand to the device, as raw interleaved
// little-endian 16-bit stereo (a one-channel frame gives its sample twice).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/device.h"
#include "common/exits.h"
#include "common/globals.h"
#include "player/frame_decode.h"
#include "stream/bitstream.h"
#include "stream/header.h"
#include "synth/synth.h"

namespace {

std::FILE* pcm_out = nullptr;
bool write_failed = false;

// Interleaved little-endian output, written out whenever it is full. A
// granule is at most 96 frames, so a write always fits after a flush.
constexpr size_t kOutFrames = 16384;
uint8_t out_buffer[kOutFrames * 4];
size_t out_used = 0;  // bytes

void flush_out() {
    if (pcm_out == nullptr || out_used == 0) return;
    if (std::fwrite(out_buffer, 1, out_used, pcm_out) != out_used) write_failed = true;
    out_used = 0;
}

const char* path_name(SynthPath path) {
    switch (path) {
        case SynthPath::avx512: return "AVX-512";
        case SynthPath::avx2: return "AVX2";
        case SynthPath::sse2: return "SSE2";
        default: return "scalar";
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: decode-speed [-H] [-L<level%%>] [-o out.pcm] <in.file>\n");
    std::exit(2);
}

}  // namespace

// The device, as far as the decoding steps reach it.
void pcm_write(int frames, const int16_t* left, const int16_t* right) {
    if (pcm_out == nullptr || frames <= 0) return;
    while (frames > 0) {
        if (out_used == sizeof out_buffer) flush_out();
        const size_t room = (sizeof out_buffer - out_used) / 4;
        const int n = static_cast<size_t>(frames) < room ? frames : static_cast<int>(room);
        uint8_t* p = out_buffer + out_used;
        for (int i = 0; i < n; ++i) {
            const auto l = static_cast<uint16_t>(left[i]);
            const auto r = static_cast<uint16_t>(right[i]);
            // One 32-bit little-endian word per frame: left low, right high.
            const uint32_t word = static_cast<uint32_t>(l) | (static_cast<uint32_t>(r) << 16);
            const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
            std::memcpy(p + 4 * i, bytes, 4);
        }
        out_used += 4 * static_cast<size_t>(n);
        left += n;
        right += n;
        frames -= n;
    }
}
void pcm_flush() {}

void fatal_exit(const char* message) {
    std::printf("%s\n", message);
    std::exit(1);
}
void show_usage() { usage(); }

int main(int argc, char** argv) {
    const char* input = nullptr;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (a[0] == '-' && (a[1] == 'H' || a[1] == 'h') && a[2] == '\0') {
            rate_divisor = 2;
        } else if (a[0] == '-' && (a[1] == 'L' || a[1] == 'l')) {
            const double num = std::strtod(a + 2, nullptr);
            if (!(num > 0.0 && num < 1000.0)) usage();
            level = num / 100.0;
        } else if (a[0] != '-' && input == nullptr) {
            input = a;
        } else {
            usage();
        }
    }
    if (input == nullptr) usage();
    if (output != nullptr) {
        pcm_out = std::fopen(output, "wb");
        if (pcm_out == nullptr) {
            std::perror(output);
            return 1;
        }
    }

    static BitStream bs;
    static FrameInfo info;
    static FrameState state;
    static int16_t pcm_buffer[2][96];

    const auto start = std::chrono::steady_clock::now();
    bs_open(bs, input);
    long frames = 0;
    int samples_per_frame = 0;
    int stream_rate = 0;
    long crc_errors = 0;
    long clipped = 0;
    while (find_sync(bs)) {
        parse_header(bs, info);
        if (frames == 0) {
            samples_per_frame = info.header.layer == 1 ? 384 : 1152;
            stream_rate = header_rate(info.header);
        }
        ++frames;
        const FrameResult r = decode_frame(bs, info, state, pcm_buffer, false);
        crc_errors += r.crc_failed ? 1 : 0;
        clipped += r.clipped;
    }
    bs_close(bs);
    flush_out();
    const auto end = std::chrono::steady_clock::now();
    if (pcm_out != nullptr && std::fclose(pcm_out) != 0) write_failed = true;
    if (write_failed) {
        std::fprintf(stderr, "decode-speed: writing %s failed\n", output);
        return 1;
    }

    const double decode_s = std::chrono::duration<double>(end - start).count();
    const double play_s = stream_rate > 0 ? static_cast<double>(frames) * samples_per_frame / stream_rate : 0.0;
    std::printf("frames       : %ld (%ld CRC errors, %ld samples clipped)\n", frames, crc_errors, clipped);
    std::printf("playing time : %.3f s\n", play_s);
    std::printf("decode time  : %.3f s\n", decode_s);
    std::printf("decode speed : %.1fx real time\n", decode_s > 0 ? play_s / decode_s : 0.0);
    std::printf("synthesis    : %s\n", path_name(synth_best_path()));
    return 0;
}
