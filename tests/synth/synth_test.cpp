// Polyphase synthesis: tables, transforms, the edge behaviour of full- and
// half-rate rows, accuracy against a double-precision evaluation of the
// textbook filterbank, and a bit-exactness guard.

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "synth/synth.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE__)
#include <xmmintrin.h>
#define HAVE_MXCSR 1
#endif

using namespace harlune;

namespace {

// One synthesizer for the whole program, reset where a test starts a run.
Synthesizer& synth() {
    static Synthesizer* s = new Synthesizer();
    return *s;
}
void synth_reset() { synth().reset(); }

// One stream row through the synthesis: channel 0's subband samples, and
// channel 1's where given (a two-channel row), handed over as columns; the
// clip count of both.
int synth_stream_row(bool half, const float* ch0, const float* ch1, int16_t* out0, int16_t* out1) {
    constexpr int kStride = 2 + 8;
    float cols[32 * kStride] = {};
    for (int k = 0; k < 32; ++k) {
        cols[k * kStride] = ch0[k];
        if (ch1 != nullptr) cols[k * kStride + 1] = ch1[k];
    }
    int16_t* out[2] = {out0, out1};
    return synth().columns(cols, kStride, 1, ch1 != nullptr ? 2 : 1, half, out);
}
int synth_row(const float* row, int16_t* out) { return synth_stream_row(false, row, nullptr, out, nullptr); }
int synth_row_half(const float* row, int16_t* out) { return synth_stream_row(true, row, nullptr, out, nullptr); }

constexpr double kPi = 3.14159265358979323846;

// Deterministic source of test signals. Values are built from integers by
// exact operations only, so they do not depend on the rounding mode.
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed ? seed : 1u) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Uniform in [-amplitude, amplitude), amplitude a power of two.
    float uniform(float amplitude) {
        const int32_t v = static_cast<int32_t>(next() >> 8) - (1 << 23);  // 24-bit signed
        return static_cast<float>(v) * amplitude * 0x1p-23f;
    }
};

// The window of the standard, read from the table in tests/data: 65536 * D[i].
std::vector<double> load_window_file() {
    std::ifstream in(std::string(HARLUNE_TEST_DATA) + "/synth_window.txt");
    std::vector<double> d(512, std::nan(""));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int i = -1;
        long value = 0;
        fields >> i >> value;
        if (i >= 0 && i < 512) {
            d[i] = static_cast<double>(value) / 65536.0;
            ++count;
        }
    }
    EXPECT_EQ(count, 512) << "synth_window.txt incomplete or missing";
    return d;
}

struct Rate {
    const char* name;
    bool half;
    int width;  // samples per row
    // One stream row of one channel, or of two.
    int row(const float* x, int16_t* out) const { return synth_stream_row(half, x, nullptr, out, nullptr); }
    int rows(const float* x0, const float* x1, int16_t* out0, int16_t* out1) const {
        return synth_stream_row(half, x0, x1, out0, out1);
    }
};
void PrintTo(const Rate& r, std::ostream* os) { *os << r.name; }
const Rate kFull{"full", false, 32};
const Rate kHalf{"half", true, 16};

class SynthRow : public ::testing::TestWithParam<Rate> {
protected:
    void SetUp() override { synth_reset(); }
    int run(const float* row, int16_t* out) { return GetParam().row(row, out); }
    int width() const { return GetParam().width; }
};

INSTANTIATE_TEST_SUITE_P(Rates, SynthRow, ::testing::Values(kFull, kHalf),
                         [](const ::testing::TestParamInfo<Rate>& p) { return std::string(p.param.name); });

}  // namespace

// ---------------------------------------------------------------- tables

TEST(SynthTables, WindowMatchesStandardTable) {
    const std::vector<double> d = load_window_file();
    for (int j = 0; j < 32; ++j) {
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(static_cast<double>(synth_window[16 * j + k]), 32768.0 * d[j + 32 * k])
                << "entry " << 16 * j + k;
        }
    }
}

TEST(SynthTables, WindowSpotValues) {
    struct Spot {
        int entry;
        float value;
    };
    const Spot spots[] = {{8, 37519.0f}, {7, -18744.5f}, {1, -14.5f}, {16, -0.5f}, {256, -2.5f}, {511, 0.5f}};
    for (const Spot& s : spots) EXPECT_EQ(synth_window[s.entry], s.value) << "entry " << s.entry;
}

