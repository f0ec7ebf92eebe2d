// Stereo streams whose left and right channels carry different tones, through
// decode-speed and the player's recording, at full and half rate: each
// channel holds its own tone at its expected level and next to nothing of the
// other's. A decoder that writes one channel into both, or swaps them, fails.
// The expectations come from how the streams were made, not from our decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "player_run.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The amplitude (in LSB) of a tone of `hz` in `x[from, from + count)` at
// `rate`: one Hann-windowed DFT bin, exact for a steady sine however the bin
// falls between the DFT's grid points, as long as the span holds many periods.
double tone_amplitude(const Samples& x, size_t from, size_t count, double hz, double rate) {
    double re = 0.0, im = 0.0, weight = 0.0;
    for (size_t n = 0; n < count; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(n) / static_cast<double>(count - 1));
        const double phase = 2.0 * kPi * hz * static_cast<double>(n) / rate;
        const double v = w * x[from + n];
        re += v * std::cos(phase);
        im -= v * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::hypot(re, im) / weight;
}

// A stream and the tone on each side.
struct Source {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // path of the stream
    double left_hz, right_hz;
    double left_amplitude, right_amplitude;  // LSB
};
inline void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// Layer I, 44.1 kHz stereo, 128 kbit/s, from the tests' bitstream writer: one
// constant value in one subband per channel (left subband 1, right subband
// 4). A constant v in subband k makes an output that repeats every 32
// samples, so its tones are multiples of 44100 / 32 Hz; the one inside the
// subband, k * 44100 / 64 to (k + 1) * 44100 / 64, is at its even edge. There
// the filterbank passes each of the subband's two images at 1/sqrt(2) and they
// add: a tone of amplitude sqrt(2) * v at full scale. Both lie in the lower
// half of the band, so they stay at half rate (which repeats every 16).
std::string layer1_apart(const TempDir& dir) {
    std::vector<uint8_t> out;
    for (int n = 0; n < 70; ++n) {
        bitwriter::Layer1Frame f;
        f.header = bitwriter::make_header(1, 4, 0, 0);
        f.allocation[0][1] = 3;  // 4-bit samples: 15 steps, the middle code 7
        f.allocation[1][4] = 3;
        f.scalefactor[0][1] = 6;  // 2^(1 - 6/3) = 0.5
        f.scalefactor[1][4] = 9;  // 2^(1 - 9/3) = 0.25
        for (int g = 0; g < 12; ++g) {
            // Code 7 + 6 dequantizes to 2 * 6 / 15 = 0.8 of the scale factor.
            f.sample[g][0][1] = 13;
            f.sample[g][1][4] = 13;
        }
        bitwriter::append(out, bitwriter::build_layer1_frame(f).bytes);
    }
    return dir.file("apart.mp1", out);
}

const Source kSources[] = {
    // sox ... synth 0.6 sine 440 sine 1250 gain -6, then twolame -m s (see
    // fixtures/make_fixtures.sh): 32767 * 10^(-6/20) on each side.
    {"Layer2Fixture", [](const TempDir&) { return kFixtures + "/l2_44k_stereo_lr_128.mp2"; }, 440.0, 1250.0,
     32767.0 * 0.501187, 32767.0 * 0.501187},
    {"Layer1Subbands", layer1_apart, 44100.0 / 32.0, 2.0 * 44100.0 / 32.0, std::sqrt(2.0) * 0.8 * 0.5 * 32768.0,
     std::sqrt(2.0) * 0.8 * 0.25 * 32768.0},
};

// How the PCM is made.
struct Route {
    const char* name;
    bool half;
    bool record;  // the player's -XW recording, else decode-speed's -o file
};
inline void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }
const Route kRoutes[] = {
    {"DecodeSpeedFull", false, false},
    {"DecodeSpeedHalf", true, false},
    {"RecordedFull", false, true},
    {"RecordedHalf", true, true},
};

using ChannelCase = std::tuple<Source, Route>;

class Channels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channels, EachSideHoldsItsOwnTone) {
    const Source& s = std::get<0>(GetParam());
    const Route& route = std::get<1>(GetParam());
    TempDir dir;
    const std::string stream = s.make(dir);
    const std::vector<std::string> extra = route.half ? std::vector<std::string>{"-H"} : std::vector<std::string>{};
    const double rate = route.half ? 22050.0 : 44100.0;

    Samples lr;
    if (route.record) {
        const Recording r = record(stream, extra);
        ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
        ASSERT_TRUE(r.wav.valid);
        ASSERT_EQ(r.wav.channels, 2);
        ASSERT_EQ(r.wav.rate, static_cast<int>(rate));
        ASSERT_GT(r.wav.data.size(), 2 * kLeadFrames);
        lr.assign(r.wav.data.begin() + 2 * kLeadFrames, r.wav.data.end());
    } else {
        lr = decoded(stream, extra);
    }
    const Samples left = channel_of(lr, 0);
    const Samples right = channel_of(lr, 1);

    // 0.4 seconds from 0.05 seconds in: past the filters' start, before the
    // end of the 0.6-second streams.
    const size_t from = static_cast<size_t>(0.05 * rate);
    const size_t count = static_cast<size_t>(0.4 * rate);
    ASSERT_GE(left.size(), from + count);

    struct Side {
        const char* name;
        const Samples& pcm;
        double own_hz, own_amplitude, other_hz;
    };
    const Side sides[] = {{"left", left, s.left_hz, s.left_amplitude, s.right_hz},
                          {"right", right, s.right_hz, s.right_amplitude, s.left_hz}};
    for (const Side& side : sides) {
        const double own = tone_amplitude(side.pcm, from, count, side.own_hz, rate);
        const double other = tone_amplitude(side.pcm, from, count, side.other_hz, rate);
        EXPECT_NEAR(own, side.own_amplitude, 0.02 * side.own_amplitude)
            << side.name << " channel at " << side.own_hz << " Hz";
        EXPECT_LT(other, 0.01 * side.own_amplitude) << side.name << " channel at " << side.other_hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Channels, ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kRoutes)),
                         [](const ::testing::TestParamInfo<ChannelCase>& p) {
                             return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

}  // namespace
