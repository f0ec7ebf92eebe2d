// Frame CRC: polynomial x^16 + x^15 + x^2 + 1, register preset to all ones,
// fed most significant bit first over the protected bits of the frame.
#include "stream/crc.h"

#include <algorithm>

namespace harlune {

void crc_update(unsigned value, int n, unsigned& reg) {
    for (int i = n - 1; i >= 0; --i) {
        unsigned t = ((reg >> 15) ^ (value >> i)) & 1u;
        reg = (reg << 1) & 0xFFFFu;
        if (t) reg ^= 0x8005u;
    }
}

uint16_t read_crc_word(BitStream& bs) { return static_cast<uint16_t>(getbits(bs, 16)); }

namespace {

// The last 16 bits of the header, in header order.
unsigned header_crc(const FrameHeader& h) {
    unsigned reg = 0xFFFF;
    crc_update(static_cast<unsigned>(h.bitrate_index), 4, reg);
    crc_update(static_cast<unsigned>(h.sampling_index), 2, reg);
    crc_update(static_cast<unsigned>(h.padding), 1, reg);
    crc_update(static_cast<unsigned>(h.private_bit), 1, reg);
    crc_update(static_cast<unsigned>(h.mode), 2, reg);
    crc_update(static_cast<unsigned>(h.mode_extension), 2, reg);
    crc_update(static_cast<unsigned>(h.copyright), 1, reg);
    crc_update(static_cast<unsigned>(h.original), 1, reg);
    crc_update(static_cast<unsigned>(h.emphasis), 2, reg);
    return reg;
}

// Channels that carry their own code in subband sb.
int coded_channels(const FrameInfo& info, int sb) { return sb < info.jsbound ? info.channels : 1; }

}  // namespace

uint16_t layer1_crc(const FrameInfo& info, const uint8_t allocation[2][32]) {
    unsigned reg = header_crc(info.header);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < coded_channels(info, sb); ++ch) crc_update(allocation[ch][sb], 4, reg);
    return static_cast<uint16_t>(reg);
}

uint16_t layer2_crc(const FrameInfo& info, const uint8_t nbal[32], const uint8_t allocation[2][32],
                    const uint8_t scfsi[2][32]) {
    int sblimit = std::min(info.sblimit, 32);
    unsigned reg = header_crc(info.header);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < coded_channels(info, sb); ++ch) crc_update(allocation[ch][sb], nbal[sb], reg);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < info.channels; ++ch)
            if (allocation[ch][sb] != 0) crc_update(scfsi[ch][sb], 2, reg);
    return static_cast<uint16_t>(reg);
}

}  // namespace harlune
