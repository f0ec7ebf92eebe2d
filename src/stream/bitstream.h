// Block-buffered bit reader over a byte source, and frame synchronisation.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/byte_source.h"

namespace harlune {

constexpr int kBlockSize = 16384;

struct BitStream {
    ByteSource* source = nullptr;  // not owned
    uint8_t* buffer = nullptr;     // kBlockSize bytes (+ slack for word loads)
    std::unique_ptr<uint8_t[]> storage;  // owns buffer
    int valid_bytes = 0;
    int read_pos = 0;            // offset of the next 32-bit word to load
    uint32_t cache = 0;          // big-endian word being read
    int bits_left = 0;           // unread bits at the bottom of cache
    bool end_of_file = false;    // the block in buffer came from a short read
    bool past_end = false;       // a read found no data left: one-bits from now on
    int64_t base_pos = 0;        // file offset of buffer[0], a multiple of kBlockSize
    // Where the audio data end: the start of the tags at the end of the data
    // (their bytes are never read as audio), or -1 for the data's end.
    int64_t data_end = -1;
};

// Bit masks 2^n - 1 for n = 0..16.
inline constexpr uint16_t bit_mask[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

// Starts reading `source` (which must outlive the reader) at byte 0; nothing
// at or after `data_end` (-1: the data's end) is read. Throws
// FatalError("Not enough memory...") when the buffer cannot be had.
void bs_open(BitStream& bs, ByteSource& source, int64_t data_end = -1);
void bs_close(BitStream& bs);
// False when the source cannot go to that position (a stream cannot go
// back); the reader is then unchanged.
bool bs_seek(BitStream& bs, int64_t position);
uint32_t bs_refill(BitStream& bs, int n);

// The next n bits (0..16), most significant first; one-bits past the end.
inline uint32_t getbits(BitStream& bs, int n) {
    if (bs.bits_left >= n) {
        bs.bits_left -= n;
        return static_cast<uint32_t>(static_cast<uint64_t>(bs.cache) >> bs.bits_left) & bit_mask[n];
    }
    return bs_refill(bs, n);
}

// getbits over a copy of the cache word and its bit count held in locals, for
// loops that read many fields: the common case never touches the stream in
// memory; a refill writes the copy back, refills and takes the result over.
// The stream is up to date again when the reader goes out of scope.
class BitReader {
public:
    explicit BitReader(BitStream& bs) : bs_(bs), cache_(bs.cache), left_(bs.bits_left) {}
    ~BitReader() {
        bs_.cache = cache_;
        bs_.bits_left = left_;
    }
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    uint32_t get(int n) {
        if (left_ >= n) {
            left_ -= n;
            return static_cast<uint32_t>(static_cast<uint64_t>(cache_) >> left_) & bit_mask[n];
        }
        bs_.cache = cache_;
        bs_.bits_left = left_;
        const uint32_t v = bs_refill(bs_, n);
        cache_ = bs_.cache;
        left_ = bs_.bits_left;
        return v;
    }

private:
    BitStream& bs_;
    uint32_t cache_;
    int left_;
};

// Direct access for readers that know how many bits at most a run of fields
// takes: while bs_direct_ok holds, those bits all lie in the current block,
// and fields can be taken by bit position from the buffer without a refill
// (each read sees the 57 bits from position p on, most significant first).
// bs_set_bit_position then leaves the stream exactly as getbits would have
// after reading up to that position: cache holds the word the position falls
// in (the one before it at a word boundary), bits_left its unread bits.
inline int64_t bs_bit_position(const BitStream& bs) {
    return static_cast<int64_t>(bs.read_pos) * 8 - bs.bits_left;
}
inline bool bs_direct_ok(const BitStream& bs, int bits) {
    return !bs.past_end && bs_bit_position(bs) + bits <= static_cast<int64_t>(bs.valid_bytes) * 8;
}
inline uint64_t bs_load64(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint64_t bs_peek(const BitStream& bs, int64_t position) {
    return bs_load64(bs.buffer + (position >> 3)) << (position & 7);
}
inline void bs_set_bit_position(BitStream& bs, int64_t position) {
    const int read_pos = static_cast<int>(((position + 31) >> 5) << 2);
    uint32_t word;
    __builtin_memcpy(&word, bs.buffer + read_pos - 4, 4);
    bs.cache = __builtin_bswap32(word);
    bs.read_pos = read_pos;
    bs.bits_left = static_cast<int>(static_cast<int64_t>(read_pos) * 8 - position);
}

// Makes the byte at `position` the next one read, within the block at hand
// when it lies there.
void bs_goto(BitStream& bs, int64_t position);

// Moves to just after the next sync word (twelve one-bits from a byte
// boundary on); false once the data are exhausted. This is the plain search:
// which sync words begin frames is the frame search's to say.
bool find_sync(BitStream& bs);
int64_t frame_position(const BitStream& bs);

// Byte offset of the next bit to be read (rounded down to its byte).
int64_t bs_tell(const BitStream& bs);

}  // namespace harlune
