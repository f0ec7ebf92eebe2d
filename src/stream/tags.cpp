#include "stream/tags.h"

#include <cstring>
#include <string>

namespace harlune {

int64_t id3v2_tag_size(const uint8_t* h, size_t n) {
    if (n < 10) return 0;
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF) return 0;
    if (((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) return 0;
    const int64_t size = (static_cast<int64_t>(h[6]) << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
    return 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);
}

namespace {

// Lyrics3 version 1: "LYRICSBEGIN", at most 5100 bytes of text, "LYRICSEND".
constexpr int64_t kLyrics1Reach = 5100 + 11 + 9;

bool bytes_are(const ReadAt& read_at, int64_t at, const char* text) {
    const size_t n = std::strlen(text);
    if (at < 0) return false;
    uint8_t buf[16];
    return read_at(at, buf, n) == n && std::memcmp(buf, text, n) == 0;
}

// Decimal digits as a number; -1 when one is not a digit.
int64_t digits(const uint8_t* p, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The start of an APEv2 or Lyrics3 tag that ends at `end`, or -1; `kind`
// says which.
int64_t tag_before(int64_t end, const ReadAt& read_at, TagKind& kind) {
    uint8_t f[32];
    if (end >= 32 && read_at(end - 32, f, 32) == 32 && std::memcmp(f, "APETAGEX", 8) == 0) {
        // The footer: the size of items and footer, and whether a 32-byte
        // header comes first.
        const int64_t size = static_cast<int64_t>(f[12]) | (static_cast<int64_t>(f[13]) << 8) |
                             (static_cast<int64_t>(f[14]) << 16) | (static_cast<int64_t>(f[15]) << 24);
        const bool header = (f[23] & 0x80) != 0;
        const int64_t start = end - size - (header ? 32 : 0);
        kind = TagKind::apev2;
        if (size >= 32 && start >= 0) return start;
    }
    kind = TagKind::lyrics3;
    if (end >= 15 && read_at(end - 15, f, 15) == 15 && std::memcmp(f + 6, "LYRICS200", 9) == 0) {
        // Version 2: its size (without the last 15 bytes) in six digits.
        const int64_t size = digits(f, 6);
        const int64_t start = end - 15 - size;
        if (size >= 11 && start >= 0 && bytes_are(read_at, start, "LYRICSBEGIN")) return start;
    }
    if (bytes_are(read_at, end - 9, "LYRICSEND")) {
        const int64_t from = end - kLyrics1Reach > 0 ? end - kLyrics1Reach : 0;
        std::string text(static_cast<size_t>(end - from), '\0');
        const size_t got = read_at(from, reinterpret_cast<uint8_t*>(text.data()), text.size());
        text.resize(got);
        const size_t at = text.rfind("LYRICSBEGIN");
        if (at != std::string::npos) return from + static_cast<int64_t>(at);
    }
    return -1;
}

}  // namespace

int64_t trailing_tags_start(int64_t end, const ReadAt& read_at, std::vector<TagRange>* found) {
    if (end >= 128 && bytes_are(read_at, end - 128, "TAG")) {
        end -= 128;
        if (found != nullptr) found->push_back({TagKind::id3v1, end, 128});
    }
    for (;;) {
        TagKind kind = TagKind::apev2;
        const int64_t start = tag_before(end, read_at, kind);
        if (start < 0 || start >= end) return end;
        if (found != nullptr) found->push_back({kind, start, end - start});
        end = start;
    }
}

}  // namespace harlune