TEST(SynthTables, DctCoefficientsAreNearestSingle) {
    for (int j = 1; j < 32; ++j) {
        const double exact = 1.0 / (2.0 * std::cos(j * kPi / 64.0));
        const float c = dct_coef[j];
        const double err = std::fabs(static_cast<double>(c) - exact);
        EXPECT_LE(err, std::fabs(static_cast<double>(std::nextafter(c, 0.0f)) - exact)) << "c[" << j << "]";
        EXPECT_LE(err, std::fabs(static_cast<double>(std::nextafter(c, 100.0f)) - exact)) << "c[" << j << "]";
    }
    EXPECT_FLOAT_EQ(dct_coef[1], 0.500603020f);
    EXPECT_FLOAT_EQ(dct_coef[16], 0.707106769f);
    EXPECT_FLOAT_EQ(dct_coef[31], 10.1900082f);
}

// ---------------------------------------------------------------- transforms

namespace {

// y[t] = X[n/2 + t] for t < n/2, y[n/2] = -X[0], y[n/2 + i] = -X[n/2 - i],
// X[m] = sum x[k] cos((2k+1) m pi / (2n)).
std::vector<double> dct_definition(const float* x, int n) {
    std::vector<double> X(n);
    for (int m = 0; m < n; ++m) {
        double s = 0.0;
        for (int k = 0; k < n; ++k) s += static_cast<double>(x[k]) * std::cos((2 * k + 1) * m * kPi / (2.0 * n));
        X[m] = s;
    }
    std::vector<double> y(n);
    const int h = n / 2;
    for (int t = 0; t < h; ++t) y[t] = X[h + t];
    y[h] = -X[0];
    for (int i = 1; i < h; ++i) y[h + i] = -X[h - i];
    return y;
}

struct Transform {
    const char* name;
    void (*fn)(const float*, float*);
    int n;
};

void PrintTo(const Transform& t, std::ostream* os) { *os << t.name; }

class SynthDct : public ::testing::TestWithParam<Transform> {};

INSTANTIATE_TEST_SUITE_P(Sizes, SynthDct,
                         ::testing::Values(Transform{"dct32", dct32, 32}, Transform{"dct16", dct16, 16}),
                         [](const ::testing::TestParamInfo<Transform>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace

TEST_P(SynthDct, CloseToDefinition) {
    const Transform& t = GetParam();
    Noise noise(7);
    double worst = 0.0;
    for (int trial = 0; trial < 2000; ++trial) {
        float x[32];
        float y[32];
        for (int k = 0; k < t.n; ++k) x[k] = noise.uniform(1.0f);
        t.fn(x, y);
        const std::vector<double> ref = dct_definition(x, t.n);
        for (int i = 0; i < t.n; ++i) worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - ref[i]));
    }
    // Inputs up to 1 in magnitude give outputs up to n; a few single-precision
    // truncations per output stay far below this bound, a wrong term does not.
    EXPECT_LT(worst, 2e-5 * t.n);
    EXPECT_GT(worst, 0.0);  // single precision cannot match double exactly
}

// 1 + 0.75 ulp: toward zero gives 1, to nearest and upward 1 + ulp. Placed
// in x[0] and x[N-1] it forms the sum of the first split, which then passes
// unchanged to y[N/2] = -(sum of all inputs). Negated inputs rule out
// rounding downward.
TEST_P(SynthDct, RoundsTowardZeroWhateverTheCallerSet) {
    const Transform& t = GetParam();
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        for (float sign : {1.0f, -1.0f}) {
            float x[32] = {};
            float y[32];
            x[0] = sign;
            x[t.n - 1] = sign * 0x1.8p-24f;
            ASSERT_EQ(std::fesetround(mode), 0);
            t.fn(x, y);
            std::fesetround(FE_TONEAREST);
            EXPECT_EQ(y[t.n / 2], -sign) << "caller mode " << mode << " sign " << sign;
        }
    }
}

// ---------------------------------------------------------------- rows

