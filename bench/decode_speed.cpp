// decode-speed: runs the decoder over a whole file as the player's frame loop does, without
// device or keys, and reports the decode speed as times real time. With -o it
// also writes the PCM the player would hand to the device, as raw interleaved
// little-endian 16-bit stereo (a one-channel frame gives its sample twice).
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "decode/decoder.h"
#include "stream/header.h"

namespace {

using namespace harlune;

// Stays null without -o; write_pcm and flush_out then return at once, so the decoding loop can
// call them unconditionally.
std::FILE* pcm_out = nullptr;
// Sticky: a short write doesn't stop the decoding, and main looks at this once, after the file is
// closed.
bool write_failed = false;

// Interleaved little-endian output, written out in blocks whenever the
// buffer is full.
constexpr size_t kOutFrames = 16384;
int16_t out_buffer[kOutFrames * 2];
size_t out_frames = 0;

void flush_out() {
    if (pcm_out == nullptr || out_frames == 0) return;
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < 2 * out_frames; ++i) {
            const auto v = static_cast<uint16_t>(out_buffer[i]);
            out_buffer[i] = static_cast<int16_t>(static_cast<uint16_t>((v >> 8) | (v << 8)));
        }
    }
    if (std::fwrite(out_buffer, 4, out_frames, pcm_out) != out_frames) write_failed = true;
    out_frames = 0;
}

// The PCM as the player hands it to the device, the two channels
// interleaved a whole run at a time.
void write_pcm(int frames, const int16_t* left, const int16_t* right) {
    if (pcm_out == nullptr || frames <= 0) return;
    while (frames > 0) {
        if (out_frames == kOutFrames) flush_out();
        const size_t room = kOutFrames - out_frames;
        const int n = static_cast<size_t>(frames) < room ? frames : static_cast<int>(room);
        int16_t* p = out_buffer + 2 * out_frames;
        for (int i = 0; i < n; ++i) {
            p[2 * i] = left[i];
            p[2 * i + 1] = right[i];
        }
        out_frames += static_cast<size_t>(n);
        left += n;
        right += n;
        frames -= n;
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: decode-speed [-H] [-L<level%%>] [-P<scalar|sse2|avx2|avx512>] [-o out.pcm] <in.file>\n");
    std::exit(2);
}

bool path_named(const char* name, InstructionSet& path) {
    for (InstructionSet p : {InstructionSet::scalar, InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}) {
        if (strcasecmp(name, instruction_set_name(p)) == 0 || (p == InstructionSet::avx512 && strcasecmp(name, "avx512") == 0)) {
            path = p;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* input = nullptr;
    const char* output = nullptr;
    DecoderOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (a[0] == '-' && (a[1] == 'H' || a[1] == 'h') && a[2] == '\0') {
            options.half_rate = true;
        } else if (a[0] == '-' && (a[1] == 'L' || a[1] == 'l')) {
            const double num = std::strtod(a + 2, nullptr);
            if (!(num > 0.0 && num < 1000.0)) usage();
            options.level = num / 100.0;
        } else if (a[0] == '-' && (a[1] == 'P' || a[1] == 'p')) {
            if (!path_named(a + 2, options.instruction_set)) usage();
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
        // The blocks go to the file as they are, one write each, at multiples
        // of their size (through the stream's own buffer, each would be split
        // into two writes that straddle the page cache's blocks).
        std::setvbuf(pcm_out, nullptr, _IONBF, 0);
    }

    const auto start = std::chrono::steady_clock::now();
    long frames = 0;
    int samples_per_frame = 0;
    int stream_rate = 0;
    long crc_errors = 0;
    long clipped = 0;
    InstructionSet path = options.instruction_set;
    try {
        Decoder decoder(open_file_source(input), options);
        path = decoder.instruction_set();
        while (decoder.read_header()) {
            if (frames == 0) {
                samples_per_frame = decoder.info().header.layer == 1 ? 384 : 1152;
                stream_rate = header_rate(decoder.info().header);
            }
            ++frames;
            const FrameResult r = decoder.decode();
            crc_errors += r.status == FrameStatus::crc_failed ? 1 : 0;
            clipped += r.clipped;
            write_pcm(r.frames, r.left, r.right);
        }
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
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
    std::printf("synthesis    : %s\n", instruction_set_name(path));
    return 0;
}
