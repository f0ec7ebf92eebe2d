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

}  // namespace

void bs_open(BitStream& bs, ByteSource& source, int64_t data_end) {
    bs.storage.reset(new (std::nothrow) uint8_t[kBlockSize + kSlack]());
    if (bs.storage == nullptr) throw FatalError("Not enough memory...");
    bs.source = &source;
    bs.buffer = bs.storage.get();
    bs.data_end = data_end;
    bs_seek(bs, 0);
}

void bs_close(BitStream& bs) {
    bs.storage.reset();
    bs.buffer = nullptr;
    bs.source = nullptr;
}

bool bs_seek(BitStream& bs, int64_t position) {
    if (position < 0) position = 0;
    const int64_t base = position - position % kBlockSize;
    if (!bs.source->seek(base)) return false;
    bs.base_pos = base;
    bs.end_of_file = false;
    read_block(bs);
    bs.past_end = false;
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

void bs_goto(BitStream& bs, int64_t position) {
    const int64_t offset = position - bs.base_pos;
    if (offset >= 0 && offset < bs.valid_bytes) {
        // In the block at hand: no read.
        position_in_block(bs, static_cast<int>(offset));
        bs.past_end = false;
    } else {
        bs_seek(bs, position);
    }
}

bool find_sync(BitStream& bs) {
    bs.bits_left -= bs.bits_left % 8;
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
