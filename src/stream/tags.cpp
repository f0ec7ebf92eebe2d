#include "stream/tags.h"

#include <algorithm>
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

uint32_t little32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// APEv2 (and v1) tag flags: a header comes first; this block is the header;
// the tag has no footer. The other bits above bit 0 (read only) are zero.
constexpr uint32_t kApeHasHeader = 0x80000000u;
constexpr uint32_t kApeNoFooter = 0x40000000u;
constexpr uint32_t kApeIsHeader = 0x20000000u;
constexpr uint32_t kApeUndefined = 0x1FFFFFFEu;
// The smallest item: value size and flags, a key of 2 characters and its
// terminating zero.
constexpr int64_t kApeSmallestItem = 4 + 4 + 2 + 1;

// Whether the items of an APE tag, `count` of them from `from` on, fill
// exactly the bytes up to `to`: each a value size, flags, a key of 2 to 255
// printable characters ended by a zero, then the value.
bool ape_items_fill(int64_t from, int64_t to, uint32_t count, const ReadAt& read_at) {
    if (to - from < static_cast<int64_t>(count) * kApeSmallestItem) return false;
    int64_t at = from;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t item[8 + 256];
        const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof item, to - at));
        if (want < 8 + 3 || read_at(at, item, want) != want) return false;
        size_t key = 0;
        while (8 + key < want && item[8 + key] != 0) {
            if (item[8 + key] < 0x20 || item[8 + key] > 0x7E) return false;
            ++key;
        }
        if (8 + key == want || key < 2 || key > 255) return false;
        at += 8 + static_cast<int64_t>(key) + 1 + little32(item);
        if (at > to) return false;
    }
    return at == to;
}

// The start of an APE tag whose footer ends at `end`, or -1: believed only
// when the footer's size, item count and flags agree with each other, with
// its items, and with the header where the flags say there is one.
int64_t ape_tag_before(int64_t end, const ReadAt& read_at) {
    uint8_t f[32];
    if (end < 32 || read_at(end - 32, f, 32) != 32 || std::memcmp(f, "APETAGEX", 8) != 0) return -1;
    const uint32_t version = little32(f + 8);
    const int64_t size = little32(f + 12);  // items and footer
    const uint32_t count = little32(f + 16);
    const uint32_t flags = little32(f + 20);
    if (version != 1000 && version != 2000) return -1;
    for (int i = 24; i < 32; ++i)
        if (f[i] != 0) return -1;
    if ((flags & (kApeIsHeader | kApeNoFooter | kApeUndefined)) != 0) return -1;
    const bool header = (flags & kApeHasHeader) != 0;
    if (version == 1000 && flags != 0) return -1;
    const int64_t items = end - size;
    const int64_t start = items - (header ? 32 : 0);
    if (size < 32 || start < 0) return -1;
    if (header) {
        uint8_t h[32];
        if (read_at(start, h, 32) != 32 || std::memcmp(h, f, 20) != 0 || little32(h + 20) != (flags | kApeIsHeader) ||
            std::memcmp(h + 24, f + 24, 8) != 0)
            return -1;
    }
    return ape_items_fill(items, end - 32, count, read_at) ? start : -1;
}

// The start of an APEv2 or Lyrics3 tag that ends at `end`, or -1; `kind`
// says which.
int64_t tag_before(int64_t end, const ReadAt& read_at, TagKind& kind) {
    kind = TagKind::apev2;
    const int64_t ape = ape_tag_before(end, read_at);
    if (ape >= 0) return ape;
    kind = TagKind::lyrics3;
    uint8_t f[15];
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
