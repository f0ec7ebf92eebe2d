// A frame as the decoder reads it, and the reader of its bit fields.
//
// The frame search hands out each frame as a span of the input: the frame's
// bytes and, after them, what follows in the input, readable for kFrameReach
// bytes from the frame's first byte, which is more than any frame's fields
// can take however its header and side information read. A damaged frame
// reads on into the bytes after it, as they are. Past the data end the bits
// are one-bits: the data's last 32-bit word (counted from the input's first
// byte) is read whole, its bytes past the end as zeros, and from the end of
// that word on every field reads as one-bits, a field that the word's end
// cuts included.
#pragma once

#include <cstdint>

namespace harlune {

// The most bits a frame's fields take from its first byte on: the header and
// CRC word (48), then Layer II's side information and samples at their
// widest (two channels of 30 subbands: 188 bits of allocation, 120 of
// selection, 1080 of scale factors, 12 granules of 2880 bits), more than
// Layer I's 12976.
inline constexpr int64_t kMaxFrameBits = 48 + 188 + 120 + 1080 + 12 * 2880;
// Bytes of a span readable from its first byte: every field, and the 8 bytes
// a read of the 57 bits from any of its positions loads.
inline constexpr int64_t kFrameReach = (kMaxFrameBits + 7) / 8 + 8;

struct FrameSpan {
    int64_t position = 0;  // of the frame's first byte in the input
    int64_t length = 0;    // the frame's bytes (the guard follows them)
    // From the frame's first byte, kFrameReach bytes; nullptr for no frame.
    // Valid until the next call on the frame search.
    const uint8_t* bytes = nullptr;
    // Bits from the frame's first one up to the end of the data's last word;
    // a field that reaches past them reads as one-bits. At least
    // 8 * kFrameReach when the data end lies farther on.
    int64_t data_bits = 0;
};

// The 64 bits from bit `bit` of `bytes` on, most significant first: of them,
// the 57 from the position on are the data's.
inline uint64_t load_bits(const uint8_t* bytes, int64_t bit) {
    uint64_t v;
    __builtin_memcpy(&v, bytes + (bit >> 3), 8);
    return __builtin_bswap64(v) << (bit & 7);
}

// For readers that take fields by their position: the span with the bits
// from `cut` (where a field begins that the data end cuts) up to its data
// bits made one-bits, in `scratch` (kFrameReach bytes), so that the field
// reads as one-bits whole, as BitReader gives it; the span itself when `cut`
// is -1.
inline FrameSpan with_field_cut(const FrameSpan& span, int64_t cut, uint8_t* scratch) {
    if (cut < 0) return span;
    __builtin_memcpy(scratch, span.bytes, kFrameReach);
    for (int64_t bit = cut; bit < span.data_bits; ++bit) scratch[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
    FrameSpan s = span;
    s.bytes = scratch;
    return s;
}

// Where bit `data_bits` of a span falls among 12 granules of `width` bits
// each from bit `start` on: false where it falls before or after them or at
// a granule's first bit (it then cuts no field of theirs); else the first
// bit of its granule and its place in it.
inline bool bit_in_granules(int64_t start, int64_t data_bits, int64_t width, int64_t& granule, int64_t& offset) {
    const int64_t into = data_bits - start;
    if (width == 0 || into <= 0 || into >= 12 * width || into % width == 0) return false;
    granule = start + into / width * width;
    offset = into % width;
    return true;
}

// Reads a span's fields in order, most significant bit first, from a 64-bit
// cache that holds at least 57 bits after each refill.
class BitReader {
public:
    explicit BitReader(const FrameSpan& span, int64_t bit = 0)
        : bytes_(span.bytes), data_bits_(span.data_bits), next_(bit) {}

    // The next n bits (0..32).
    uint32_t get(int n) { return static_cast<uint32_t>(take(n)); }
    // The next `count` fields of `width` bits each (count * width at most
    // 57), the first in the highest bits of the result: one read for all of
    // them, except where the data end cuts one of them.
    uint64_t get_fields(int count, int width) {
        const int n = count * width;
        if (left_ < n && next_ - left_ + n > data_bits_) return fields_at_end(count, width);
        return take(n);
    }
    // The bit position of the next field, from the frame's first bit.
    int64_t position() const { return next_ - left_; }
    // Whether the next n bits lie before the data end: a reader may then
    // take them by their positions from bytes() (load_bits gives what get
    // would) and skip() them.
    bool holds(int64_t n) const { return position() + n <= data_bits_; }
    const uint8_t* bytes() const { return bytes_; }
    void skip(int64_t n) {
        next_ = position() + n;
        left_ = 0;
        cache_ = 0;
    }

private:
    uint64_t take(int n) {
        if (left_ < n) refill(n);
        const uint64_t v = (cache_ >> 1) >> (63 - n);  // n = 0 gives 0
        cache_ <<= n;
        left_ -= n;
        return v;
    }
    void refill(int n) {
        const int64_t at = next_ - left_;
        if (at + n > data_bits_) {
            // Past the data end: one-bits, this field's all of them.
            cache_ = ~uint64_t{0};
            left_ = 64;
            next_ = at + 64;
            return;
        }
        cache_ = load_bits(bytes_, at);
        left_ = 64 - static_cast<int>(at & 7);
        next_ = at + left_;
        if (next_ > data_bits_) {
            left_ -= static_cast<int>(next_ - data_bits_);
            next_ = data_bits_;
        }
    }
    uint64_t fields_at_end(int count, int width) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = v << width | take(width);
        return v;
    }

    const uint8_t* bytes_;
    int64_t data_bits_;
    uint64_t cache_ = 0;
    int left_ = 0;      // bits of the cache not yet taken
    int64_t next_ = 0;  // the bit position just after the cache's bits
};

}  // namespace harlune
