#include "stream/program_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace harlune {

namespace {

constexpr size_t kReadChunk = 65536;
// A PES packet is at most 6 + 65535 bytes.
constexpr size_t kMaxPacket = 6 + 65535;

bool is_audio_id(int id) { return id >= 0xC0 && id <= 0xDF; }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ProgramStreamSource::ProgramStreamSource(std::unique_ptr<ByteSource> inner, const StreamChoice& choice)
    : DemuxSource(std::move(inner), kReadChunk + kMaxPacket) {
    if (choice.pid >= 0) selected_ = choice.pid;
}

bool ProgramStreamSource::produce() {
    for (int k = 0; k < 64; ++k) {
        size_t avail = fill(4);
        if (avail < 4) {
            in_pos_ = in_len_;
            return false;
        }
        const uint8_t* p = in_.data() + in_pos_;
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
            // Not a start code: on to the next byte 0 that may begin one.
            const void* zero = std::memchr(p + 1, 0, avail - 1);
            const size_t step = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : avail;
            in_pos_ += step;
            junk_ += static_cast<int64_t>(step);
            continue;
        }
        const int code = p[3];
        size_t length = 0;
        if (code == 0xBA) {
            // A pack header: 12 bytes in MPEG-1, 14 and its stuffing in MPEG-2.
            avail = fill(14);
            p = in_.data() + in_pos_;
            if (avail >= 5 && (p[4] & 0xC0) == 0x40) length = avail >= 14 ? 14 + (p[13] & 7u) : 14;
            else if (avail >= 5 && (p[4] & 0xF0) == 0x20) length = 12;
        } else if (code == 0xB9) {
            length = 4;  // the end code (joined streams go on after it)
        } else if (code >= 0xBB) {
            // The system header and every PES packet say their length.
            avail = fill(6);
            p = in_.data() + in_pos_;
            if (avail >= 6) length = 6 + (size_t{p[4]} << 8 | p[5]);
        }
        if (length == 0) {
            // A start code that begins nothing here.
            in_pos_ += 1;
            junk_ += 1;
            continue;
        }
        pass_inner_events(inner_read() - static_cast<int64_t>(in_len_ - in_pos_));
        if (junk_ > 0 && selected_ >= 0) note_gap("byte", "bytes", junk_, " of junk skipped");
        junk_ = 0;
        avail = fill(length);
        p = in_.data() + in_pos_;
        const size_t take = std::min(length, avail);  // cut short at the end of the data
        if (code >= 0xBB && code != 0xBB) {
            if (selected_ < 0 && is_audio_id(code)) selected_ = code;
            if (code == selected_) audio_packet(p, take);
        }
        in_pos_ += take;
    }
    return true;
}

void ProgramStreamSource::audio_packet(const uint8_t* p, size_t n) {
    size_t i = 6;
    if (n > 6 && (p[6] & 0xC0) == 0x80) {
        // MPEG-2: flags, then the header data's length.
        if (n < 9) return;
        i = 9 + size_t{p[8]};
    } else {
        // MPEG-1: stuffing, the buffer size, then the time stamps.
        while (i < n && i < 6 + 16 && p[i] == 0xFF) ++i;
        if (i < n && (p[i] & 0xC0) == 0x40) i += 2;
        if (i >= n) return;
        if ((p[i] & 0xF0) == 0x20) i += 5;
        else if ((p[i] & 0xF0) == 0x30) i += 10;
        else if (p[i] == 0x0F) i += 1;
        else {
            note_gap("damaged PES header", "damaged PES headers", 1, "");
            return;
        }
    }
    if (i < n) emit(p + i, n - i);
}

bool ProgramStreamSource::stream_line(SourceLine& line) const {
    if (selected_ < 0) return false;
    char text[48];
    std::snprintf(text, sizeof text, "MPEG-PS, audio stream 0x%02X", static_cast<unsigned>(selected_));
    line.label = "stream";
    line.text = text;
    return true;
}

bool is_cdxa(const uint8_t* p, size_t n) {
    return n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "CDXA", 4) == 0;
}

CdxaSource::CdxaSource(std::unique_ptr<ByteSource> inner) : DemuxSource(std::move(inner)), sector_(kSector) {}

bool CdxaSource::start() {
    uint8_t head[12];
    if (read_inner(head, sizeof head) < sizeof head || !is_cdxa(head, sizeof head)) return false;
    // The chunks up to "data" (the format chunk, perhaps others).
    for (;;) {
        uint8_t chunk[8];
        if (read_inner(chunk, sizeof chunk) < sizeof chunk) return false;
        if (std::memcmp(chunk, "data", 4) == 0) return true;
        uint32_t skip = le32(chunk + 4);
        skip += skip & 1;  // chunks are padded to an even length
        while (skip > 0) {
            const size_t want = std::min<size_t>(skip, sector_.size());
            if (read_inner(sector_.data(), want) < want) return false;
            skip -= static_cast<uint32_t>(want);
        }
    }
}

bool CdxaSource::produce() {
    if (!started_) {
        started_ = true;
        if (!start()) return false;
    }
    pass_inner_events(inner_read());
    const size_t got = read_inner(sector_.data(), kSector);
    if (got > kDataOffset) emit(sector_.data() + kDataOffset, std::min(got, kDataOffset + kData) - kDataOffset);
    return got == kSector;
}

}  // namespace harlune
