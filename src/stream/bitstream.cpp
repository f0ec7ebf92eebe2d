// Block-buffered bit reader over the input file, and frame synchronisation.
#include "bitstream.h"

#include <cstring>
#include <new>

#include "common/errors.h"

namespace harlune {

namespace {

// Bytes after the block that are always zero, so that a word load near the
// end of the buffer never reaches outside it.
constexpr int kSlack = 8;

uint32_t load_word(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Reads the next block of the file into the buffer; a short read zero-fills
// the rest and marks the end of the file. Read errors count as the end.
void read_block(BitStream& bs) {
    size_t want = kBlockSize;
    if (bs.data_end >= 0) {
        // Nothing at or after the end of the audio data is read.
        const int64_t room = bs.data_end - bs.base_pos;
        want = room <= 0 ? 0 : room < kBlockSize ? static_cast<size_t>(room) : want;
    }
    size_t got = want > 0 ? bs.source->read(bs.buffer, want) : 0;
    if (got == static_cast<size_t>(kBlockSize)) {
        bs.valid_bytes = kBlockSize;
        bs.end_of_file = false;
    } else {
        std::memset(bs.buffer + got, 0, static_cast<size_t>(kBlockSize) - got);
        bs.valid_bytes = static_cast<int>(got);
        bs.end_of_file = true;
    }
}

// Makes the byte at offset o of the buffer the next one read.
void position_in_block(BitStream& bs, int o) {
    int r = o % 4;
    bs.cache = load_word(bs.buffer + (o - r));
    bs.read_pos = o - r + 4;
    bs.bits_left = 8 * (4 - r);
}

// Bytes of an ID3v2 tag at the start of the data (its 10-byte header, the
// size its header gives in four 7-bit bytes, and the 10-byte footer when flag
// bit 4 announces one), from the first bytes; 0 when they are no tag's.
int64_t id3v2_size(const uint8_t* h, size_t n) {
    if (n < 10) return 0;
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF) return 0;
    if (((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) return 0;
    const int64_t size = (static_cast<int64_t>(h[6]) << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
    return 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);
}

// The offset of an ID3v1 tag ("TAG" and 125 bytes) that ends the data, or -1.
int64_t id3v1_start(ByteSource& source) {
    const int64_t size = source.size();
    if (size < 128 || !source.seek(size - 128)) return -1;
    uint8_t tag[3];
    if (source.read(tag, 3) != 3 || std::memcmp(tag, "TAG", 3) != 0) return -1;
    return size - 128;
}

}  // namespace

void bs_open(BitStream& bs, ByteSource& source) {
    bs.storage.reset(new (std::nothrow) uint8_t[kBlockSize + kSlack]());
    if (bs.storage == nullptr) throw FatalError("Not enough memory...");
    bs.source = &source;
    bs.buffer = bs.storage.get();
    bs.frame_end = -1;
    // Tags are not audio: a leading ID3v2 tag is passed over whole, so no
    // pattern inside it is taken for a frame, and the data end before an
    // ID3v1 tag at the end of a file. Positions stay those of the file.
    bs.data_end = -1;
    int64_t tag_end = 0;
    if (source.seekable()) {
        uint8_t head[10];
        source.seek(0);
        tag_end = id3v2_size(head, source.read(head, sizeof head));
        bs.data_end = id3v1_start(source);
        if (bs.data_end >= 0 && tag_end > bs.data_end) bs.data_end = -1;  // the tags overlap: keep all
    } else {
        // A stream cannot go back to read its start again: the first block
        // is read once and the tag looked for in it.
        bs.base_pos = 0;
        bs.end_of_file = false;
        read_block(bs);
        tag_end = id3v2_size(bs.buffer, static_cast<size_t>(bs.valid_bytes));
        bs.past_end = false;
        position_in_block(bs, 0);
    }
    bs_seek(bs, tag_end);
}

void bs_close(BitStream& bs) {
    bs.storage.reset();
    bs.buffer = nullptr;
    bs.source = nullptr;
}

bool bs_seek(BitStream& bs, int64_t position) {
    if (position < 0) position = 0;
    const int64_t base = position - position % kBlockSize;
    if (!bs.source->seekable() && base == bs.base_pos && bs.buffer != nullptr) {
        // A stream: the block in the buffer is the one wanted.
        bs.past_end = false;
        bs.frame_end = -1;
        position_in_block(bs, static_cast<int>(position - base));
        return true;
    }
    if (!bs.source->seek(base)) return false;
    bs.base_pos = base;
    bs.end_of_file = false;
    read_block(bs);
    bs.past_end = false;
    bs.frame_end = -1;
    position_in_block(bs, static_cast<int>(position - bs.base_pos));
    return true;
}

uint32_t bs_refill(BitStream& bs, int n) {
    for (;;) {
        if (bs.read_pos < bs.valid_bytes) break;
        if (bs.end_of_file) {
            // No data left: from now on every read yields one-bits; what was
            // left of the old word is dropped.
            bs.past_end = true;
            bs.cache = 0xFFFFFFFFu;
            bs.bits_left = 32 - n;
            return bit_mask[n];
        }
        bs.base_pos += kBlockSize;
        read_block(bs);
        bs.past_end = false;
        bs.read_pos = 0;
    }
    uint32_t word = load_word(bs.buffer + bs.read_pos);
    bs.read_pos += 4;
    // The old word's remaining bits, then the first n - bits_left of the new one.
    int from_new = n - bs.bits_left;
    uint32_t high = (bs.cache & bit_mask[bs.bits_left]) << from_new;
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(word) >> (32 - from_new));
    bs.cache = word;
    bs.bits_left = 32 - from_new;
    return high | low;
}

int64_t bs_tell(const BitStream& bs) {
    return bs.base_pos + bs.read_pos - (bs.bits_left + 7) / 8;
}

int64_t frame_position(const BitStream& bs) {
    return bs.base_pos + bs.read_pos - (bs.bits_left + 7) / 8 - 1;
}

// Moves forward to the end of the last parsed frame when its length is known,
// within the buffer where possible, else by a seek.
namespace {

void skip_to_frame_end(BitStream& bs) {
    int64_t target = bs.frame_end;
    bs.frame_end = -1;
    if (target < 0 || bs.past_end) return;
    if (bs_tell(bs) >= target) return;  // decoding already read past it
    int64_t offset = target - bs.base_pos;
    if (offset < kBlockSize)
        position_in_block(bs, static_cast<int>(offset));
    else
        bs_seek(bs, target);
}

}  // namespace

bool find_sync(BitStream& bs) {
    bs.bits_left -= bs.bits_left % 8;
    skip_to_frame_end(bs);
    uint32_t v = getbits(bs, 12);
    while (v != 0xFFF) {
        // The window starts at a byte boundary and moves a byte at a time, so
        // a sync word can only begin at a byte 0xFF: when the window's first
        // byte is not one, the windows up to the next 0xFF in the buffer
        // cannot match, and the search goes there at once (to the buffer's
        // last byte when there is none). Same result as the byte steps.
        if ((v >> 4) != 0xFF && !bs.past_end) {
            const int64_t o = bs_tell(bs) - bs.base_pos;  // the byte after the window's first
            if (o >= 0 && o < bs.valid_bytes) {
                const auto* hit = static_cast<const uint8_t*>(
                    std::memchr(bs.buffer + o, 0xFF, static_cast<size_t>(bs.valid_bytes - o)));
                const int64_t next = hit != nullptr ? hit - bs.buffer : bs.valid_bytes - 1;
                if (next > o) {
                    position_in_block(bs, static_cast<int>(next));
                    v = getbits(bs, 12);
                    continue;
                }
            }
        }
        v = ((v << 8) | getbits(bs, 8)) & 0xFFF;
    }
    return !bs.past_end;
}

}  // namespace harlune
