// Tags that are not audio: an ID3v2 tag at the start of the data, and ID3v1,
// APEv2 and Lyrics3 tags at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace harlune {

// The bytes of an ID3v2 tag that begins with these bytes (its 10-byte header,
// the size in its four 7-bit bytes and the 10-byte footer when flag bit 4
// announces one); 0 when they begin no valid tag.
int64_t id3v2_tag_size(const uint8_t* head, size_t n);

// Reads up to n bytes at a position into dst; the count read (0 when the
// bytes cannot be had).
using ReadAt = std::function<size_t(int64_t position, uint8_t* dst, size_t n)>;

enum class TagKind { id3v2, apev2, id3v1, lyrics3 };

// Where a tag lies in the data.
struct TagRange {
    TagKind kind;
    int64_t offset;
    int64_t size;
};

// A tag's bytes as the data hold them, for a reader of its text, and its
// size in the data (its bytes may have been cut short).
struct TagBytes {
    TagKind kind;
    int64_t offset;
    std::vector<uint8_t> bytes;
    int64_t size;
};

// Where the tags at the end of data that end at `end` begin (`end` when there
// are none): an ID3v1 tag last, before it APEv2 and Lyrics3 tags in any order.
// With `found`, each tag's place is added to it, the last in the data first.
int64_t trailing_tags_start(int64_t end, const ReadAt& read_at, std::vector<TagRange>* found = nullptr);

}  // namespace harlune
