// Block-buffered bit reader over the input file, and frame synchronisation.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kBlockSize = 16384;

struct BitStream {
    std::FILE* file = nullptr;
    uint8_t* buffer = nullptr;   // kBlockSize bytes (+ slack for word loads)
    int valid_bytes = 0;
    int read_pos = 0;            // offset of the next 32-bit word to load
    uint32_t cache = 0;          // big-endian word being read
    int bits_left = 0;           // unread bits at the bottom of cache
    bool end_of_file = false;    // the block in buffer came from a short read
    bool past_end = false;       // a read found no data left: one-bits from now on
    int64_t base_pos = 0;        // file offset of buffer[0], a multiple of kBlockSize
    // End of the frame whose header was parsed last, when its length can be
    // computed from the header; -1 otherwise. find_sync resumes there, so
    // sync patterns inside a frame's unread data are not taken for frames.
    int64_t frame_end = -1;
};

// Bit masks 2^n - 1 for n = 0..16.
extern const uint16_t bit_mask[17];

void bs_open(BitStream& bs, const char* name);
void bs_close(BitStream& bs);
void bs_seek(BitStream& bs, int64_t position);
uint32_t bs_refill(BitStream& bs, int n);

// The next n bits (0..16), most significant first; one-bits past the end.
inline uint32_t getbits(BitStream& bs, int n) {
    if (bs.bits_left >= n) {
        bs.bits_left -= n;
        return static_cast<uint32_t>(static_cast<uint64_t>(bs.cache) >> bs.bits_left) & bit_mask[n];
    }
    return bs_refill(bs, n);
}

bool find_sync(BitStream& bs);
int64_t frame_position(const BitStream& bs);

// Byte offset of the next bit to be read (rounded down to its byte).
int64_t bs_tell(const BitStream& bs);
