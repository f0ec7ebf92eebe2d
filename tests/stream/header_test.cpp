// Frame header: fields and derived values.
#include <gtest/gtest.h>

#include <string>

#include "bitwriter.h"
#include "decode/tables.h"
#include "stream/header.h"
#include "decode/frame.h"

using namespace harlune;

using bitwriter::build_raw_frame;
using bitwriter::make_header;

namespace {

// Writes one frame with this header and parses it back.
FrameInfo parse(const FrameHeader& h) {
    // Starts from a default FrameInfo on each call, so nothing carries over from an earlier parse.
    // A test that needs what an earlier frame left behind calls parse_header itself.
    FrameInfo info;
    // The built frame is a temporary that is gone after this statement, so it is built and parsed
    // in one expression.
    parse_header(build_raw_frame(h, {}, 64).data(), info);
    return info;
}

}  // namespace

TEST(Header, AllFieldsInStreamOrder) {
    // The arguments are layer, bit-rate index, sampling index, mode, mode extension and CRC. The
    // ID has no argument and comes out as 1; padding and the later fields are set by hand below.
    FrameHeader h = make_header(1, 0xA, 2, 1, 2, true);
    h.padding = 1;
    h.private_bit = 1;
    h.copyright = 0;
    h.original = 1;
    h.emphasis = 2;
    FrameHeader got = parse(h).header;
    EXPECT_EQ(got.id, 1);
    EXPECT_EQ(got.layer, 1);
    EXPECT_EQ(got.crc_present, 1);
    EXPECT_EQ(got.bitrate_index, 0xA);
    EXPECT_EQ(got.sampling_index, 2);
    EXPECT_EQ(got.padding, 1);
    EXPECT_EQ(got.private_bit, 1);
    EXPECT_EQ(got.mode, 1);
    EXPECT_EQ(got.mode_extension, 2);
    EXPECT_EQ(got.copyright, 0);
    EXPECT_EQ(got.original, 1);
    EXPECT_EQ(got.emphasis, 2);
    // Each layer code, and the protection bit set.
    for (int layer : {1, 2, 3, 4}) {
        // The header stores 4 - layer in two bits, so layer 4 is the reserved code 00 and the loop
        // covers all four codes. Without the sixth argument no CRC is asked for, hence crc_present
        // 0.
        FrameHeader g = parse(make_header(layer, 1, 0, 0)).header;
        EXPECT_EQ(g.layer, layer);
        EXPECT_EQ(g.crc_present, 0);
    }
}

// The choice rests on the sampling rate and the bit rate per channel, which is half the total
// unless the mode is 3 (mono). Index 10 in stereo is 192 kbit/s, or 96 per channel: table 1 at
// 44.1 kHz, but table 0 at 48 kHz.
TEST(Header, Layer2AllocationTableChoice) {
    struct Case {
        // Tables 0 to 3 are a to d of the standard, with 27, 30, 8 and 12 subbands, so table and
        // sblimit must change together. Free format and index 15 give no bit rate and are expected
        // to land in the low-rate tables: 2 at 44.1 kHz, 3 at 32 kHz.
        int sampling_index, bitrate_index, mode, table, sblimit;
        const char* name;
    } cases[] = {
        {0, 10, 0, 1, 30, "44.1 kHz stereo 192 (96 per channel)"},
        {0, 8, 0, 0, 27, "44.1 kHz stereo 128 (64 per channel)"},
        {1, 10, 0, 0, 27, "48 kHz stereo 192"},
        {2, 3, 3, 0, 27, "32 kHz mono 56 (56..80 comes first)"},
        {2, 2, 3, 3, 12, "32 kHz mono 48"},
        {0, 2, 3, 2, 8, "44.1 kHz mono 48"},
        {1, 1, 3, 2, 8, "48 kHz mono 32"},
        {1, 14, 3, 0, 27, "48 kHz mono 384"},
        {2, 14, 1, 1, 30, "32 kHz joint stereo 384"},
        {0, 5, 0, 2, 8, "44.1 kHz stereo 80 (40 per channel)"},
        {0, 7, 3, 1, 30, "44.1 kHz mono 112"},
        {0, 0, 0, 2, 8, "free format 44.1 kHz"},
        {2, 0, 0, 3, 12, "free format 32 kHz"},
        {0, 15, 3, 2, 8, "bit-rate index 15"},
    };
    for (const Case& c : cases) {
        // make_header takes the bit-rate index before the sampling index, the reverse of the order
        // in Case.
        FrameInfo info = parse(make_header(2, c.bitrate_index, c.sampling_index, c.mode));
        EXPECT_EQ(info.alloc_table, c.table) << c.name;
        EXPECT_EQ(info.sblimit, c.sblimit) << c.name;
    }
}

