// Bit-exact writer of MPEG-1 audio frames (and of MPEG-2's low sampling
// rates, ID 0) for test fixtures.
//
// BitWriter puts fields most significant bit first, as the reader takes them.
// On top of it, build_layer1_frame and build_layer2_frame write a whole Layer I
// or Layer II frame from field values: header, CRC word (computed from the
// protected fields as they are written, or a chosen one), allocation, scfsi,
// scale factors, the sample codes of all 12 granules, then ancillary bytes and
// zero padding to the frame's length. build_raw_frame writes a header and any
// payload (Layer III, free format, reserved values).
//
// Everything here is written from the stream format itself and shares no code
// with the decoder, so a fixture checks the decoder instead of echoing it.
//
// Example:
//     bitwriter::Layer2Frame f;                       // 44.1 kHz stereo 128 kbit/s
//     f.header.crc_present = 1;
//     f.allocation[0][0] = 3;  f.scalefactor[0][0][0] = 10;
//     f.sample[0][0][0][0] = 6;                        // granule 0, channel 0, row 0, sb 0
//     std::vector<uint8_t> stream = bitwriter::build_layer2_frame(f).bytes;
//     bitwriter::write_file(path, stream);
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/header.h"

namespace bitwriter {

using harlune::FrameHeader;

// ---------------------------------------------------------------- bit writer

class BitWriter {
public:
    // Appends the low nbits (0..32) of value, most significant first.
    void put(uint32_t value, int nbits) {
        if (nbits < 0 || nbits > 32) throw std::invalid_argument("BitWriter::put: width out of range");
        for (int i = nbits - 1; i >= 0; --i) put_bit((value >> i) & 1u);
    }
    // Appends whole bytes (at the current bit position, aligned or not).
    void put_bytes(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) put(b, 8);
    }
    // Zero bits up to the next byte boundary (none when already aligned).
    void align() {
        while (bits_ % 8 != 0) put_bit(0);
    }
    // Aligns, then appends zero bytes until the output is byte_length long.
    // Throws std::length_error when more than that is written already.
    void pad_to(size_t byte_length) {
        align();
        if (bytes_.size() > byte_length) throw std::length_error("BitWriter::pad_to: content longer than length");
        while (bytes_.size() < byte_length) put(0, 8);
    }
    // Replaces nbits already written, starting at bit offset bit_pos.
    void overwrite(size_t bit_pos, uint32_t value, int nbits) {
        if (bit_pos + static_cast<size_t>(nbits) > bits_) throw std::out_of_range("BitWriter::overwrite");
        for (int i = 0; i < nbits; ++i) {
            size_t p = bit_pos + static_cast<size_t>(i);
            uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
            if ((value >> (nbits - 1 - i)) & 1u)
                bytes_[p / 8] = static_cast<uint8_t>(bytes_[p / 8] | mask);
            else
                bytes_[p / 8] = static_cast<uint8_t>(bytes_[p / 8] & ~mask);
        }
    }
    size_t bit_count() const { return bits_; }
    bool aligned() const { return bits_ % 8 == 0; }
    // The bytes written; a partial last byte is completed with zero bits.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void put_bit(uint32_t bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (bits_ % 8)));
        ++bits_;
    }
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// CRC-16 of the frame check: polynomial 0x8005, preset 0xFFFF, fed most
// significant bit first; counts the bits it was fed.
class Crc16 {
public:
    void put(uint32_t value, int nbits) {
        for (int i = nbits - 1; i >= 0; --i) {
            uint32_t bit = (value >> i) & 1u;
            uint32_t top = (reg_ >> 15) & 1u;
            reg_ = (reg_ << 1) & 0xFFFFu;
            if (top != bit) reg_ ^= 0x8005u;
            ++bits_;
        }
    }
    uint16_t value() const { return static_cast<uint16_t>(reg_); }
    int bits() const { return bits_; }

private:
    uint32_t reg_ = 0xFFFF;
    int bits_ = 0;
};

