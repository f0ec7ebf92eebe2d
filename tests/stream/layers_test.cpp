// Layer I and Layer II readers and dequantizers, on frames written by the bit
// writer and decoded in the decoder's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "bitwriter.h"
#include "span_of.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "decode/tables.h"
#include "stream/bit_reader.h"
#include "decode/frame_crc.h"
#include "stream/header.h"
#include "decode/frame.h"

using namespace harlune;

using bitwriter::Layer1Frame;
using bitwriter::Layer2Frame;
using bitwriter::make_header;

namespace {

constexpr float kUntouched = 12345.0f;

// The decoding settings of the test running: the level folded into the
// factors, and half-rate decoding.
double test_level = 1.0;
bool test_half = false;

// What one frame decoded to: side information and the subband samples of
// every granule.
struct Decoded {
    FrameInfo info;
    FrameState state;
    float fraction[12][2][3][32];
    int64_t data_bits = 0;  // bits read from the sync word to the last sample
};

// Decodes the frames that begin at `positions` of `bytes`, as the decoder
// does: the side information through the reader of fields, then the frame's
// samples as columns, here laid out granule by granule. The columns persist
// from frame to frame, as in the decoder, and start as kUntouched, so that
// places a frame must not write stay visible.
std::vector<Decoded> decode_frames(const std::vector<uint8_t>& bytes, const std::vector<size_t>& positions) {
    std::vector<Decoded> out;
    FrameInfo info;
    FrameState state;
    Layer1Decoder layer1(test_level, test_half);
    Layer2Decoder layer2(test_level, test_half);
    static float cols1[32 * Layer1Decoder::kColumnStride];
    static float cols2[32 * Layer2Decoder::kColumnStride];
    std::fill(std::begin(cols1), std::end(cols1), kUntouched);
    std::fill(std::begin(cols2), std::end(cols2), kUntouched);
    for (size_t position : positions) {
        SpanOf span(bytes, position);
        parse_header(span.span.bytes, info);
        BitReader r(span.span, 32);
        if (info.header.crc_present) r.get(16);
        auto d = std::make_unique<Decoded>();
        if (info.header.layer == 1) {
            layer1_read_allocation(r, state.allocation, info);
            layer1_read_scalefactors(r, state.allocation, state.scalefactor, info);
            layer1.begin_frame(state.allocation, info);
            layer1.read_frame(span.span, r.position(), state.scalefactor, cols1);
            d->data_bits = r.position() + 12 * layer1.granule_bits();
            for (int g = 0; g < 12; ++g)
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = 0; sb < 32; ++sb)
                        d->fraction[g][ch][0][sb] =
                            cols1[sb * Layer1Decoder::kColumnStride + ch * Layer1Decoder::kFrameRows + g];
        } else {
            layer2_read_allocation(r, state.allocation, info);
            layer2_read_scalefactors(r, state.scfsi, state.allocation, state.scalefactor, info);
            layer2.begin_frame(state.allocation, info);
            layer2.read_frame(span.span, r.position(), state.scalefactor, cols2);
            d->data_bits = r.position() + 12 * layer2.granule_bits();
            for (int g = 0; g < 12; ++g)
                for (int ch = 0; ch < 2; ++ch)
                    for (int row = 0; row < 3; ++row)
                        for (int sb = 0; sb < 32; ++sb)
                            d->fraction[g][ch][row][sb] =
                                cols2[sb * Layer2Decoder::kColumnStride + ch * Layer2Decoder::kFrameRows + 3 * g + row];
        }
        d->info = info;
        d->state = state;
        out.push_back(*d);
    }
    return out;
}

// One frame at the start of the bytes.
std::vector<Decoded> decode_file(const std::vector<uint8_t>& bytes) { return decode_frames(bytes, {0}); }

// The subband sample of step code k of n steps at scale factor index s:
// level * 2^(1 - s/3) * (2k - n + 1) / n, the standard's dequantization
// with the standard's scale factor; 0 for index 63.
double expected_value(int n, int k, int s) {
    if (s == 63) return 0.0;
    return test_level * std::pow(2.0, 1.0 - s / 3.0) * (2.0 * k - n + 1) / n;
}

void expect_value(float got, double expected, const std::string& where) {
    EXPECT_NEAR(got, expected, 3e-7 * std::fabs(expected) + 1e-30) << where;
}

std::string at(int g, int ch, int row, int sb) {
    return "granule " + std::to_string(g) + " ch " + std::to_string(ch) + " row " + std::to_string(row) + " sb " +
           std::to_string(sb);
}