TEST_P(SynthRow, FirstRowHasZeroAtStartAndMiddle) {
    // Both sums draw only on older rows, still zero at the start of a run;
    // the other samples already carry the newest row through tap 0.
    Noise noise(11);
    int nonzero = 0;
    for (int trial = 0; trial < 20; ++trial) {
        synth_reset();
        float row[32];
        for (float& v : row) v = noise.uniform(1.0f);
        int16_t out[32];
        run(row, out);
        EXPECT_EQ(out[0], 0) << "trial " << trial;
        EXPECT_EQ(out[width() / 2], 0) << "trial " << trial;
        for (int j = 0; j < width(); ++j) nonzero += out[j] != 0;
    }
    EXPECT_GT(nonzero, 20);
}

TEST_P(SynthRow, HalfInSubbandZeroSettlesAt16384) {
    float row[32] = {0.5f};
    for (int r = 1; r <= 40; ++r) {
        int16_t out[32];
        EXPECT_EQ(run(row, out), 0);
        int settled = 0;
        for (int j = 0; j < width(); ++j) settled += out[j] == 16384;
        if (r >= 16) {
            EXPECT_EQ(settled, width()) << "row " << r;
        } else if (r <= 8) {
            EXPECT_LT(settled, width()) << "row " << r;
        }
    }
}

TEST_P(SynthRow, SixteenthZeroRowIsExactlySilent) {
    Noise noise(3);
    float row[32];
    int16_t out[32];
    for (int r = 0; r < 20; ++r) {
        for (float& v : row) v = noise.uniform(0.5f);
        run(row, out);
    }
    const float zero[32] = {};
    for (int z = 1; z <= 40; ++z) {
        run(zero, out);
        int nonzero = 0;
        for (int j = 0; j < width(); ++j) nonzero += out[j] != 0;
        if (z >= 16) {
            EXPECT_EQ(nonzero, 0) << "zero row " << z;
        } else if (z == 1) {
            EXPECT_GT(nonzero, 0) << "the first zero row still carries the tail";
        }
    }
}

// Held subband-0 values beyond full scale saturate every sample of a settled
// row and count each one; just below full scale nothing is counted. (The
// exact boundary sums are checked on the rule itself below.)
TEST_P(SynthRow, LoudRowsSaturateAndCount) {
    struct Case {
        float dc;
        int expect;  // settled sample
        bool clipped;
    };
    const Case cases[] = {
        {1.0f, 32767, true}, {1.5f, 32767, true}, {-1.5f, -32768, true}, {-0.96875f, -31744, false}};
    for (const Case& c : cases) {
        synth_reset();
        float row[32] = {c.dc};
        for (int r = 1; r <= 20; ++r) {
            int16_t out[32];
            const int clips = run(row, out);
            if (r < 16) continue;
            EXPECT_EQ(clips, c.clipped ? width() : 0) << "dc " << c.dc << " row " << r;
            for (int j = 0; j < width(); ++j) EXPECT_NEAR(out[j], c.expect, 1) << "dc " << c.dc << " sample " << j;
        }
    }
}

TEST_P(SynthRow, SecondChannelUsesItsOwnHistory) {
    // Channel 1 fed the same rows as channel 0 must give the same samples,
    // whatever channel 0 had before.
    Noise noise(5);
    float row[32];
    for (int r = 0; r < 30; ++r) {
        for (float& v : row) v = noise.uniform(0.25f);
        int16_t a[32];
        int16_t b[32];
        // Both channels of one stream row: each gives the same samples and
        // so half the clips.
        const int clips = GetParam().rows(row, row, a, b);
        EXPECT_EQ(clips % 2, 0);
        EXPECT_EQ(std::memcmp(a, b, sizeof(int16_t) * width()), 0) << "row " << r;
    }
}

TEST(SynthRowHalf, UpperSubbandsHaveNoInfluence) {
    Noise noise(9);
    Noise garbage(99);
    for (int r = 0; r < 40; ++r) {
        float clean[32] = {};
        float dirty[32];
        for (int sb = 0; sb < 16; ++sb) clean[sb] = dirty[sb] = noise.uniform(0.5f);
        for (int sb = 16; sb < 32; ++sb) dirty[sb] = garbage.uniform(1.0f) * 1e30f;
        int16_t a[16];
        int16_t b[16];
        EXPECT_EQ(synth_stream_row(true, clean, dirty, a, b) % 2, 0);
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "row " << r;
    }
}

