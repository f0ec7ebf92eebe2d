// Fuzz target: the player's frame loop over arbitrary bytes.
//
// The first 8 bytes of the input are settings, the rest is the stream:
//   byte 0  bit 0: half-rate decoding; bit 1: print the stream description;
//           bit 2: start at the frame given by byte 2; bits 7..3: the
//           stream is placed after that many times 520 zero bytes, so that
//           it meets the reader's 16384-byte block boundary anywhere
//   byte 1  level: 0 is 100 %, else byte x 3.9 %
//   byte 2  start frame
//   bytes 3..7  keys: bits 7..5 choose the key (Tab, ESC, B, F or another
//           code), bits 4..0 the pass at which it is pressed
// The stream goes through the real reader (from a memory file), the sync
// search, the header, the CRC, both layers' readers, the granule drivers at
// either rate and the key actions with the seek index, exactly as the player
// runs them. The device here checks every hand-off: the frame count is one a
// granule can give and every sample of both arrays is read (so that the
// address sanitizer sees any overrun). Each input is decoded twice, the
// second time over a dirtied subband array; the PCM must be the same, so
// nothing that is left over from earlier frames or runs reaches the output.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/device.h"
#include "common/exits.h"
#include "common/globals.h"
#include "common/types.h"
#include "decode/tables.h"
#include "player/frame_decode.h"
#include "player/playback.h"
#include "stream/bitstream.h"
#include "stream/header.h"
#include "synth/granule.h"
#include "synth/synth.h"

namespace {

constexpr size_t kSettings = 8;

uint64_t pcm_hash = 0;
long pcm_calls = 0;
long flush_calls = 0;
bool abort_called = false;
int pending_key = -1;

void mix(uint64_t v) {
    pcm_hash ^= v;
    pcm_hash *= 0x100000001B3ull;
}

int memory_file() {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("fuzz_frames", 0);
        if (fd < 0) std::abort();
    }
    return fd;
}

}  // namespace

// The device as the decoding steps and the keys reach it.
void pcm_write(int frames, const int16_t* left, const int16_t* right) {
    if (frames != 16 && frames != 32 && frames != 96) std::abort();
    ++pcm_calls;
    for (int i = 0; i < frames; ++i) {
        mix(static_cast<uint16_t>(left[i]));
        mix(static_cast<uint16_t>(right[i]));
    }
}
void pcm_flush() { ++flush_calls; }
void pcm_abort() { abort_called = true; }
int key_ready() { return pending_key >= 0 ? 1 : 0; }
int key_read() {
    const int k = pending_key;
    pending_key = -1;
    return k < 0 ? 0 : k;
}
int pcm_rate() { return 44100; }

void fatal_exit(const char* message) { throw std::runtime_error(message); }
void show_usage() { throw std::runtime_error("usage"); }

