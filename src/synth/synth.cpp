// Polyphase synthesis at full and half rate.
//
// Every addition, subtraction and multiplication here is done in single
// precision with rounding toward zero, in exactly the order written, so the
// PCM is the same to the bit on every machine. The library is compiled with
// -ffp-contract=off (no fused multiply-add) and -frounding-math (the compiler
// must not fold or move arithmetic across the rounding-mode switch). The
// arithmetic of each stage runs in a separate, never-inlined kernel that is
// entered only while the rounding mode is toward zero; the caller's
// floating-point settings are saved before and restored after.

#include "synth/synth.h"

#include "synth/synth_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE__)
#define HARLUNE_SYNTH_MXCSR 1
#include <xmmintrin.h>
#else
#include <cfenv>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define HARLUNE_SYNTH_X86 1
#endif

namespace harlune {

// Synthesis window, ISO/IEC 11172-3 Table 3-B.3 (synthesis window
// coefficients D[i]), scaled by 32768 and rearranged so that the 16 taps of
// one output sample lie side by side: entry 16*j + k holds 32768 * D[j + 32*k]
// for output sample j = 0..31 and tap k = 0..15. 65536 * D[i] is an integer
// for every i, so each entry is a multiple of 0.5 and exact in single
// precision. Half-rate synthesis uses the even rows (j even).
const float synth_window[512] = {
    /*  0 */ 0.0f, -14.5f, 106.5f, -229.5f, 1018.5f, -2576.5f, 3287.0f, -18744.5f,
    /*    */ 37519.0f, 18744.5f, 3287.0f, 2576.5f, 1018.5f, 229.5f, 106.5f, 14.5f,
    /*  1 */ -0.5f, -15.5f, 109.0f, -259.5f, 1000.0f, -2758.5f, 2979.5f, -19668.0f,
    /*    */ 37496.0f, 17820.0f, 3567.0f, 2394.0f, 1031.5f, 200.5f, 104.0f, 13.0f,
    /*  2 */ -0.5f, -17.5f, 111.0f, -290.5f, 976.0f, -2939.5f, 2644.0f, -20588.0f,
    /*    */ 37428.0f, 16895.5f, 3820.0f, 2212.5f, 1040.0f, 173.5f, 101.0f, 12.0f,
    /*  3 */ -0.5f, -19.0f, 112.5f, -322.5f, 946.5f, -3118.5f, 2280.5f, -21503.0f,
    /*    */ 37315.0f, 15973.5f, 4046.0f, 2031.5f, 1043.5f, 147.0f, 98.0f, 10.5f,
    /*  4 */ -0.5f, -20.5f, 113.5f, -355.5f, 911.0f, -3294.5f, 1888.0f, -22410.5f,
    /*    */ 37156.5f, 15056.0f, 4246.0f, 1852.5f, 1042.5f, 122.0f, 95.0f, 9.5f,
    /*  5 */ -0.5f, -22.5f, 114.0f, -389.5f, 869.5f, -3467.5f, 1467.5f, -23308.5f,
    /*    */ 36954.0f, 14144.5f, 4420.0f, 1675.5f, 1037.5f, 98.5f, 91.5f, 8.5f,
    /*  6 */ -0.5f, -24.5f, 114.0f, -424.0f, 822.0f, -3635.5f, 1018.5f, -24195.0f,
    /*    */ 36707.5f, 13241.0f, 4569.5f, 1502.0f, 1028.5f, 76.5f, 88.0f, 8.0f,
    /*  7 */ -1.0f, -26.5f, 113.5f, -459.5f, 767.5f, -3798.5f, 541.0f, -25068.5f,
    /*    */ 36417.5f, 12347.0f, 4694.5f, 1331.5f, 1016.0f, 55.5f, 84.5f, 7.0f,
    /*  8 */ -1.0f, -29.0f, 112.0f, -495.5f, 707.0f, -3955.0f, 35.0f, -25926.5f,
    /*    */ 36084.5f, 11464.5f, 4796.0f, 1165.0f, 1000.5f, 36.0f, 80.5f, 6.5f,
    /*  9 */ -1.0f, -31.5f, 110.5f, -532.0f, 640.0f, -4104.5f, -499.0f, -26767.0f,
    /*    */ 35710.0f, 10594.5f, 4875.0f, 1003.0f, 981.0f, 18.0f, 77.0f, 5.5f,
    /* 10 */ -1.0f, -34.0f, 107.5f, -568.5f, 565.5f, -4245.5f, -1061.0f, -27589.0f,
    /*    */ 35295.0f, 9739.0f, 4931.5f, 846.0f, 959.5f, 1.0f, 73.5f, 5.0f,
    /* 11 */ -1.5f, -36.5f, 104.0f, -605.0f, 485.0f, -4377.5f, -1650.0f, -28389.0f,
    /*    */ 34839.5f, 8899.5f, 4967.5f, 694.0f, 935.0f, -14.5f, 69.5f, 4.5f,
    /* 12 */ -1.5f, -39.5f, 100.0f, -641.5f, 397.0f, -4499.0f, -2266.5f, -29166.5f,
    /*    */ 34346.0f, 8077.5f, 4983.0f, 547.5f, 908.5f, -28.5f, 66.0f, 4.0f,
    /* 13 */ -2.0f, -42.5f, 94.5f, -678.0f, 302.5f, -4609.5f, -2909.0f, -29919.0f,
    /*    */ 33814.5f, 7274.0f, 4979.5f, 407.0f, 879.5f, -41.5f, 62.5f, 3.5f,
    /* 14 */ -2.0f, -45.5f, 88.5f, -714.0f, 201.0f, -4708.0f, -3577.0f, -30644.5f,
    /*    */ 33247.0f, 6490.0f, 4958.0f, 272.5f, 849.0f, -53.0f, 58.5f, 3.5f,
    /* 15 */ -2.5f, -48.5f, 81.5f, -749.0f, 92.5f, -4792.5f, -4270.0f, -31342.0f,
    /*    */ 32645.0f, 5727.5f, 4919.0f, 144.0f, 817.0f, -63.5f, 55.5f, 3.0f,
    /* 16 */ -2.5f, -52.0f, 73.0f, -783.5f, -22.5f, -4863.5f, -4987.5f, -32009.5f,
    /*    */ 32009.5f, 4987.5f, 4863.5f, 22.5f, 783.5f, -73.0f, 52.0f, 2.5f,
    /* 17 */ -3.0f, -55.5f, 63.5f, -817.0f, -144.0f, -4919.0f, -5727.5f, -32645.0f,
    /*    */ 31342.0f, 4270.0f, 4792.5f, -92.5f, 749.0f, -81.5f, 48.5f, 2.5f,
    /* 18 */ -3.5f, -58.5f, 53.0f, -849.0f, -272.5f, -4958.0f, -6490.0f, -33247.0f,
    /*    */ 30644.5f, 3577.0f, 4708.0f, -201.0f, 714.0f, -88.5f, 45.5f, 2.0f,
    /* 19 */ -3.5f, -62.5f, 41.5f, -879.5f, -407.0f, -4979.5f, -7274.0f, -33814.5f,
    /*    */ 29919.0f, 2909.0f, 4609.5f, -302.5f, 678.0f, -94.5f, 42.5f, 2.0f,
    /* 20 */ -4.0f, -66.0f, 28.5f, -908.5f, -547.5f, -4983.0f, -8077.5f, -34346.0f,
    /*    */ 29166.5f, 2266.5f, 4499.0f, -397.0f, 641.5f, -100.0f, 39.5f, 1.5f,
    /* 21 */ -4.5f, -69.5f, 14.5f, -935.0f, -694.0f, -4967.5f, -8899.5f, -34839.5f,
    /*    */ 28389.0f, 1650.0f, 4377.5f, -485.0f, 605.0f, -104.0f, 36.5f, 1.5f,
    /* 22 */ -5.0f, -73.5f, -1.0f, -959.5f, -846.0f, -4931.5f, -9739.0f, -35295.0f,
    /*    */ 27589.0f, 1061.0f, 4245.5f, -565.5f, 568.5f, -107.5f, 34.0f, 1.0f,
    /* 23 */ -5.5f, -77.0f, -18.0f, -981.0f, -1003.0f, -4875.0f, -10594.5f, -35710.0f,
    /*    */ 26767.0f, 499.0f, 4104.5f, -640.0f, 532.0f, -110.5f, 31.5f, 1.0f,
    /* 24 */ -6.5f, -80.5f, -36.0f, -1000.5f, -1165.0f, -4796.0f, -11464.5f, -36084.5f,
    /*    */ 25926.5f, -35.0f, 3955.0f, -707.0f, 495.5f, -112.0f, 29.0f, 1.0f,
    /* 25 */ -7.0f, -84.5f, -55.5f, -1016.0f, -1331.5f, -4694.5f, -12347.0f, -36417.5f,
    /*    */ 25068.5f, -541.0f, 3798.5f, -767.5f, 459.5f, -113.5f, 26.5f, 1.0f,
    /* 26 */ -8.0f, -88.0f, -76.5f, -1028.5f, -1502.0f, -4569.5f, -13241.0f, -36707.5f,
    /*    */ 24195.0f, -1018.5f, 3635.5f, -822.0f, 424.0f, -114.0f, 24.5f, 0.5f,
    /* 27 */ -8.5f, -91.5f, -98.5f, -1037.5f, -1675.5f, -4420.0f, -14144.5f, -36954.0f,
    /*    */ 23308.5f, -1467.5f, 3467.5f, -869.5f, 389.5f, -114.0f, 22.5f, 0.5f,
    /* 28 */ -9.5f, -95.0f, -122.0f, -1042.5f, -1852.5f, -4246.0f, -15056.0f, -37156.5f,
    /*    */ 22410.5f, -1888.0f, 3294.5f, -911.0f, 355.5f, -113.5f, 20.5f, 0.5f,
    /* 29 */ -10.5f, -98.0f, -147.0f, -1043.5f, -2031.5f, -4046.0f, -15973.5f, -37315.0f,
    /*    */ 21503.0f, -2280.5f, 3118.5f, -946.5f, 322.5f, -112.5f, 19.0f, 0.5f,
    /* 30 */ -12.0f, -101.0f, -173.5f, -1040.0f, -2212.5f, -3820.0f, -16895.5f, -37428.0f,
    /*    */ 20588.0f, -2644.0f, 2939.5f, -976.0f, 290.5f, -111.0f, 17.5f, 0.5f,
    /* 31 */ -13.0f, -104.0f, -200.5f, -1031.5f, -2394.0f, -3567.0f, -17820.0f, -37496.0f,
    /*    */ 19668.0f, -2979.5f, 2758.5f, -1000.0f, 259.5f, -109.0f, 15.5f, 0.5f,
};

// c[j] = 1 / (2 cos(j pi / 64)), j = 1..31, each the nearest single-precision
// value: the factors of the difference blocks of the fast transform. Entry 0
// is unused.
const float dct_coef[32] = {
    0.0f,
    5.006030202e-01f, 5.024192929e-01f, 5.054709315e-01f, 5.097956061e-01f,
    5.154473186e-01f, 5.224986076e-01f, 5.310425758e-01f, 5.411961079e-01f,
    5.531039238e-01f, 5.669440627e-01f, 5.829349756e-01f, 6.013448834e-01f,
    6.225041151e-01f, 6.468217969e-01f, 6.748083234e-01f, 7.071067691e-01f,
    7.445362806e-01f, 7.881546021e-01f, 8.393496275e-01f, 8.999761939e-01f,
    9.725682139e-01f, 1.060677648e+00f, 1.169439912e+00f, 1.306563020e+00f,
    1.484164596e+00f, 1.722447157e+00f, 2.057780981e+00f, 2.562915564e+00f,
    3.407608509e+00f, 5.101148605e+00f, 1.019000816e+01f,
};

namespace {

// Switches the rounding mode to toward zero for its lifetime and puts the
// caller's floating-point settings back afterwards. Single-precision SSE
// arithmetic has a 24-bit significand already, so only the rounding field
// changes. The empty asm statements keep the compiler from moving memory
// accesses (and so the kernel calls) across the switch.
class TowardZero {
public:
    TowardZero() {
#ifdef HARLUNE_SYNTH_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr((saved_ & ~kRoundingField) | kTowardZero);
#else
        saved_ = std::fegetround();
        std::fesetround(FE_TOWARDZERO);
#endif
        __asm__ __volatile__("" ::: "memory");
    }
    ~TowardZero() {
        __asm__ __volatile__("" ::: "memory");
#ifdef HARLUNE_SYNTH_MXCSR
        _mm_setcsr(saved_);
#else
        std::fesetround(saved_);
#endif
    }
    TowardZero(const TowardZero&) = delete;
    TowardZero& operator=(const TowardZero&) = delete;

private:
#ifdef HARLUNE_SYNTH_MXCSR
    static constexpr unsigned kRoundingField = 0x6000u;  // MXCSR bits 13-14
    static constexpr unsigned kTowardZero = 0x6000u;
    unsigned saved_;
#else
    int saved_;
#endif
};

// Full-rate window stage: the 32 window sums over the row at `rows` and the
// 15 transformed before it (which follow it), each converted and saturated.
// h(n) is value n of those 16 rows, h(-n) value 512 - n; w(j, k) is window
// entry 16j + k; tap k reads the row transformed k rows earlier.
[[gnu::noinline]] int window_full(const float* rows, int16_t* out) {
    auto h = [rows](int n) { return rows[n < 0 ? n + 512 : n]; };
    const float* w = synth_window;
    int clips = 0;

    // Sample 0: taps k and 16 - k share one window value up to sign, so the
    // two history values are combined before the product.
    {
        float sum = (h(-32) - h(32)) * w[1];
        for (int k = 2; k <= 7; ++k) {
            const float pair = (k & 1) ? h(-32 * k) - h(32 * k) : h(-32 * k) + h(32 * k);
            sum = sum + pair * w[k];
        }
        sum = sum + h(256) * w[8];
        clips += synth_saturate(sum, out[0]);
    }
    // Samples 1..15: even taps read the row's first half, odd taps its second.
    for (int j = 1; j <= 15; ++j) {
        const float* wj = w + 16 * j;
        float sum = wj[0] * h(j);
        for (int k = 1; k <= 15; ++k) {
            const float term = wj[k] * h(j + 32 * k + ((k & 1) ? 16 : 0));
            sum = sum + term;
        }
        clips += synth_saturate(sum, out[j]);
    }
    // Sample 16: the even taps meet V[16] = 0 and are left out.
    {
        const float* wj = w + 16 * 16;
        float sum = wj[1] * h(16 + 32);
        for (int k = 3; k <= 15; k += 2) sum = sum + wj[k] * h(16 + 32 * k);
        clips += synth_saturate(sum, out[16]);
    }
    // Samples 17..31 read the rows mirrored, even taps with inverted sign.
    for (int j = 17; j <= 31; ++j) {
        const float* wj = w + 16 * j;
        float sum = -(wj[0] * h(32 - j));
        for (int k = 1; k <= 15; ++k) {
            if (k & 1) {
                sum = sum + wj[k] * h(48 - j + 32 * k);
            } else {
                sum = sum - wj[k] * h(32 - j + 32 * k);
            }
        }
        clips += synth_saturate(sum, out[j]);
    }
    return clips;
}

// Half-rate window stage: as above with positions stepping by 16 per tap
// over 256 values, a half-row offset of 8, and window row 2j for sample j.
[[gnu::noinline]] int window_half(const float* rows, int16_t* out) {
    auto h = [rows](int n) { return rows[n < 0 ? n + 256 : n]; };
    const float* w = synth_window;
    int clips = 0;

    {
        float sum = (h(-16) - h(16)) * w[1];
        for (int k = 2; k <= 7; ++k) {
            const float pair = (k & 1) ? h(-16 * k) - h(16 * k) : h(-16 * k) + h(16 * k);
            sum = sum + pair * w[k];
        }
        sum = sum + h(128) * w[8];
        clips += synth_saturate(sum, out[0]);
    }
    for (int j = 1; j <= 7; ++j) {
        const float* wj = w + 32 * j;
        float sum = wj[0] * h(j);
        for (int k = 1; k <= 15; ++k) {
            const float term = wj[k] * h(j + 16 * k + ((k & 1) ? 8 : 0));
            sum = sum + term;
        }
        clips += synth_saturate(sum, out[j]);
    }
    {
        const float* wj = w + 16 * 16;
        float sum = wj[1] * h(8 + 16);
        for (int k = 3; k <= 15; k += 2) sum = sum + wj[k] * h(8 + 16 * k);
        clips += synth_saturate(sum, out[8]);
    }
    for (int j = 9; j <= 15; ++j) {
        const float* wj = w + 32 * j;
        float sum = -(wj[0] * h(16 - j));
        for (int k = 1; k <= 15; ++k) {
            if (k & 1) {
                sum = sum + wj[k] * h(24 - j + 16 * k);
            } else {
                sum = sum - wj[k] * h(16 - j + 16 * k);
            }
        }
        clips += synth_saturate(sum, out[j]);
    }
    return clips;
}

[[gnu::noinline]] void dct32_kernel(const float* x, float* y) { dct32_lanes(x, y); }
[[gnu::noinline]] void dct16_kernel(const float* x, float* y) { dct16_lanes(x, y); }

// Each row gathered from its column, then transformed.
template <int Size, void (*Kernel)(const float*, float*)>
void dct_cols_scalar(const float* cols, int stride, float* const* out, int lanes) {
    for (int l = 0; l < lanes; ++l) {
        float x[Size];
        for (int k = 0; k < Size; ++k) x[k] = cols[k * stride + l];
        Kernel(x, out[l]);
    }
}

synth_kernels::WindowTables make_window_tables() {
    synth_kernels::WindowTables t{};
    auto w = [](int j, int k) { return synth_window[16 * j + k]; };
    for (int k = 0; k < 16; ++k) {
        // Even taps of the mirrored samples are subtracted: the negated
        // window value makes the same term, since the rounding toward zero
        // is symmetric and a - b is a + (-b).
        const bool even = (k & 1) == 0;
        for (int p = 0; p < 16; ++p) {
            t.full_lo[k][p] = w(p, k);
            t.full_hi[k][p] = p == 0 ? (even ? 0.0f : w(16, k)) : (even ? -w(32 - p, k) : w(32 - p, k));
        }
        for (int p = 0; p < 8; ++p) {
            t.half_lo[k][p] = w(2 * p, k);
            t.half_hi[k][p] = p == 0 ? (even ? 0.0f : w(16, k)) : (even ? -w(32 - 2 * p, k) : w(32 - 2 * p, k));
        }
    }
    return t;
}

const synth_kernels::Kernels& synth_kernels_for(InstructionSet path) {
#ifdef HARLUNE_SYNTH_X86
    if (path == InstructionSet::avx512 && instruction_set_available(InstructionSet::avx512)) return synth_kernels::avx512_kernels;
    if ((path == InstructionSet::avx512 || path == InstructionSet::avx2) && instruction_set_available(InstructionSet::avx2))
        return synth_kernels::avx2_kernels;
    if (path != InstructionSet::scalar) return synth_kernels::sse2_kernels;
#endif
    (void)path;
    return synth_kernels::scalar_kernels;
}

}  // namespace

namespace synth_kernels {
const WindowTables window_tables = make_window_tables();
const Kernels scalar_kernels = {1, 1,
                                dct_cols_scalar<32, dct32_kernel>,
                                dct_cols_scalar<16, dct16_kernel>,
                                window_rows_single<window_full, 32>,
                                window_rows_single<window_half, 16>};
}  // namespace synth_kernels

void dct32(const float* x, float* y) {
    TowardZero rz;
    dct32_kernel(x, y);
}

void dct16(const float* x, float* y) {
    TowardZero rz;
    dct16_kernel(x, y);
}

Synthesizer::Synthesizer(InstructionSet set)
    : instruction_set_(usable_instruction_set(set)), kernels_(&synth_kernels_for(instruction_set_)) {}

void Synthesizer::reset() {
    clear_pending_ = true;
    offset_[0] = offset_[1] = 0;
}

void Synthesizer::start_lines(bool half) {
    const int span = half ? 256 : 512;
    for (int c = 0; c < 2; ++c) {
        for (float& value : line_[c]) value = 0.0f;
        top_[c] = kLine - span;
        offset_[c] = 0;
    }
    half_ = half;
    clear_pending_ = false;
}

void Synthesizer::make_room(int c, int rows) {
    const int step = half_ ? 16 : 32;
    if (top_[c] >= rows * step) return;
    const int span = 16 * step;
    std::memmove(line_[c] + kLine - span, line_[c] + top_[c], sizeof(float) * static_cast<size_t>(span));
    top_[c] = kLine - span;
}

void Synthesizer::catch_up() {
    const int step = half_ ? 16 : 32;
    const int span = 16 * step;
    const int behind = ((offset_[1] - offset_[0]) & (span - 1)) / step;
    if (behind == 0) return;
    make_room(1, behind);
    float* line = line_[1];
    for (int r = 0; r < behind; ++r) {
        top_[1] -= step;
        std::memcpy(line + top_[1], line + top_[1] + span, sizeof(float) * static_cast<size_t>(step));
    }
    offset_[1] = offset_[0];
}

std::array<float, 512> Synthesizer::history(int channel) const {
    std::array<float, 512> ring{};
    const int c = channel & 1;
    const int span = half_ ? 256 : 512;
    for (int t = 0; t < span; ++t) ring[static_cast<size_t>((offset_[c] + t) & (span - 1))] = line_[c][top_[c] + t];
    return ring;
}

int Synthesizer::columns(const float* cols, int stride, int count, int channels, bool half, int16_t* const* out) {
    if (count <= 0) return 0;
    const synth_kernels::Kernels& k = *kernels_;
    if (clear_pending_ || half != half_) start_lines(half);
    if (channels < 1) channels = 1;
    if (channels > 2) channels = 2;
    if (channels == 2) catch_up();
    const int step = half ? 16 : 32;
    const int mask = 16 * step - 1;
    // The transforms of up to kColumnChunk rows of each channel straight into
    // the histories, then the window stage of those stream rows as one run.
    // The transforms go as many rows at a time as the kernels take, over each
    // channel's rows in column order; where a chunk holds all rows, channel
    // 0's last ones and channel 1's first ones lie side by side and share a
    // transform.
    int clips = 0;
    TowardZero rz;
    for (int first = 0; first < count; first += kColumnChunk) {
        const int n = count - first < kColumnChunk ? count - first : kColumnChunk;
        const float* first_row[2] = {};
        for (int c = 0; c < channels; ++c) {
            make_room(c, n);
            float* line = line_[c] + top_[c];
            for (int j = 0; j < n; ++j) column_dest_[c * n + j] = line - (j + 1) * step;
            first_row[c] = line - step;
        }
        auto transform = [&](const float* from, float* const* to, int rows) {
            for (int d = 0; d < rows; d += k.max_col_lanes) {
                const int lanes = rows - d < k.max_col_lanes ? rows - d : k.max_col_lanes;
                if (half)
                    k.dct16_cols(from + d, stride, to + d, lanes);
                else
                    k.dct32_cols(from + d, stride, to + d, lanes);
            }
        };
        if (n == count) {
            transform(cols, column_dest_, n * channels);
        } else {
            for (int c = 0; c < channels; ++c) transform(cols + c * count + first, column_dest_ + c * n, n);
        }
        clips += half ? k.window_half_rows(first_row, n, channels, out + first * channels)
                      : k.window_full_rows(first_row, n, channels, out + first * channels);
        for (int c = 0; c < channels; ++c) {
            top_[c] -= n * step;
            offset_[c] = (offset_[c] - n * step) & mask;
        }
    }
    return clips;
}

}  // namespace harlune