TEST(SynthSaturate, Rule) {
    struct Case {
        float sum;
        int16_t out;
        int clip;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {-32768.9f, -32768, 0}, {-32769.0f, -32768, 1}, {32767.9f, 32767, 0}, {32768.0f, 32767, 1},
        {-0.9f, 0, 0},          {0.99f, 0, 0},          {-1.5f, -1, 0},       {1234.75f, 1234, 0},
        {3e9f, 32767, 1},       {-3e9f, -32768, 1},     {inf, 32767, 1},      {-inf, -32768, 1},
    };
    for (const Case& c : cases) {
        int16_t out = 12345;
        EXPECT_EQ(synth_saturate(c.sum, out), c.clip) << c.sum;
        EXPECT_EQ(out, c.out) << c.sum;
    }
}

// ---------------------------------------------------------------- accuracy

namespace {

// The textbook filterbank in double precision, one channel.
class ReferenceFull {
public:
    explicit ReferenceFull(const std::vector<double>& d) : d_(d), v_(1024, 0.0) {}
    void row(const float* x, double* out) {
        for (int i = 1023; i >= 64; --i) v_[i] = v_[i - 64];
        for (int i = 0; i < 64; ++i) {
            double s = 0.0;
            for (int k = 0; k < 32; ++k) s += std::cos((16 + i) * (2 * k + 1) * kPi / 64.0) * x[k];
            v_[i] = s;
        }
        double u[512];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 32; ++j) {
                u[64 * i + j] = v_[128 * i + j];
                u[64 * i + 32 + j] = v_[128 * i + 96 + j];
            }
        }
        for (int j = 0; j < 32; ++j) {
            double s = 0.0;
            for (int i = 0; i < 16; ++i) s += d_[j + 32 * i] * u[j + 32 * i];
            out[j] = 32768.0 * s;
        }
    }

private:
    const std::vector<double>& d_;
    std::vector<double> v_;
};

// The same procedure halved: 16 subbands, vectors of 32, window at every
// second position.
class ReferenceHalf {
public:
    explicit ReferenceHalf(const std::vector<double>& d) : d_(d), v_(512, 0.0) {}
    void row(const float* x, double* out) {
        for (int i = 511; i >= 32; --i) v_[i] = v_[i - 32];
        for (int i = 0; i < 32; ++i) {
            double s = 0.0;
            for (int k = 0; k < 16; ++k) s += std::cos((8 + i) * (2 * k + 1) * kPi / 32.0) * x[k];
            v_[i] = s;
        }
        double u[256];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 16; ++j) {
                u[32 * i + j] = v_[64 * i + j];
                u[32 * i + 16 + j] = v_[64 * i + 32 + 16 + j];
            }
        }
        for (int j = 0; j < 16; ++j) {
            double s = 0.0;
            for (int i = 0; i < 16; ++i) s += d_[2 * j + 32 * i] * u[j + 16 * i];
            out[j] = 32768.0 * s;
        }
    }

private:
    const std::vector<double>& d_;
    std::vector<double> v_;
};

int16_t saturate_double(double a) {
    const double t = std::trunc(a);
    return static_cast<int16_t>(std::fmin(32767.0, std::fmax(-32768.0, t)));
}

template <class Reference>
void check_accuracy(const Rate& rate, float amplitude, int rows) {
    synth_reset();
    const std::vector<double> d = load_window_file();
    Reference ref[2] = {Reference(d), Reference(d)};
    Noise noise(2024);
    int worst = 0;
    int loud = 0;
    int ref_clips = 0;
    int clips = 0;
    for (int r = 0; r < rows; ++r) {
        float x[2][32];
        for (auto& ch : x) {
            for (float& v : ch) v = noise.uniform(amplitude);
        }
        int16_t out[2][32];
        clips += rate.rows(x[0], x[1], out[0], out[1]);
        for (int c = 0; c < 2; ++c) {
            double expect[32];
            ref[c].row(x[c], expect);
            for (int j = 0; j < rate.width; ++j) {
                const int diff = std::abs(out[c][j] - saturate_double(expect[j]));
                worst = std::max(worst, diff);
                loud += std::fabs(expect[j]) > 8192.0;
                ref_clips += std::trunc(expect[j]) > 32767.0 || std::trunc(expect[j]) < -32768.0;
            }
        }
    }
    EXPECT_LE(worst, 1) << rate.name;
    EXPECT_GT(loud, rows / 4) << "the test signal is too quiet to show errors";
    EXPECT_NEAR(clips, ref_clips, ref_clips / 50 + 2) << rate.name;
}

}  // namespace