TEST(Header, ChannelsBoundAndLimit) {
    struct Case {
        // In joint stereo (mode 1) jsbound is 4 * (ext + 1), so ext 2 gives 12; in other modes ext
        // is ignored and jsbound equals sblimit. The bound is not cut to the limit: 48 kbit/s
        // joint stereo with ext 3 has jsbound 16 over sblimit 8, and code that uses both must take
        // the smaller.
        int layer, bitrate_index, mode, ext, channels, jsbound, sblimit;
    } cases[] = {
        {2, 8, 1, 0, 2, 4, 27},  {2, 8, 1, 1, 2, 8, 27}, {2, 8, 1, 2, 2, 12, 27}, {2, 8, 1, 3, 2, 16, 27},
        {2, 8, 0, 3, 2, 27, 27}, {2, 8, 2, 0, 2, 27, 27}, {2, 8, 3, 0, 1, 30, 30}, {2, 2, 1, 3, 2, 16, 8},
        {1, 8, 0, 0, 2, 32, 32}, {1, 8, 1, 1, 2, 8, 32}, {1, 8, 3, 2, 1, 32, 32},
    };
    for (const Case& c : cases) {
        FrameInfo info = parse(make_header(c.layer, c.bitrate_index, 0, c.mode, c.ext));
        EXPECT_EQ(info.channels, c.channels) << c.layer << " mode " << c.mode;
        EXPECT_EQ(info.jsbound, c.jsbound) << c.layer << " mode " << c.mode << " ext " << c.ext;
        EXPECT_EQ(info.sblimit, c.sblimit) << c.layer << " mode " << c.mode;
    }
    // Layer I leaves the allocation table of an earlier Layer II frame alone.
    FrameInfo info = parse(make_header(2, 2, 0, 3));
    // A copy, so that info keeps the Layer II result to compare with. That frame is 48 kbit/s
    // mono, which selects table 2; a table reset to 0 by the next parse would therefore show.
    FrameInfo layer1 = info;
    // Parses into the used FrameInfo, since parse() would begin with a new one. Only the limit
    // moves, from 8 to 32.
    parse_header(build_raw_frame(make_header(1, 8, 0, 0)).data(), layer1);
    EXPECT_EQ(layer1.alloc_table, info.alloc_table);
    EXPECT_EQ(layer1.sblimit, 32);
}