// Checks every subband sample of a Layer I frame against the writer's fields.
// Subbands from `limit` on must be as they were before (kUntouched in a first frame).
void check_layer1(const Layer1Frame& f, const Decoded& d, int limit = 32) {
    int channels = d.info.channels;
    int bound = d.info.jsbound;
    for (int g = 0; g < 12; ++g)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                float got = d.fraction[g][ch][0][sb];
                if (sb >= limit) {
                    EXPECT_EQ(got, kUntouched) << at(g, ch, 0, sb);
                    continue;
                }
                int code_ch = sb < bound ? ch : 0;
                int a = f.allocation[code_ch][sb];
                double want = a == 0 ? 0.0
                                     : expected_value((2 << a) - 1, f.sample[g][code_ch][sb], f.scalefactor[ch][sb]);
                expect_value(got, want, at(g, ch, 0, sb));
            }
}

// The scale factor of a part as the scfsi spreads the transmitted ones.
int spread_part(const Layer2Frame& f, int ch, int part, int sb) {
    static const int source[4][3] = {{0, 1, 2}, {0, 0, 2}, {0, 0, 0}, {0, 1, 1}};
    return f.scalefactor[ch][source[f.scfsi[ch][sb] & 3][part]][sb];
}

void check_layer2(const Layer2Frame& f, const Decoded& d, int limit = 32) {
    int table = d.info.alloc_table;
    int channels = d.info.channels;
    int sblimit = d.info.sblimit;
    int bound = std::min(d.info.jsbound, sblimit);
    for (int g = 0; g < 12; ++g)
        for (int ch = 0; ch < channels; ++ch)
            for (int row = 0; row < 3; ++row)
                for (int sb = 0; sb < 32; ++sb) {
                    float got = d.fraction[g][ch][row][sb];
                    if (sb >= limit) {
                        EXPECT_EQ(got, kUntouched) << at(g, ch, row, sb);
                        continue;
                    }
                    int code_ch = sb < bound ? ch : 0;
                    int cls = sb < sblimit ? bitwriter::layer2_class(table, sb, f.allocation[code_ch][sb]) : 0;
                    double want = cls == 0 ? 0.0
                                           : expected_value(bitwriter::class_steps(cls), f.sample[g][code_ch][row][sb],
                                                            spread_part(f, ch, g / 4, sb));
                    expect_value(got, want, at(g, ch, row, sb));
                }
}

// Deterministic field values that reach every code and most scale factors.
unsigned mix(unsigned a, unsigned b, unsigned c) { return (a * 2654435761u + b * 40503u + c * 977u) >> 7; }

void fill_layer1(Layer1Frame& f) {
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            f.allocation[ch][sb] = static_cast<uint8_t>(mix(1, ch, sb) % 16);
            f.scalefactor[ch][sb] = static_cast<uint8_t>(mix(2, ch, sb) % 64);
        }
    f.allocation[0][2] = 0;  // allocation 0 in one channel only
    f.allocation[1][2] = 5;
    f.allocation[0][3] = 15;  // 16-bit samples
    f.allocation[1][3] = 15;
    f.allocation[0][20] = 15;
    f.allocation[0][21] = 0;  // a silent shared subband (joint stereo)
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            unsigned steps = (2u << f.allocation[ch][sb]) - 1;
            for (int g = 0; g < 12; ++g) f.sample[g][ch][sb] = static_cast<uint16_t>(mix(3 + g, ch, sb) % steps);
        }
    f.frame_bytes = 8000;
}

void fill_layer2(Layer2Frame& f) {
    int table = f.table >= 0 ? f.table : bitwriter::layer2_table_for(f.header);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            int nbal = bitwriter::layer2_nbal(table, sb);
            int code = nbal == 0 ? 0 : static_cast<int>(mix(1, ch, sb) % (1u << nbal));
            f.allocation[ch][sb] = static_cast<uint8_t>(code);
            f.scfsi[ch][sb] = static_cast<uint8_t>(mix(4, ch, sb) % 4);
            for (int p = 0; p < 3; ++p) f.scalefactor[ch][p][sb] = static_cast<uint8_t>(mix(5 + p, ch, sb) % 64);
        }
    // The grouped classes (3, 5, 9 steps) in subbands 3..5: codes 1, 2, 4 in
    // tables a and b, codes 1, 2, 3 in c and d.
    const uint8_t grouped[2][3] = {{1, 2, 4}, {1, 2, 3}};
    for (int i = 0; i < 3; ++i) f.allocation[0][3 + i] = grouped[table < 2 ? 0 : 1][i];
    f.allocation[0][1] = 0;  // allocation 0 in one channel only
    f.allocation[1][1] = 3;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            int steps = bitwriter::class_steps(bitwriter::layer2_class(table, sb, f.allocation[ch][sb]));
            for (int g = 0; g < 12; ++g)
                for (int row = 0; row < 3; ++row)
                    f.sample[g][ch][row][sb] = static_cast<uint16_t>(
                        steps ? mix(9 + g, ch, sb + 32 * row) % static_cast<unsigned>(steps) : 0u);
        }
    f.frame_bytes = 8000;
}

