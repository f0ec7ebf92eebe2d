// Frame CRC: polynomial x^16 + x^15 + x^2 + 1, register preset to all ones,
// fed most significant bit first over the protected bits of the frame.
#include "decode/frame.h"
#include "decode/frame_crc.h"

#include <algorithm>

namespace harlune {

void crc_update(unsigned value, int n, unsigned& reg) {
    for (int i = n - 1; i >= 0; --i) {
        unsigned t = ((reg >> 15) ^ (value >> i)) & 1u;
        reg = (reg << 1) & 0xFFFFu;
        if (t) reg ^= 0x8005u;
    }
}

namespace {

// The register fed a whole byte, most significant bit first, in one step:
// the low byte moves up untouched, and the high byte XOR the byte fed gives
// what the 8 single steps of crc_update add, looked up here.
struct ByteTable {
    uint16_t add[256] = {};
};

constexpr ByteTable make_byte_table() {
    ByteTable t;
    for (unsigned top = 0; top < 256; ++top) {
        unsigned reg = top << 8;
        for (int i = 0; i < 8; ++i) reg = (reg & 0x8000u) != 0 ? ((reg << 1) & 0xFFFFu) ^ 0x8005u : (reg << 1) & 0xFFFFu;
        t.add[top] = static_cast<uint16_t>(reg);
    }
    return t;
}

constexpr ByteTable kBytes = make_byte_table();

// The fields a CRC covers, gathered into bytes for the register: the same
// result as crc_update on each field in turn, a step a byte rather than a
// step a bit.
class CrcFields {
public:
    // The low n bits (0..16) of the value.
    void put(unsigned value, int n) {
        pending_ = (pending_ << n) | (value & ((1u << n) - 1u));
        bits_ += n;
        while (bits_ >= 8) {
            bits_ -= 8;
            const unsigned byte = static_cast<unsigned>(pending_ >> bits_) & 0xFFu;
            reg_ = ((reg_ << 8) & 0xFFFFu) ^ kBytes.add[((reg_ >> 8) ^ byte) & 0xFFu];
        }
    }
    // The register once the bits short of a byte are fed too.
    uint16_t value() {
        crc_update(static_cast<unsigned>(pending_) & ((1u << bits_) - 1u), bits_, reg_);
        bits_ = 0;
        return static_cast<uint16_t>(reg_);
    }

private:
    uint64_t pending_ = 0;  // its low bits_ bits are not fed yet
    int bits_ = 0;
    unsigned reg_ = 0xFFFF;
};

// The last 16 bits of the header, in header order.
void header_crc(const FrameHeader& h, CrcFields& crc) {
    crc.put(static_cast<unsigned>(h.bitrate_index), 4);
    crc.put(static_cast<unsigned>(h.sampling_index), 2);
    crc.put(static_cast<unsigned>(h.padding), 1);
    crc.put(static_cast<unsigned>(h.private_bit), 1);
    crc.put(static_cast<unsigned>(h.mode), 2);
    crc.put(static_cast<unsigned>(h.mode_extension), 2);
    crc.put(static_cast<unsigned>(h.copyright), 1);
    crc.put(static_cast<unsigned>(h.original), 1);
    crc.put(static_cast<unsigned>(h.emphasis), 2);
}

// Channels that carry their own code in subband sb.
int coded_channels(const FrameInfo& info, int sb) { return sb < info.jsbound ? info.channels : 1; }

}  // namespace

uint16_t layer1_crc(const FrameInfo& info, const uint8_t allocation[2][32]) {
    CrcFields crc;
    header_crc(info.header, crc);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < coded_channels(info, sb); ++ch) crc.put(allocation[ch][sb], 4);
    return crc.value();
}

uint16_t layer2_crc(const FrameInfo& info, const uint8_t nbal[32], const uint8_t allocation[2][32],
                    const uint8_t scfsi[2][32]) {
    int sblimit = std::min(info.sblimit, 32);
    CrcFields crc;
    header_crc(info.header, crc);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < coded_channels(info, sb); ++ch) crc.put(allocation[ch][sb], nbal[sb]);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) crc.put(scfsi[ch][sb], 2);
    return crc.value();
}

}  // namespace harlune
