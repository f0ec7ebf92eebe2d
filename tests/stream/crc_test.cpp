// Frame CRC: the register, and which bits of Layer I and II frames it covers.
#include <gtest/gtest.h>

#include <cstring>

#include "bitwriter.h"
#include "span_of.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "stream/bit_reader.h"
#include "decode/frame_crc.h"
#include "stream/header.h"
#include "decode/frame.h"

using namespace harlune;

using bitwriter::make_header;

// Pins the register to a known result: starting from 0xFFFF, the nine ASCII digits must leave
// 0xAEE7. The remaining checks cover how the width argument selects bits.
TEST(Crc, CheckValueAndWidths) {
    unsigned reg = 0xFFFF;
    for (char c : std::string("123456789")) crc_update(static_cast<unsigned char>(c), 8, reg);
    EXPECT_EQ(reg, 0xAEE7u);

    unsigned a = 0xFFFF, b = 0xFFFF;
    crc_update(0x5, 0, a);
    EXPECT_EQ(a, 0xFFFFu);  // width 0 feeds nothing
    // 0x1A5 and 0x0A5 differ only in bit 8, the first bit above the width, so both registers must
    // agree.
    crc_update(0x1A5, 8, a);  // only the low 8 bits count
    crc_update(0x0A5, 8, b);
    EXPECT_EQ(a, b);
    unsigned c = 0xFFFF, d = 0xFFFF;  // bit by bit is the same as a wide field
    crc_update(0xBEEF, 16, c);
    // Runs from bit 15 down to bit 0 because a wide field enters the register with its most
    // significant bit first.
    for (int i = 15; i >= 0; --i) crc_update((0xBEEFu >> i) & 1u, 1, d);
    EXPECT_EQ(c, d);
}

namespace {

// Reads a protected frame's header, CRC word and side information.
struct SideInfo {
    FrameInfo info;
    FrameState state;
    uint16_t stored = 0;
};

// Follows the order of the bitstream: header, CRC word, allocation, then scale factors, whose
// reader needs the allocation. The 16 CRC bits are taken unconditionally, so the frame must be
// protected; otherwise all later fields would be read from the wrong position.
SideInfo read_side_info(const std::vector<uint8_t>& frame) {
    SideInfo s;
    SpanOf span(frame);
    parse_header(span.span.bytes, s.info);
    EXPECT_EQ(s.info.header.crc_present, 1);
    BitReader r(span.span, 32);
    s.stored = static_cast<uint16_t>(r.get(16));
    if (s.info.header.layer == 1) {
        layer1_read_allocation(r, s.state.allocation, s.info);
        layer1_read_scalefactors(r, s.state.allocation, s.state.scalefactor, s.info);
    } else {
        layer2_read_allocation(r, s.state.allocation, s.info);
        layer2_read_scalefactors(r, s.state.scfsi, s.state.allocation, s.state.scalefactor, s.info);
    }
    return s;
}

// The state is passed apart from s, so a caller can alter one entry and recompute under the same
// header.
uint16_t frame_crc(const SideInfo& s, const FrameState& st) {
    return s.info.header.layer == 1 ? layer1_crc(s.info, st.allocation) : layer2_frame_crc(s.info, st.allocation, st.scfsi);
}

// Allocation entries and scfsi entries whose change alters the CRC. In Layer
// II a code's being zero decides whether its scfsi is covered, so there only
// non-zero codes are changed, and to other non-zero codes.
struct Coverage {
    int allocation = 0;
    int scfsi = 0;
    bool allocation_covered[2][32] = {};
};

// Finds the covered entries by experiment: it changes one entry at a time in a fresh copy of the
// state and compares the CRC with the unmodified one. All 2 x 32 positions are tried, including
// those the frame does not transmit, so coverage that reaches too far shows up as well.
Coverage coverage(const SideInfo& s) {
    bool layer2 = s.info.header.layer == 2;
    Coverage c;
    uint16_t base = frame_crc(s, s.state);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            FrameState st = s.state;
            uint8_t& a = st.allocation[ch][sb];
            if (!layer2 || a != 0) {
                // Flipping the low bit would turn a Layer II code 1 into 0, so 1 becomes 2
                // instead. Other non-zero codes stay non-zero: 2 becomes 3, 5 becomes 4.
                a = static_cast<uint8_t>(layer2 && a == 1 ? 2 : a ^ 1);
                if (frame_crc(s, st) != base) {
                    ++c.allocation;
                    c.allocation_covered[ch][sb] = true;
                }
            }
            // Undoes the allocation change, so that a difference found next comes from the scfsi
            // entry alone.
            st = s.state;
            st.scfsi[ch][sb] ^= 1;
            if (frame_crc(s, st) != base) ++c.scfsi;
        }
    return c;
}