class Decoding : public testing::Test {
protected:
    void SetUp() override {
        test_level = 1.0;
        test_half = false;
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(Decoding, Layer1Modes) {
    struct Case {
        const char* name;
        int mode, ext, bound;
    } cases[] = {
        {"single channel", 3, 0, 32}, {"stereo", 0, 0, 32},       {"joint stereo bound 4", 1, 0, 4},
        {"joint stereo bound 8", 1, 1, 8}, {"joint stereo bound 16", 1, 3, 16}, {"dual channel", 2, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer1Frame f;
        f.header = make_header(1, 14, 0, c.mode, c.ext, true);
        fill_layer1(f);
        bitwriter::BuiltFrame built = bitwriter::build_layer1_frame(f);
        std::vector<Decoded> d = decode_file(built.bytes);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].data_bits, static_cast<int64_t>(built.data_bits));  // exactly the coded bits
        EXPECT_EQ(d[0].info.jsbound, c.bound);
        EXPECT_EQ(layer1_crc(d[0].info, d[0].state.allocation), built.crc);
        check_layer1(f, d[0]);
        if (c.mode == 3) continue;
        for (int sb = c.bound; sb < 32; ++sb) {
            // The shared code stands in both channels; channel 1's scale
            // factor is its own.
            EXPECT_EQ(d[0].state.allocation[1][sb], f.allocation[0][sb]) << sb;
            if (f.allocation[0][sb] != 0) {
                EXPECT_EQ(d[0].state.scalefactor[1][0][sb], f.scalefactor[1][sb]) << sb;
            }
        }
    }
}

TEST_F(Decoding, Layer1QuotedValues) {
    struct Case {
        int allocation, scalefactor;
        uint16_t code;
        float expected;
    } cases[] = {
        {15, 0, 0, -1.9999695f},    {15, 0, 32767, 0.0f}, {15, 0, 65534, 1.9999695f}, {1, 3, 0, -0.6666667f},
        {1, 3, 1, 0.0f},            {1, 3, 2, 0.6666667f}, {1, 0, 3, 2.6666667f},     {7, 63, 255, 0.0f},
    };
    Layer1Frame f;
    f.header = make_header(1, 14, 0, 3);
    int sb = 0;
    for (const Case& c : cases) {
        f.allocation[0][sb] = static_cast<uint8_t>(c.allocation);
        f.scalefactor[0][sb] = static_cast<uint8_t>(c.scalefactor);
        for (int g = 0; g < 12; ++g) f.sample[g][0][sb] = c.code;
        ++sb;
    }
    std::vector<Decoded> d = decode_file(bitwriter::build_layer1_frame(f).bytes);
    ASSERT_EQ(d.size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(d[0].fraction[11][0][0][i], cases[i].expected) << i;
}

TEST_F(Decoding, Layer1HalfRate) {
    test_half = true;
    struct Case {
        const char* name;
        int mode, ext;
    } cases[] = {{"stereo, bound 32", 0, 0}, {"joint stereo, bound 8", 1, 1}, {"single channel", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer1Frame f;
        f.header = make_header(1, 14, 0, c.mode, c.ext);
        fill_layer1(f);
        bitwriter::BuiltFrame built = bitwriter::build_layer1_frame(f);
        std::vector<Decoded> d = decode_file(built.bytes);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].data_bits, static_cast<int64_t>(built.data_bits));  // all codes still read
        check_layer1(f, d[0], 16);
    }
}

TEST_F(Decoding, Layer2Frames) {
    struct Case {
        const char* name;
        FrameHeader header;
        int table, sblimit, jsbound;
    } cases[] = {
        {"table a, joint stereo bound 4", make_header(2, 8, 0, 1, 0, true), 0, 27, 4},
        {"table a, 48 kHz dual channel", make_header(2, 14, 1, 2), 0, 27, 27},
        {"table b, stereo", make_header(2, 11, 0, 0, 0, true), 1, 30, 30},
        {"table b, joint stereo bound 16", make_header(2, 12, 2, 1, 3), 1, 30, 16},
        {"table c, joint stereo bound 16 above the limit", make_header(2, 2, 0, 1, 3, true), 2, 8, 16},
        {"table c, mono", make_header(2, 2, 1, 3), 2, 8, 8},
        {"table d, joint stereo bound 8", make_header(2, 2, 2, 1, 1), 3, 12, 8},
        {"table d, mono", make_header(2, 1, 2, 3, 0, true), 3, 12, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer2Frame f;
        f.header = c.header;
        fill_layer2(f);
        bitwriter::BuiltFrame built = bitwriter::build_layer2_frame(f);
        std::vector<Decoded> d = decode_file(built.bytes);
        ASSERT_EQ(d.size(), 1u);
        const Decoded& r = d[0];
        ASSERT_EQ(r.info.alloc_table, c.table);
        EXPECT_EQ(r.info.sblimit, c.sblimit);
        EXPECT_EQ(r.info.jsbound, c.jsbound);
        EXPECT_EQ(r.data_bits, static_cast<int64_t>(built.data_bits));
        EXPECT_EQ(layer2_frame_crc(r.info, r.state.allocation, r.state.scfsi), built.crc);
        check_layer2(f, r);
        int bound = std::min(c.jsbound, c.sblimit);
        for (int sb = bound; sb < c.sblimit && r.info.channels == 2; ++sb)
            EXPECT_EQ(r.state.allocation[1][sb], f.allocation[0][sb]) << sb;
        // A bound above the limit stores code 0 for both channels up to it.
        for (int sb = c.sblimit; sb < c.jsbound; ++sb) {
            EXPECT_EQ(r.state.allocation[0][sb], 0) << sb;
            EXPECT_EQ(r.state.allocation[1][sb], 0) << sb;
        }
    }
}

TEST_F(Decoding, Layer2ScaleFactorSelection) {
    // The part whose written factor each part takes; every subband has
    // factors of its own, so a field taken from the wrong place shows.
    struct Case {
        int scfsi;
        int source[3];
    } cases[] = {{0, {0, 1, 2}}, {1, {0, 0, 2}}, {2, {0, 0, 0}}, {3, {0, 1, 1}}};
    auto written = [](int part, int sb) { return static_cast<uint8_t>(10 * (part + 1) + sb); };
    Layer2Frame f;
    f.header = make_header(2, 8, 0, 0);
    for (int sb = 0; sb < 4; ++sb) {
        f.allocation[0][sb] = 3;
        f.scfsi[0][sb] = static_cast<uint8_t>(cases[sb].scfsi);
        for (int p = 0; p < 3; ++p) f.scalefactor[0][p][sb] = written(p, sb);
    }
    bitwriter::BuiltFrame built = bitwriter::build_layer2_frame(f);
    // Zero bytes in front put the frame at each place in a 32-bit word of
    // the data.
    for (size_t pad : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{16362}}) {
        SCOPED_TRACE("frame at byte " + std::to_string(pad));
        std::vector<uint8_t> bytes(pad, 0);
        bytes.insert(bytes.end(), built.bytes.begin(), built.bytes.end());
        std::vector<Decoded> d = decode_frames(bytes, {pad});
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].data_bits, static_cast<int64_t>(built.data_bits));
        for (int sb = 0; sb < 4; ++sb)
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(d[0].state.scalefactor[0][p][sb], written(cases[sb].source[p], sb))
                    << "scfsi " << cases[sb].scfsi << " part " << p;
        check_layer2(f, d[0]);  // granules 0-3 part 0, 4-7 part 1, 8-11 part 2
    }
}