// ------------------------------------------------------------ header values

// A header with id 1 and the given fields, everything else 0. layer is 1..3,
// or 4 for the reserved layer code 0; crc true clears the protection bit.
inline FrameHeader make_header(int layer, int bitrate_index, int sampling_index, int mode, int mode_extension = 0,
                               bool crc = false) {
    FrameHeader h;
    h.id = 1;
    h.layer = layer;
    h.crc_present = crc ? 1 : 0;
    h.bitrate_index = bitrate_index;
    h.sampling_index = sampling_index;
    h.mode = mode;
    h.mode_extension = mode_extension;
    return h;
}

inline int header_channels(const FrameHeader& h) { return h.mode == 3 ? 1 : 2; }

// Sampling rate in Hz; 0 for the reserved index. ID 0: the low rates of
// MPEG-2.
inline int rate_hz(int sampling_index, int id = 1) {
    static const int rates[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
    return rates[id & 1][sampling_index & 3];
}

// Bit rate in kbit/s of a layer (1..3) and index; 0 for free format, index 15
// and any other layer.
inline int bitrate_kbps(int layer, int bitrate_index, int id = 1) {
    static const int low[2][16] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    };
    static const int rates[3][16] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    };
    if (layer < 1 || layer > 3) return 0;
    if ((id & 1) == 0) return low[layer == 1 ? 0 : 1][bitrate_index & 15];
    return rates[layer - 1][bitrate_index & 15];
}

// Length in bytes that the header fixes (bit-rate index 1..14, rate index
// 0..2, layer 1..3, padding slot included), else 0. At the low rates a Layer
// III frame holds 576 samples.
inline int header_frame_bytes(const FrameHeader& h) {
    if (h.bitrate_index < 1 || h.bitrate_index > 14 || h.sampling_index > 2 || h.layer < 1 || h.layer > 3)
        return 0;
    long bps = 1000L * bitrate_kbps(h.layer, h.bitrate_index, h.id);
    long rate = rate_hz(h.sampling_index, h.id);
    if (h.layer == 1) return static_cast<int>((12 * bps / rate + h.padding) * 4);
    if (h.layer == 3 && h.id == 0) return static_cast<int>(72 * bps / rate + h.padding);
    return static_cast<int>(144 * bps / rate + h.padding);
}

// Writes the sync word and the 20 header bits.
inline void put_header(BitWriter& w, const FrameHeader& h) {
    w.put(0xFFF, 12);
    w.put(static_cast<uint32_t>(h.id), 1);
    w.put(static_cast<uint32_t>((4 - h.layer) & 3), 2);
    w.put(h.crc_present ? 0u : 1u, 1);
    w.put(static_cast<uint32_t>(h.bitrate_index), 4);
    w.put(static_cast<uint32_t>(h.sampling_index), 2);
    w.put(static_cast<uint32_t>(h.padding), 1);
    w.put(static_cast<uint32_t>(h.private_bit), 1);
    w.put(static_cast<uint32_t>(h.mode), 2);
    w.put(static_cast<uint32_t>(h.mode_extension), 2);
    w.put(static_cast<uint32_t>(h.copyright), 1);
    w.put(static_cast<uint32_t>(h.original), 1);
    w.put(static_cast<uint32_t>(h.emphasis), 2);
}

// The last 16 header bits, the first ones the CRC protects.
inline void crc_header(Crc16& crc, const FrameHeader& h) {
    crc.put(static_cast<uint32_t>(h.bitrate_index), 4);
    crc.put(static_cast<uint32_t>(h.sampling_index), 2);
    crc.put(static_cast<uint32_t>(h.padding), 1);
    crc.put(static_cast<uint32_t>(h.private_bit), 1);
    crc.put(static_cast<uint32_t>(h.mode), 2);
    crc.put(static_cast<uint32_t>(h.mode_extension), 2);
    crc.put(static_cast<uint32_t>(h.copyright), 1);
    crc.put(static_cast<uint32_t>(h.original), 1);
    crc.put(static_cast<uint32_t>(h.emphasis), 2);
}