// The covered header fields change the CRC; the first header bits do not.
void expect_header_coverage(const SideInfo& s) {
    uint16_t base = frame_crc(s, s.state);
    int FrameHeader::*covered[] = {&FrameHeader::bitrate_index, &FrameHeader::sampling_index,
                                   &FrameHeader::padding,       &FrameHeader::private_bit,
                                   &FrameHeader::mode,          &FrameHeader::mode_extension,
                                   &FrameHeader::copyright,     &FrameHeader::original,
                                   &FrameHeader::emphasis};
    for (auto field : covered) {
        // Each field is flipped in its own copy. parse_header is not run again, so jsbound and
        // sblimit keep their parsed values even when mode or mode_extension changes.
        SideInfo t = s;
        t.info.header.*field ^= 1;
        EXPECT_NE(frame_crc(t, t.state), base);
    }
    // Both fields sit in the first 16 bits of the header, which the CRC leaves out.
    for (auto field : {&FrameHeader::id, &FrameHeader::crc_present}) {
        SideInfo t = s;
        t.info.header.*field ^= 1;
        EXPECT_EQ(frame_crc(t, t.state), base);
    }
}

}  // namespace

TEST(Crc, Layer1Coverage) {
    struct Case {
        const char* name;
        // The count is 16 header bits plus 4 per transmitted allocation code. Single channel: 16 +
        // 32 x 4 = 144. Stereo: 16 + 64 x 4 = 272. With bound 8, 8 subbands carry two codes and 24
        // carry one: 16 + 40 x 4 = 176.
        int mode, ext, protected_bits;
    } cases[] = {
        {"single channel", 3, 0, 144},
        {"stereo", 0, 0, 272},
        {"joint stereo, bound 8", 1, 1, 176},
    };
    for (const Case& c : cases) {
        bitwriter::Layer1Frame f;
        f.header = make_header(1, 12, 0, c.mode, c.ext, true);
        f.header.copyright = 1;
        f.header.emphasis = 1;
        f.frame_bytes = 8000;  // room for the samples of these allocations
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                // The remainders keep the values legal: allocation stays within 0 to 14, as 15 is
                // forbidden in Layer I, and the scale factor index stays within 0 to 62.
                f.allocation[ch][sb] = static_cast<uint8_t>((sb * 7 + ch * 3) % 15);
                f.scalefactor[ch][sb] = static_cast<uint8_t>((sb + 5 * ch) % 63);
            }
        bitwriter::BuiltFrame built = bitwriter::build_layer1_frame(f);
        ASSERT_EQ(built.protected_bits, c.protected_bits) << c.name;
        SideInfo s = read_side_info(built.bytes);
        EXPECT_EQ(s.stored, built.crc) << c.name;
        EXPECT_EQ(frame_crc(s, s.state), built.crc) << c.name;
        Coverage cov = coverage(s);
        // Each transmitted code takes 4 bits, so bound 8 gives (176 - 16) / 4 = 40 covered
        // entries.
        EXPECT_EQ(cov.allocation, (c.protected_bits - 16) / 4) << c.name;
        EXPECT_EQ(cov.scfsi, 0) << c.name;
        // From the bound up both channels share one transmitted code, which enters the CRC through
        // channel 0, so changing channel 1's entry must have no effect.
        for (int sb = s.info.jsbound; sb < 32; ++sb) EXPECT_FALSE(cov.allocation_covered[1][sb]) << c.name << sb;
        // Scale factors are not covered.
        FrameState st = s.state;
        st.scalefactor[0][0][0] ^= 1;
        EXPECT_EQ(frame_crc(s, st), built.crc);
        expect_header_coverage(s);
    }
}