namespace {

struct Outcome {
    uint64_t hash;
    long calls, flushes, frames;
    bool aborted;
};

// One run of the frame loop as the player has it, over the memory file.
Outcome run(const uint8_t* settings, const char* path) {
    static BitStream bs;
    static FrameInfo info;
    static FrameState state;
    static SeekIndex index;
    static int16_t pcm_buffer[2][96];

    pcm_hash = 0xCBF29CE484222325ull;
    pcm_calls = flush_calls = 0;
    abort_called = false;
    pending_key = -1;
    resync_pending = false;
    synth_reset();
    state = FrameState{};
    info = FrameInfo{};
    std::memset(index.position, 0, sizeof index.position);

    bs_open(bs, path);
    PlaybackState s;
    s.start_frame = (settings[0] & 4) != 0 ? settings[2] : 0;
    bool keys_used[5] = {};
    int pass = 0;
    while (find_sync(bs) && !s.stop_requested) {
        seek_record(index, s.frame_number, frame_position(bs));
        parse_header(bs, info);
        if (s.first_frame_pending) {
            s.first_frame_pending = false;
            if ((settings[0] & 2) != 0) describe_stream(info, pcm_rate);
            s.samples_per_frame = info.header.layer == 1 ? 384 : 1152;
            s.stream_rate = header_rate(info.header);
            if (s.stream_rate != 0) s.seconds_per_frame = static_cast<double>(s.samples_per_frame) / s.stream_rate;
            s.rewind_frames = static_cast<int>(static_cast<double>(s.stream_rate) / s.samples_per_frame * 5);
        }
        check_start_position(s);
        count_frame_time(s);
        const FrameResult r = decode_frame(bs, info, state, pcm_buffer, s.skip_synthesis);
        mix(static_cast<uint64_t>(r.clipped) * 2 + (r.crc_failed ? 1 : 0));

        static const int kKeys[8] = {-1, 9, 27, 'B', 'F', 'x', 'b', 'f'};
        for (int k = 0; k < 5; ++k) {
            const uint8_t b = settings[3 + k];
            if (!keys_used[k] && (b & 0x1F) == pass && kKeys[b >> 5] >= 0) {
                keys_used[k] = true;
                pending_key = kKeys[b >> 5];
                break;
            }
        }
        poll_keys(s, index, bs);
        update_resync_delay(s, info.header);
        ++pass;
    }
    bs_close(bs);
    return {pcm_hash, pcm_calls, flush_calls, s.frame_number, abort_called};
}

// The sync search alone, without headers (so without frame-length skips),
// against its definition taken byte by byte: a sync word begins at a byte
// 0xFF whose next byte starts with four one-bits, and the search goes on
// two bytes later. A leading ID3v2 tag is passed over and a trailing ID3v1
// tag is not part of the data.
void check_sync_positions(const uint8_t* d, size_t n, const char* path) {
    size_t start = 0;
    if (n >= 10 && d[0] == 'I' && d[1] == 'D' && d[2] == '3' && d[3] != 0xFF && d[4] != 0xFF &&
        ((d[6] | d[7] | d[8] | d[9]) & 0x80) == 0) {
        start = 10 + ((size_t{d[6]} << 21) | (size_t{d[7]} << 14) | (size_t{d[8]} << 7) | d[9]) +
                ((d[5] & 0x10) != 0 ? 10 : 0);
    }
    size_t end = n;
    if (n >= 128 && d[n - 128] == 'T' && d[n - 127] == 'A' && d[n - 126] == 'G' && start <= n - 128) end = n - 128;
    static BitStream bs;
    bs_open(bs, path);
    size_t p = start;
    while (find_sync(bs)) {
        while (p + 1 < end && !(d[p] == 0xFF && (d[p + 1] & 0xF0) == 0xF0)) ++p;
        if (p + 1 >= end || frame_position(bs) != static_cast<int64_t>(p)) {
            std::fprintf(stderr, "sync found at %lld, expected %zu\n", static_cast<long long>(frame_position(bs)), p);
            std::abort();
        }
        p += 2;
    }
    while (p + 1 < end && !(d[p] == 0xFF && (d[p + 1] & 0xF0) == 0xF0)) ++p;
    if (p + 1 < end) {
        std::fprintf(stderr, "sync at %zu not found\n", p);
        std::abort();
    }
    bs_close(bs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The stream description goes nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t settings[kSettings] = {};
    std::memcpy(settings, data, size < kSettings ? size : kSettings);
    const size_t pad = static_cast<size_t>(settings[0] >> 3) * 520;
    static std::vector<uint8_t> file;
    file.assign(pad, 0);
    if (size > kSettings) file.insert(file.end(), data + kSettings, data + size);
    const uint8_t* stream = file.data();
    const size_t stream_size = file.size();

    const int fd = memory_file();
    if (ftruncate(fd, 0) != 0) std::abort();
    if (stream_size > 0 && pwrite(fd, stream, stream_size, 0) != static_cast<ssize_t>(stream_size)) std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    rate_divisor = (settings[0] & 1) != 0 ? 2 : 1;
    const double new_level = settings[1] == 0 ? 1.0 : settings[1] * 3.9 / 100.0;
    if (new_level != level) {
        // The factor rows fold the level in; rebuild them for the new one.
        level = new_level;
        layer1_factors_pending = true;
        layer2_factors_pending = true;
    }

    check_sync_positions(stream, stream_size, path);

    std::memset(fraction, 0, sizeof fraction);
    const Outcome first = run(settings, path);
    // Left-over subband values must not reach the output.
    for (auto& ch : fraction)
        for (auto& row : ch)
            for (float& v : row) v = 12345.0f;
    const Outcome second = run(settings, path);
    if (first.hash != second.hash || first.calls != second.calls || first.flushes != second.flushes ||
        first.frames != second.frames || first.aborted != second.aborted) {
        std::fprintf(stderr, "the same input decoded twice gave different results\n");
        std::abort();
    }
    return 0;
}