// ------------------------------------------------- Layer II allocation data

// The standard's allocation table for a header: 0..3 for tables a..d (27, 30,
// 8 and 12 subbands), from the per-channel bit rate and the sampling rate;
// 4 for the one table of the low rates (ID 0, 30 subbands).
inline int layer2_table_for(const FrameHeader& h) {
    if (h.id == 0) return 4;
    int per_channel = bitrate_kbps(2, h.bitrate_index) / header_channels(h);
    int rate = rate_hz(h.sampling_index);
    if ((per_channel >= 56 && per_channel <= 80) || (rate == 48000 && per_channel >= 56)) return 0;
    if (per_channel >= 96 && rate != 48000) return 1;
    if (rate == 32000 || per_channel > 48) return 3;
    return 2;
}

inline int layer2_sblimit(int table) {
    static const int limits[5] = {27, 30, 8, 12, 30};
    return table >= 0 && table <= 4 ? limits[table] : 0;
}

// Number of quantization steps of class 1..17 (0 for class 0).
inline int class_steps(int cls) {
    static const int steps[18] = {0,   3,    5,    7,    9,    15,   31,    63,    127,
                                  255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
    return cls >= 0 && cls <= 17 ? steps[cls] : 0;
}
// Classes 1, 2 and 4 (3, 5, 9 steps) group three samples in one codeword.
inline bool class_grouped(int cls) { return cls == 1 || cls == 2 || cls == 4; }
// Bits of one codeword (grouped) or one sample (others).
inline int class_codeword_bits(int cls) {
    static const int bits[18] = {0, 5, 7, 3, 10, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return cls >= 0 && cls <= 17 ? bits[cls] : 0;
}
// Bits of one sample in its left-justified form (the width of its digit).
inline int class_width(int cls) {
    if (cls == 1) return 2;
    if (cls == 2) return 3;
    if (cls == 4) return 4;
    return class_codeword_bits(cls);
}

// Width of the allocation code of subband sb in table 0..4 (0 where the
// table carries no subband).
inline int layer2_nbal(int table, int sb) {
    if (table == 4) return sb < 4 ? 4 : sb < 11 ? 3 : sb < 30 ? 2 : 0;
    bool ab = table == 0 || table == 1;
    if (ab) {
        if (sb < 11) return 4;
        if (sb < 23) return 3;
        return sb < layer2_sblimit(table) ? 2 : 0;
    }
    if (sb < 2) return 4;
    return sb < layer2_sblimit(table) ? 3 : 0;
}

// Quantization class (1..17) selected by allocation code 1..15 in subband sb
// of table 0..4; 0 for code 0 and for codes the row does not have.
inline int layer2_class(int table, int sb, int code) {
    static const int ab_low[15] = {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    static const int ab_mid[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17};
    static const int ab_high[7] = {1, 2, 3, 4, 5, 6, 17};
    static const int ab_top[3] = {1, 2, 17};
    static const int cd_low[15] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const int cd_high[7] = {1, 2, 4, 5, 6, 7, 8};
    static const int low_mid[7] = {1, 2, 4, 5, 6, 7, 8};     // 3, 5, 9, 15, 31, 63, 127 steps
    static const int low_top[3] = {1, 2, 4};                  // 3, 5, 9 steps
    int nbal = layer2_nbal(table, sb);
    if (code <= 0 || code >= (1 << nbal)) return 0;
    if (table == 4) return sb < 4 ? code : sb < 11 ? low_mid[code - 1] : low_top[code - 1];  // 3..16383 steps
    if (table == 0 || table == 1) {
        if (sb < 3) return ab_low[code - 1];
        if (sb < 11) return ab_mid[code - 1];
        if (sb < 23) return ab_high[code - 1];
        return ab_top[code - 1];
    }
    return sb < 2 ? cd_low[code - 1] : cd_high[code - 1];
}

// ------------------------------------------------------------ frame builder

// What a builder wrote.
struct BuiltFrame {
    std::vector<uint8_t> bytes;  // the whole frame, padded to its length
    uint16_t crc = 0;            // CRC computed from the protected fields
    int protected_bits = 0;      // bits the CRC covers (16 header bits + side information)
    size_t data_bits = 0;        // bits from the sync word to the last sample bit
};

// A Layer I frame. Below the joint-stereo bound (4 * (mode_extension + 1) in
// joint stereo, else 32) each channel has its own allocation code and sample;
// from the bound on only channel 0's code and sample are written and stand
// for both channels, while each channel still has its own scale factor.
struct Layer1Frame {
    FrameHeader header = make_header(1, 12, 0, 0);  // 44.1 kHz stereo 384 kbit/s
    uint8_t allocation[2][32] = {};   // codes 0..15 (sample width code + 1)
    uint8_t scalefactor[2][32] = {};  // written where the channel's code is non-zero
    uint16_t sample[12][2][32] = {};  // [granule][channel][subband]: plain codes, not left-justified
    std::optional<uint16_t> crc_word;  // written in place of the computed CRC (bad-CRC fixtures)
    int frame_bytes = 0;              // 0: the length the header fixes, or no padding when it fixes none
    std::vector<uint8_t> ancillary;   // after the audio data, which end zero-padded to a byte boundary
};

// A Layer II frame. The channel rule is as for Layer I with the bound capped
// at the subband limit. scfsi and scale factors are written where the
// channel's code (the shared one from the bound on) is non-zero; of the three
// parts, scfsi 0 writes parts 0, 1, 2; scfsi 1 parts 0 and 2; scfsi 2 part 0;
// scfsi 3 parts 0 and 1, as the decoder spreads them (x x y, x x x, x y y).
struct Layer2Frame {
    FrameHeader header = make_header(2, 8, 0, 0);  // 44.1 kHz stereo 128 kbit/s (table a)
    int table = -1;                      // allocation table 0..3; -1: chosen from the header
    uint8_t allocation[2][32] = {};
    uint8_t scfsi[2][32] = {};
    uint8_t scalefactor[2][3][32] = {};  // [channel][part][subband]
    // [granule][channel][row][subband]: plain step codes 0..steps-1. For the
    // grouped classes rows 0..2 become the codeword s0 + n*s1 + n*n*s2 (cut to
    // the codeword width), so codes out of range give codewords above the
    // largest valid one.
    uint16_t sample[12][2][3][32] = {};
    std::optional<uint16_t> crc_word;
    int frame_bytes = 0;
    std::vector<uint8_t> ancillary;
};

namespace detail {

// Header, a CRC placeholder when protected; returns the placeholder's position.
inline size_t start_frame(BitWriter& w, const FrameHeader& h, Crc16& crc) {
    put_header(w, h);
    crc_header(crc, h);
    size_t at = w.bit_count();
    if (h.crc_present) w.put(0, 16);
    return at;
}

inline BuiltFrame finish_frame(BitWriter& w, const FrameHeader& h, const Crc16& crc, size_t crc_at,
                               std::optional<uint16_t> crc_word, int frame_bytes,
                               const std::vector<uint8_t>& ancillary) {
    BuiltFrame out;
    out.crc = crc.value();
    out.protected_bits = crc.bits();
    out.data_bits = w.bit_count();
    if (h.crc_present) w.overwrite(crc_at, crc_word ? *crc_word : crc.value(), 16);
    w.align();
    w.put_bytes(ancillary);
    int length = frame_bytes > 0 ? frame_bytes : header_frame_bytes(h);
    if (length > 0) w.pad_to(static_cast<size_t>(length));
    out.bytes = w.bytes();
    return out;
}

}  // namespace detail

inline BuiltFrame build_layer1_frame(const Layer1Frame& f) {
    const FrameHeader& h = f.header;
    int channels = header_channels(h);
    int bound = h.mode == 1 ? 4 * (h.mode_extension + 1) : 32;
    auto code = [&](int ch, int sb) { return sb < bound ? f.allocation[ch][sb] & 15 : f.allocation[0][sb] & 15; };
    BitWriter w;
    Crc16 crc;
    size_t crc_at = detail::start_frame(w, h, crc);
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            w.put(static_cast<uint32_t>(code(ch, sb)), 4);
            crc.put(static_cast<uint32_t>(code(ch, sb)), 4);
        }
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (code(ch, sb) != 0) w.put(f.scalefactor[ch][sb], 6);
    for (int g = 0; g < 12; ++g)
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch)
                if (code(ch, sb) != 0) w.put(f.sample[g][ch][sb], code(ch, sb) + 1);
    return detail::finish_frame(w, h, crc, crc_at, f.crc_word, f.frame_bytes, f.ancillary);
}

inline BuiltFrame build_layer2_frame(const Layer2Frame& f) {
    const FrameHeader& h = f.header;
    int table = f.table >= 0 ? f.table : layer2_table_for(h);
    int sblimit = layer2_sblimit(table);
    int channels = header_channels(h);
    int bound = h.mode == 1 ? 4 * (h.mode_extension + 1) : sblimit;
    if (bound > sblimit) bound = sblimit;
    auto code = [&](int ch, int sb) { return sb < bound ? f.allocation[ch][sb] & 15 : f.allocation[0][sb] & 15; };
    BitWriter w;
    Crc16 crc;
    size_t crc_at = detail::start_frame(w, h, crc);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            w.put(static_cast<uint32_t>(code(ch, sb)), layer2_nbal(table, sb));
            crc.put(static_cast<uint32_t>(code(ch, sb)), layer2_nbal(table, sb));
        }
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (code(ch, sb) != 0) {
                w.put(f.scfsi[ch][sb] & 3u, 2);
                crc.put(f.scfsi[ch][sb] & 3u, 2);
            }
    static const int parts_written[4][3] = {{0, 1, 2}, {0, 2, -1}, {0, -1, -1}, {0, 1, -1}};
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (code(ch, sb) != 0)
                for (int p : parts_written[f.scfsi[ch][sb] & 3])
                    if (p >= 0) w.put(f.scalefactor[ch][p][sb], 6);
    for (int g = 0; g < 12; ++g)
        for (int sb = 0; sb < sblimit; ++sb)
            for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
                int cls = layer2_class(table, sb, code(ch, sb));
                if (cls == 0) continue;
                int bits = class_codeword_bits(cls);
                if (class_grouped(cls)) {
                    uint32_t n = static_cast<uint32_t>(class_steps(cls));
                    uint32_t word = f.sample[g][ch][0][sb] + n * f.sample[g][ch][1][sb] +
                                    n * n * f.sample[g][ch][2][sb];
                    w.put(word & ((1u << bits) - 1), bits);
                } else {
                    for (int row = 0; row < 3; ++row) w.put(f.sample[g][ch][row][sb], bits);
                }
            }
    return detail::finish_frame(w, h, crc, crc_at, f.crc_word, f.frame_bytes, f.ancillary);
}

// A frame of any layer: header, a zero CRC word when protected, the payload,
// then zero bytes to frame_bytes (0: the length the header fixes, if any).
inline std::vector<uint8_t> build_raw_frame(const FrameHeader& h, const std::vector<uint8_t>& payload = {},
                                            int frame_bytes = 0) {
    BitWriter w;
    put_header(w, h);
    if (h.crc_present) w.put(0, 16);
    w.put_bytes(payload);
    int length = frame_bytes > 0 ? frame_bytes : header_frame_bytes(h);
    if (length > 0) w.pad_to(static_cast<size_t>(length));
    return w.bytes();
}

// ------------------------------------------------------------------ helpers

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Writes bytes to a file; throws std::runtime_error on failure.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write_file: cannot write " + path);
}

}  // namespace bitwriter