TEST_F(Decoding, Layer2QuotedValues) {
    // Table a row 0: code 15 is class 17; row 3: code 1 is class 1 (3 steps).
    Layer2Frame f;
    f.header = make_header(2, 8, 0, 3);
    f.allocation[0][0] = 15;
    f.allocation[0][3] = 1;
    f.sample[0][0][0][0] = 0;
    f.sample[0][0][1][0] = 32767;
    f.sample[0][0][2][0] = 65534;
    f.sample[0][0][0][3] = 0;
    f.sample[0][0][1][3] = 1;
    f.sample[0][0][2][3] = 2;
    std::vector<Decoded> d = decode_file(bitwriter::build_layer2_frame(f).bytes);
    ASSERT_EQ(d.size(), 1u);
    const float(&fr)[2][3][32] = d[0].fraction[0];
    EXPECT_EQ(fr[0][0][0], -1.9999695f);
    EXPECT_EQ(fr[0][1][0], 0.0f);
    EXPECT_EQ(fr[0][2][0], 1.9999695f);
    EXPECT_EQ(fr[0][0][3], -1.3333334f);
    EXPECT_EQ(fr[0][1][3], 0.0f);
    EXPECT_EQ(fr[0][2][3], 1.3333334f);
}

TEST_F(Decoding, Layer2HalfRate) {
    test_half = true;
    struct Case {
        const char* name;
        FrameHeader header;
    } cases[] = {
        {"table a, joint stereo bound 4", make_header(2, 8, 0, 1, 0)},
        {"table a, stereo", make_header(2, 8, 0, 0)},
        {"table c, stereo (subbands 8..15 zero)", make_header(2, 2, 0, 0)},
        {"table c, joint stereo bound 16", make_header(2, 2, 0, 1, 3)},
        {"table d, mono", make_header(2, 2, 2, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layer2Frame f;
        f.header = c.header;
        fill_layer2(f);
        bitwriter::BuiltFrame built = bitwriter::build_layer2_frame(f);
        std::vector<Decoded> d = decode_file(built.bytes);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].data_bits, static_cast<int64_t>(built.data_bits));
        check_layer2(f, d[0], 16);
    }
}

// Subband samples and codes persist between frames; a frame with fewer
// subbands zeroes the rest.
TEST_F(Decoding, Layer2NarrowerFrameAfterWider) {
    Layer2Frame wide;
    wide.header = make_header(2, 11, 0, 0);  // table b, 30 subbands
    fill_layer2(wide);
    for (int sb = 27; sb < 30; ++sb) wide.allocation[0][sb] = wide.allocation[1][sb] = 3;
    Layer2Frame narrow;
    narrow.header = make_header(2, 8, 0, 0);  // table a, 27 subbands
    fill_layer2(narrow);
    std::vector<uint8_t> bytes = bitwriter::build_layer2_frame(wide).bytes;
    const size_t second = bytes.size();
    bitwriter::append(bytes, bitwriter::build_layer2_frame(narrow).bytes);
    std::vector<Decoded> d = decode_frames(bytes, {0, second});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[0].fraction[0][0][0][28], 0.0f);
    check_layer2(narrow, d[1]);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 27; sb < 32; ++sb) EXPECT_EQ(d[1].fraction[0][ch][1][sb], 0.0f) << sb;
}

// Each layer's frames are dequantized with that layer's factors, whichever
// layer came first in the stream.
TEST_F(Decoding, LayerChangeUsesEachLayersFactors) {
    Layer1Frame l1;
    l1.header = make_header(1, 14, 0, 3);
    l1.allocation[0][0] = 1;  // Layer I row 1: 2-bit samples, step 4/3
    for (int g = 0; g < 12; ++g) l1.sample[g][0][0] = 2;
    Layer2Frame l2;
    l2.header = make_header(2, 8, 0, 3);
    l2.allocation[0][3] = 2;  // class 2 (5 steps, step 1.6), row 1 of the Layer II factors
    for (int g = 0; g < 12; ++g) l2.sample[g][0][0][3] = 4;
    std::vector<uint8_t> a = bitwriter::build_layer1_frame(l1).bytes;
    std::vector<uint8_t> b = bitwriter::build_layer2_frame(l2).bytes;
    // The rows are built at the decoder's level.
    for (double at_level : {1.0, 0.5})
        for (int order = 0; order < 2; ++order) {
            test_level = at_level;
            std::vector<uint8_t> bytes = order == 0 ? a : b;
            const size_t second = bytes.size();
            bitwriter::append(bytes, order == 0 ? b : a);
            const size_t third = bytes.size();
            bitwriter::append(bytes, order == 0 ? a : b);
            std::vector<Decoded> d = decode_frames(bytes, {0, second, third});
            ASSERT_EQ(d.size(), 3u);
            float scale = static_cast<float>(at_level);
            for (const Decoded& r : d) {
                if (r.info.header.layer == 1) {
                    EXPECT_EQ(r.fraction[5][0][0][0], scale * 1.3333334f) << "order " << order;
                } else {
                    EXPECT_EQ(r.fraction[5][0][0][3], scale * 1.6f) << "order " << order;
                }
            }
        }
}