TEST(SynthAccuracy, FullRateMatchesFilterbank) {
    check_accuracy<ReferenceFull>(kFull, 0.25f, 3000);
}

TEST(SynthAccuracy, HalfRateMatchesHalvedFilterbank) {
    check_accuracy<ReferenceHalf>(kHalf, 0.5f, 3000);
}

// ---------------------------------------------------------------- bit exactness

namespace {

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    void i16(int16_t v) {
        const uint16_t u = static_cast<uint16_t>(v);
        const unsigned char b[2] = {static_cast<unsigned char>(u & 0xff), static_cast<unsigned char>(u >> 8)};
        bytes(b, 2);
    }
    void i32(int32_t v) {
        for (int s = 0; s < 32; s += 8) {
            const unsigned char b = static_cast<unsigned char>(static_cast<uint32_t>(v) >> s);
            bytes(&b, 1);
        }
    }
    void f32(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        i32(static_cast<int32_t>(u));
    }
};

// 4000 rows of two channels, the level changing every 64 rows between quiet
// and overloaded (amplitude 2^-12 .. 2), hashed as each row's clip count and
// its PCM bytes (little endian, channel 0's then channel 1's) and finally
// the whole history, so that a change in any transform output bit shows too.
uint64_t golden_run(const Rate& rate) {
    synth_reset();
    Noise noise(0x5eed);
    Fnv fnv;
    for (int r = 0; r < 4000; ++r) {
        const float amplitude = std::ldexp(1.0f, static_cast<int>((r / 64) % 14) - 12);
        float x[2][32];
        for (auto& ch : x)
            for (float& v : ch) v = noise.uniform(amplitude);
        int16_t out[2][32];
        fnv.i32(rate.rows(x[0], x[1], out[0], out[1]));
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < rate.width; ++j) fnv.i16(out[c][j]);
    }
    for (int c = 0; c < 2; ++c) {
        const std::array<float, 512> ring = synth().history(c);
        for (float v : ring) fnv.f32(v);
    }
    fnv.i32(synth().history_offset());
    return fnv.h;
}

struct Golden {
    Rate rate;
    uint64_t hash;
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.rate.name; }

class SynthGolden : public ::testing::TestWithParam<Golden> {};

INSTANTIATE_TEST_SUITE_P(Rates, SynthGolden,
                         ::testing::Values(Golden{kFull, 0xbfa1751fba4d5488ull}, Golden{kHalf, 0x79889dc927c21176ull}),
                         [](const ::testing::TestParamInfo<Golden>& p) {
                             return std::string(p.param.rate.name);
                         });

}  // namespace

// The output is fixed to the bit; the hashes were taken once from this
// implementation. The caller's rounding mode must make no difference.
TEST_P(SynthGolden, ChecksumUnderEveryCallerRoundingMode) {
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const uint64_t h = golden_run(GetParam().rate);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(h, GetParam().hash) << std::hex << "got 0x" << h << " under caller mode " << mode;
    }
}

TEST(SynthEnvironment, CallerSettingsRestored) {
    float x[32];
    float y[32];
    Noise noise(1);
    for (float& v : x) v = noise.uniform(0.5f);
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        synth_reset();
        ASSERT_EQ(std::fesetround(mode), 0);
#ifdef HAVE_MXCSR
        // Flush-to-zero and denormals-are-zero must survive as well.
        const unsigned before = _mm_getcsr() | 0x8040u;
        _mm_setcsr(before);
#endif
        int16_t out[32];
        dct32(x, y);
        EXPECT_EQ(std::fegetround(), mode) << "dct32";
        dct16(x, y);
        EXPECT_EQ(std::fegetround(), mode) << "dct16";
        synth_row(x, out);
        EXPECT_EQ(std::fegetround(), mode) << "full rate";
        synth_row_half(x, out);
        EXPECT_EQ(std::fegetround(), mode) << "half rate";
#ifdef HAVE_MXCSR
        // Exception flags (bits 0..5) may be raised by the arithmetic itself.
        EXPECT_EQ(_mm_getcsr() & ~0x3fu, before & ~0x3fu);
        _mm_setcsr(0x1f80u);
#endif
        std::fesetround(FE_TONEAREST);
    }
}