// ID bit 0: the low sampling rates of MPEG-2, with their own rates, bit
// rates and (Layer II) the one allocation table of 30 subbands.
TEST(Header, LowSamplingRates) {
    struct Case {
        // Layer II length is 144 * bit rate / sampling rate, rounded down, plus padding; Layer III
        // here uses 72 for its half-size frames. For 64 kbit/s at 22050 Hz that is 208.98, cut to
        // 208, and 209 with padding.
        int layer, bitrate_index, sampling_index, padding, kbps, rate, length;
    } cases[] = {
        // Layer I: 32..256 kbit/s; length as in MPEG-1.
        {1, 1, 0, 0, 32, 22050, 68},     {1, 14, 1, 0, 256, 24000, 512},  {1, 9, 2, 1, 144, 16000, 436},
        // Layers II and III share 8..160 kbit/s; Layer III frames hold 576 samples.
        {2, 1, 0, 0, 8, 22050, 52},      {2, 8, 1, 0, 64, 24000, 384},    {2, 14, 2, 1, 160, 16000, 1441},
        {3, 14, 2, 0, 160, 16000, 720},  {3, 8, 0, 1, 64, 22050, 209},
        {2, 0, 1, 0, 0, 24000, 0},       {2, 15, 1, 0, 0, 24000, 0},      {2, 8, 3, 0, 64, 0, 0},
    };
    for (const Case& c : cases) {
        FrameHeader h = make_header(c.layer, c.bitrate_index, c.sampling_index, 3);
        // make_header produces ID 1, so the low rates need the bit cleared before any value is
        // derived from the header.
        h.id = 0;
        h.padding = c.padding;
        EXPECT_EQ(header_bitrate(h), c.kbps) << c.layer << "/" << c.bitrate_index;
        EXPECT_EQ(header_rate(h), c.rate) << c.sampling_index;
        EXPECT_EQ(frame_length(h), c.length) << c.layer << "/" << c.bitrate_index << "/" << c.sampling_index;
        // The bit writer works out frame sizes with its own function, and the two must agree, also
        // on 0 for headers that have no length.
        EXPECT_EQ(frame_length(h), bitwriter::header_frame_bytes(h));
        FrameInfo info = parse(h);
        EXPECT_EQ(info.header.id, 0);
        // Holds for the cases without a bit rate or sampling rate as well: at ID 0 the limit
        // follows from the layer alone.
        EXPECT_EQ(info.sblimit, c.layer == 2 ? 30 : 32);
        if (c.layer == 2) {
            EXPECT_EQ(info.alloc_table, kLowRateTable);
        }
    }
    // Every bit rate and channel mode: one table.
    for (int index = 1; index < 15; ++index)
        for (int mode : {0, 3}) {
            // With ID 1 the bit rate per channel would move this sampling index between tables 0,
            // 1 and 2.
            FrameHeader h = make_header(2, index, 0, mode);
            h.id = 0;
            EXPECT_EQ(parse(h).alloc_table, kLowRateTable) << index << " mode " << mode;
        }
}

TEST(Header, RatesLengthsAndReservedValues) {
    struct Case {
        int layer, bitrate_index, sampling_index, padding, kbps, rate, length;
    } cases[] = {
        {1, 1, 0, 0, 32, 44100, 32},      {1, 1, 0, 1, 32, 44100, 36},     {1, 14, 1, 0, 448, 48000, 448},
        {2, 8, 0, 0, 128, 44100, 417},    {2, 8, 0, 1, 128, 44100, 418},   {2, 14, 2, 0, 384, 32000, 1728},
        {3, 14, 1, 0, 320, 48000, 960},   {3, 1, 2, 0, 32, 32000, 144},    {2, 0, 0, 0, 0, 44100, 0},
        {1, 15, 0, 0, 0, 44100, 0},       {2, 15, 0, 0, 0, 44100, 0},      {3, 15, 0, 0, 0, 44100, 0},
        {2, 8, 3, 0, 128, 0, 0},          {4, 8, 0, 0, 0, 44100, 0},       {4, 15, 3, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FrameHeader h = make_header(c.layer, c.bitrate_index, c.sampling_index, 0);
        h.padding = c.padding;
        EXPECT_EQ(header_bitrate(h), c.kbps) << c.layer << "/" << c.bitrate_index;
        EXPECT_EQ(header_rate(h), c.rate) << c.sampling_index;
        EXPECT_EQ(frame_length(h), c.length) << c.layer << "/" << c.bitrate_index << "/" << c.sampling_index;
    }
}

// Every entry of the header's tables, read from a frame's first bytes: the
// sampling rate of each ID and index, the bit rate of each ID, layer and
// index, and the frame length of each of these with and without padding
// (a Layer I slot is 4 bytes, any other 1). Free format, index 15, the
// reserved rate and the reserved layer have no bit rate or length.
TEST(Header, EveryTableEntry) {
    // Indexed by ID, then by sampling index; each ID 0 rate is half the ID 1 rate below it, and
    // index 3 is reserved.
    const int rates[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
    struct Layer {
        int id, layer;
        int kbps[14];  // bit-rate index 1..14
    } bitrates[] = {
        {1, 1, {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
        {1, 2, {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}},
        {1, 3, {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {0, 1, {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}},
        {0, 2, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {0, 3, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    };
    // Lengths without padding, by ID, layer, sampling index and bit-rate index 1..14.
    struct Lengths {
        int id, layer, sampling_index;
        int bytes[14];
    } lengths[] = {
        {1, 1, 0, {32, 68, 104, 136, 172, 208, 240, 276, 312, 348, 380, 416, 452, 484}},
        {1, 1, 1, {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
        {1, 1, 2, {48, 96, 144, 192, 240, 288, 336, 384, 432, 480, 528, 576, 624, 672}},
        {1, 2, 0, {104, 156, 182, 208, 261, 313, 365, 417, 522, 626, 731, 835, 1044, 1253}},
        {1, 2, 1, {96, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960, 1152}},
        {1, 2, 2, {144, 216, 252, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1440, 1728}},
        {1, 3, 0, {104, 130, 156, 182, 208, 261, 313, 365, 417, 522, 626, 731, 835, 1044}},
        {1, 3, 1, {96, 120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960}},
        {1, 3, 2, {144, 180, 216, 252, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1440}},
        {0, 1, 0, {68, 104, 120, 136, 172, 208, 240, 276, 312, 348, 380, 416, 484, 556}},
        {0, 1, 1, {64, 96, 112, 128, 160, 192, 224, 256, 288, 320, 352, 384, 448, 512}},
        {0, 1, 2, {96, 144, 168, 192, 240, 288, 336, 384, 432, 480, 528, 576, 672, 768}},
        {0, 2, 0, {52, 104, 156, 208, 261, 313, 365, 417, 522, 626, 731, 835, 940, 1044}},
        {0, 2, 1, {48, 96, 144, 192, 240, 288, 336, 384, 480, 576, 672, 768, 864, 960}},
        {0, 2, 2, {72, 144, 216, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1296, 1440}},
        {0, 3, 0, {26, 52, 78, 104, 130, 156, 182, 208, 261, 313, 365, 417, 470, 522}},
        {0, 3, 1, {24, 48, 72, 96, 120, 144, 168, 192, 240, 288, 336, 384, 432, 480}},
        {0, 3, 2, {36, 72, 108, 144, 180, 216, 252, 288, 360, 432, 504, 576, 648, 720}},
    };
    for (int id : {0, 1})
        for (int layer = 1; layer <= 4; ++layer)
            for (int b = 0; b < 16; ++b)
                for (int s = 0; s < 4; ++s)
                    for (int pad : {0, 1}) {
                        // After the sync bits the second byte holds ID, layer code and a
                        // protection bit of 1, meaning no CRC: ID 1 with Layer III is 0xFB. The
                        // third holds both indexes and padding: index 8, rate 0, padded is 0x82.
                        const uint8_t bytes[4] = {0xFF, static_cast<uint8_t>(0xF1 | id << 3 | (4 - layer) << 1),
                                                  static_cast<uint8_t>(b << 4 | s << 2 | pad << 1), 0};
                        // Reads the four header bytes alone, so headers that have no frame length
                        // can be tested without building a frame.
                        const FrameHeader h = header_from_bytes(bytes);
                        // These are ASSERTs because a misread field would make the table
                        // comparisons below meaningless; the first failure ends the test.
                        ASSERT_EQ(h.id, id);
                        ASSERT_EQ(h.layer, layer);
                        ASSERT_EQ(h.bitrate_index, b);
                        ASSERT_EQ(h.sampling_index, s);
                        ASSERT_EQ(h.padding, pad);
                        // Zero stays the expected value for free format, index 15 and layer 4,
                        // which skip the lookup below.
                        int kbps = 0, length = 0;
                        // The tables start at bit-rate index 1, hence b - 1 in both lookups.
                        if (layer <= 3 && b >= 1 && b <= 14) {
                            for (const Layer& l : bitrates)
                                if (l.id == id && l.layer == layer) kbps = l.kbps[b - 1];
                            // No row has sampling index 3, so there the length stays 0, padding
                            // included, while the bit rate found above still stands.
                            for (const Lengths& l : lengths)
                                if (l.id == id && l.layer == layer && l.sampling_index == s)
                                    length = l.bytes[b - 1] + pad * (layer == 1 ? 4 : 1);
                        }
                        SCOPED_TRACE("ID " + std::to_string(id) + " layer " + std::to_string(layer) + " index " +
                                     std::to_string(b) + " rate " + std::to_string(s) + " padding " +
                                     std::to_string(pad));
                        // The sampling rate depends on ID and sampling index only, so it is
                        // expected for the reserved layer and for index 15 too.
                        EXPECT_EQ(header_rate(h), rates[id][s]);
                        EXPECT_EQ(header_bitrate(h), kbps);
                        EXPECT_EQ(frame_length(h), length);
                    }
}
