// Granule drivers: dequantization into fraction, then one synthesis call
// per row and channel, rows outer and channels inner, at the run's rate.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/globals.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "decode/tables.h"
#include "synth/granule.h"
#include "synth/synth.h"

namespace {

struct Codes {
    uint8_t allocation[2][32] = {};
    uint8_t scalefactor[2][3][32] = {};
    uint16_t sample[2][3][32] = {};
};

// The state wraps modulo 2^32. The low bits of such a generator repeat quickly (bit 0 merely
// alternates), so next() drops the lowest eight and returns 24 bits; callers can then take small
// remainders.
struct Lcg {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

struct Case {
    const char* name;
    int layer;
    int channels;
    int divisor;
    int loudest_scalefactor;  // smaller index = louder
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int16_t kUntouched = 0x5a5a;
constexpr int kGranules = 24;

class GranuleDriver : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        synth_reset();
        // The drivers take no rate argument, so the rate reaches them through this global.
        // TearDown puts it back to 1 to keep a half-rate case from affecting later tests.
        rate_divisor = GetParam().divisor;
        info_.header.layer = GetParam().layer;
        info_.channels = GetParam().channels;
        if (GetParam().layer == 2) {
            info_.alloc_table = &alloc_tables[0];
            info_.alloc_table_index = 0;
            info_.sblimit = alloc_table_sblimit[0];
        } else {
            info_.sblimit = 32;
        }
        // With the bound at the subband limit, no subband below the limit lies in the joint range.
        info_.jsbound = info_.sblimit;
    }
    void TearDown() override {
        rate_divisor = 1;
        synth_reset();
    }

    // Random codes valid for the frame's allocation table.
    void fill(Lcg& rng, int granule) {
        const Case& c = GetParam();
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < 32; ++sb) {
                int nbal = c.layer == 1 ? 4 : info_.alloc_table->row[sb][0];
                int code = nbal == 0 ? 0 : static_cast<int>(rng.next() % (1u << nbal));
                if (c.layer == 1 && code == 15) code = 14;  // 15 is the forbidden Layer I code
                codes_.allocation[ch][sb] = static_cast<uint8_t>(code);
                for (int p = 0; p < 3; ++p) {
                    // Twelve neighbouring indices are drawn: 0 to 11 when the loudest is 0, 4 to
                    // 15 when it is 4.
                    codes_.scalefactor[ch][p][sb] =
                        static_cast<uint8_t>(c.loudest_scalefactor + static_cast<int>(rng.next() % 12u));
                    codes_.sample[ch][p][sb] = static_cast<uint16_t>(rng.next());
                }
            }
        }
        part_ = granule / 4;
    }

    int call_driver(int16_t pcm[2][96]) {
        if (GetParam().layer == 1)
            return layer1_granule_to_pcm(codes_.allocation, codes_.scalefactor, codes_.sample, pcm, info_);
        return layer2_granule_to_pcm(codes_.allocation, codes_.scalefactor, codes_.sample, pcm, info_, part_);
    }

    void dequantize_into(float out[2][3][32]) {
        if (GetParam().layer == 1)
            layer1_dequantize(codes_.allocation, codes_.scalefactor, codes_.sample, out, info_);
        else
            layer2_dequantize(codes_.allocation, codes_.scalefactor, codes_.sample, out, info_, part_);
    }

    FrameInfo info_;
    Codes codes_;
    int part_ = 0;
};

// PCM and clip counts of a sequence of granules.
struct Outcome {
    int16_t pcm[kGranules][2][96];
    int clips[kGranules];
};

}  // namespace