TEST(Crc, Layer2Coverage) {
    struct Case {
        const char* name;
        // The last two numbers are what parse_header must derive. In the first case the bound
        // stays at 16 although the limit is 8, so it is not clamped to the limit.
        int bitrate_index, mode, ext, sblimit, jsbound;
    } cases[] = {
        {"table c, joint stereo bound 16 above the limit 8", 2, 1, 3, 8, 16},
        {"table a, joint stereo bound 4", 8, 1, 0, 27, 4},
        {"table b, stereo", 11, 0, 0, 30, 30},
        {"table c, mono", 2, 3, 0, 8, 8},
    };
    for (const Case& c : cases) {
        bitwriter::Layer2Frame f;
        f.header = make_header(2, c.bitrate_index, 0, c.mode, c.ext, true);
        f.frame_bytes = 8000;
        int table = bitwriter::layer2_table_for(f.header);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                int nbal = bitwriter::layer2_nbal(table, sb);
                int top = (1 << nbal) - 1;
                // Every fifth code 0, so that some scfsi are absent.
                int code = nbal == 0 || (sb + 2 * ch) % 5 == 0 ? 0 : 1 + (sb + ch) % top;
                f.allocation[ch][sb] = static_cast<uint8_t>(code);
                f.scfsi[ch][sb] = static_cast<uint8_t>((sb + ch) % 4);
            }
        // Subband 1 lies below the lowest bound used here, 4, so the two channels have separate
        // codes and can differ in being zero.
        f.allocation[0][1] = 2;
        f.allocation[1][1] = 0;  // channel 1 without allocation in a coded subband
        bitwriter::BuiltFrame built = bitwriter::build_layer2_frame(f);
        SideInfo s = read_side_info(built.bytes);
        // Fatal, because the counts and loops below take the limit and bound from the case table.
        ASSERT_EQ(s.info.sblimit, c.sblimit) << c.name;
        ASSERT_EQ(s.info.jsbound, c.jsbound) << c.name;
        EXPECT_EQ(s.stored, built.crc) << c.name;
        EXPECT_EQ(frame_crc(s, s.state), built.crc) << c.name;

        int channels = c.mode == 3 ? 1 : 2;
        int coded_nonzero = 0, nonzero = 0;
        for (int sb = 0; sb < c.sblimit; ++sb)
            for (int ch = 0; ch < channels; ++ch) {
                nonzero += s.state.allocation[ch][sb] != 0;
                // From the bound up, only channel 0's code counts as coded, while scfsi remains
                // per channel. A subband there with both entries non-zero therefore adds 1 to
                // coded_nonzero but 2 to nonzero.
                if (ch == 0 || sb < c.jsbound) coded_nonzero += s.state.allocation[ch][sb] != 0;
            }
        Coverage cov = coverage(s);
        EXPECT_EQ(cov.allocation, coded_nonzero) << c.name;
        EXPECT_EQ(cov.scfsi, nonzero) << c.name;
        // Nothing at or above the limit is covered, even below the bound.
        for (int sb = c.sblimit; sb < 32; ++sb)
            for (int ch = 0; ch < 2; ++ch) {
                FrameState st = s.state;
                // A non-zero code is needed here: with 0 the scfsi would be left out anyway, and
                // the check would say nothing about the limit.
                st.allocation[ch][sb] = 3;
                st.scfsi[ch][sb] = 1;
                EXPECT_EQ(frame_crc(s, st), built.crc) << c.name << " sb " << sb;
            }
        EXPECT_EQ(s.state.allocation[1][1], 0) << c.name;
        expect_header_coverage(s);
    }
}

// Builds each frame twice, first to learn the correct CRC and then with one bit of it flipped. The
// CRC word is not part of its own coverage, so the recomputed value must still match the first
// build and differ from the stored word.
TEST(Crc, WrongStoredWordIsSeen) {
    for (int layer : {1, 2}) {
        std::vector<uint8_t> bytes;
        uint16_t computed;
        if (layer == 1) {
            bitwriter::Layer1Frame f;
            f.header.crc_present = 1;
            f.allocation[0][3] = 4;
            bitwriter::BuiltFrame good = bitwriter::build_layer1_frame(f);
            f.crc_word = static_cast<uint16_t>(good.crc ^ 0x0100);
            bytes = bitwriter::build_layer1_frame(f).bytes;
            computed = good.crc;
        } else {
            bitwriter::Layer2Frame f;
            f.header.crc_present = 1;
            f.allocation[1][3] = 4;
            bitwriter::BuiltFrame good = bitwriter::build_layer2_frame(f);
            f.crc_word = static_cast<uint16_t>(good.crc ^ 0x0100);
            bytes = bitwriter::build_layer2_frame(f).bytes;
            computed = good.crc;
        }
        SideInfo s = read_side_info(bytes);
        EXPECT_EQ(s.stored, computed ^ 0x0100) << layer;
        EXPECT_EQ(frame_crc(s, s.state), computed) << layer;
        EXPECT_NE(frame_crc(s, s.state), s.stored) << layer;
    }
}