// Runs the driver over a sequence of granules, then dequantizes the same
// codes again and synthesizes them by direct calls in the required order
// (rows outer, channels inner); PCM, untouched areas and clip counts must
// agree.
TEST_P(GranuleDriver, MatchesDirectSynthesisInRowMajorOrder) {
    const Case& c = GetParam();
    const int rows = c.layer == 1 ? 1 : 3;
    const int width = c.divisor == 1 ? 32 : 16;
    const auto synth = c.divisor == 1 ? synth_row : synth_row_half;

    // Static storage keeps these large arrays off the stack. They outlive one case, so each run
    // overwrites every entry it later compares.
    static Outcome driver;
    static Outcome direct;
    static Outcome wrong_order;
    static Codes codes[kGranules];
    static int parts[kGranules];
    Lcg rng{12345};
    for (int g = 0; g < kGranules; ++g) {
        fill(rng, g);
        codes[g] = codes_;
        parts[g] = part_;
        for (auto& ch : driver.pcm[g]) {
            for (int16_t& v : ch) v = kUntouched;
        }
        driver.clips[g] = call_driver(driver.pcm[g]);
    }

    // Overwrites codes_ and part_ because dequantize_into reads the members, and resets first to
    // drop the history of the previous run.
    auto replay = [&](Outcome& o, bool rows_outer) {
        synth_reset();
        for (int g = 0; g < kGranules; ++g) {
            codes_ = codes[g];
            part_ = parts[g];
            float f[2][3][32] = {};
            dequantize_into(f);
            for (auto& ch : o.pcm[g]) {
                for (int16_t& v : ch) v = kUntouched;
            }
            o.clips[g] = 0;
            if (rows_outer) {
                for (int r = 0; r < rows; ++r) {
                    // Rows start 32 samples apart even at half rate: row 1 then fills 32 to 47 and
                    // leaves 48 to 63 alone.
                    for (int ch = 0; ch < c.channels; ++ch) o.clips[g] += synth(f[ch][r], ch, o.pcm[g][ch] + 32 * r);
                }
            } else {
                for (int ch = 0; ch < c.channels; ++ch) {
                    for (int r = 0; r < rows; ++r) o.clips[g] += synth(f[ch][r], ch, o.pcm[g][ch] + 32 * r);
                }
            }
        }
    };
    replay(direct, true);

    int total = 0;
    for (int g = 0; g < kGranules; ++g) {
        EXPECT_EQ(driver.clips[g], direct.clips[g]) << "granule " << g;
        total += driver.clips[g];
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 96; ++i) {
                // Stops at the first differing sample, since one error in the history would spread
                // into many later ones.
                ASSERT_EQ(driver.pcm[g][ch][i], direct.pcm[g][ch][i])
                    << "granule " << g << " channel " << ch << " sample " << i;
            }
        }
        // Only the synthesized part of each used row is written.
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 96; ++i) {
                // At half rate with three rows, sample 40 is row 1, position 8, and used; sample
                // 50 is position 18, past the width of 16, and must keep the marker.
                const bool used = ch < c.channels && i / 32 < rows && i % 32 < width;
                if (!used) {
                    EXPECT_EQ(driver.pcm[g][ch][i], kUntouched) << "channel " << ch << " sample " << i;
                }
            }
        }
    }
    // Without clipping here, the clip count comparison could pass as zero against zero.
    if (c.loudest_scalefactor == 0) {
        EXPECT_GT(total, 0) << "the loud case should clip";
    }

    // With two channels and three rows the order of the calls shows in the
    // PCM: the channel-0 call of a row moves the shared ring position.
    if (c.channels == 2 && rows == 3) {
        // With a single row or a single channel both loop orders make the same calls, so the PCM
        // would be equal and this check would fail.
        replay(wrong_order, false);
        EXPECT_NE(std::memcmp(driver.pcm, wrong_order.pcm, sizeof driver.pcm), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GranuleDriver,
                         ::testing::Values(Case{"layer2_stereo_full", 2, 2, 1, 0},
                                           Case{"layer2_stereo_half", 2, 2, 2, 0},
                                           Case{"layer2_mono_full", 2, 1, 1, 4},
                                           Case{"layer1_stereo_full", 1, 2, 1, 0},
                                           Case{"layer1_mono_half", 1, 1, 2, 4}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });
