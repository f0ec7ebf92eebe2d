// Dequantization constants, factor rows, grouping tables and the Layer II bit
// allocation tables.
#include "decode/tables.h"

#include <cstddef>

namespace harlune {

// Layer I, by allocation code a: step factor 2^(a+1) / (2^(a+1) - 1) and the
// offset that centres a left-justified (a+1)-bit code on zero.
const double layer1_step[16] = {
    2.0,
    1.333333333333333,
    1.142857142857143,
    1.066666666666667,
    1.032258064516129,
    1.015873015873016,
    1.007874015748031,
    1.003921568627451,
    1.001956947162427,
    1.000977517106549,
    1.000488519785051,
    1.0002442002442,
    1.00012208521548,
    1.000061038881768,
    1.000030518509476,
    1.000015259021897,
};

const int32_t layer1_offset[16] = {
    0,      -16384, -24576, -28672, -30720, -31744, -32256, -32512,
    -32640, -32704, -32736, -32752, -32760, -32764, -32766, -32767,
};

// Layer II, by quantization class 1..17 (entry 0: no allocation).
const double layer2_step[18] = {
    0.0,
    1.333333333333333,  // 3 steps, grouped
    1.6,                // 5 steps, grouped
    1.142857142857143,  // 7
    1.777777777777778,  // 9 steps, grouped
    1.066666666666667,  // 15
    1.032258064516129,  // 31
    1.015873015873016,  // 63
    1.007874015748031,  // 127
    1.003921568627451,  // 255
    1.001956947162427,  // 511
    1.000977517106549,  // 1023
    1.000488519785051,  // 2047
    1.0002442002442,    // 4095
    1.00012208521548,   // 8191
    1.000061038881768,  // 16383
    1.000030518509476,  // 32767
    1.000015259021897,  // 65535
};

const int32_t layer2_offset[18] = {
    0,      -16384, -16384, -24576, -16384, -28672, -30720, -31744, -32256,
    -32512, -32640, -32704, -32736, -32752, -32760, -32764, -32766, -32767,
};

// Bits per codeword: one codeword carries three samples in classes 1, 2, 4.
const int32_t class_bits[18] = {0, 5, 7, 3, 10, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

namespace {

// One row of 64 factors for step factor a: level * a * 2^-14 * 2^(-s/3) for
// s = 0..62, each third entry exactly half the one three places before, and
// 0 for index 63, which silences its subband.
void build_row(float* row, double a, double level) {
    const double k1 = 4.844363561914673e-05;  // 2^-14 * 2^(-1/3)
    const double k2 = 3.844973907149872e-05;  // 2^-14 * 2^(-2/3)
    double c0 = (0x1p-14 * level) * a;
    double c1 = (k1 * level) * a;
    double c2 = (k2 * level) * a;
    for (int k = 0; k < 21; ++k) {
        row[3 * k] = static_cast<float>(c0);
        row[3 * k + 1] = static_cast<float>(c1);
        row[3 * k + 2] = static_cast<float>(c2);
        c0 /= 2.0;
        c1 /= 2.0;
        c2 /= 2.0;
    }
    row[63] = 0.0f;
}

}  // namespace

void build_layer1_factors(float* area, double level) {
    for (int a = 0; a < 16; ++a) build_row(area + 64 * a, layer1_step[a], level);
}

void build_layer2_factors(float* area, double level) {
    for (int c = 1; c <= 17; ++c) build_row(area + 64 * (c - 1), layer2_step[c], level);
}

namespace {

// Table j at index i: the j-th base-n digit of i (least significant first),
// left-justified at the class's width. Every index the codeword width can
// hold is covered, also those above the largest valid codeword.
template <int N>
void build_grouping(uint16_t (*table)[N], int steps, int shift) {
    for (int i = 0; i < N; ++i) {
        int q = i;
        for (int j = 0; j < 3; ++j) {
            table[j][i] = static_cast<uint16_t>((q % steps) << shift);
            q /= steps;
        }
    }
}

GroupingTables make_grouping_tables() {
    GroupingTables t{};
    build_grouping<32>(t.group3, 3, 14);
    build_grouping<128>(t.group5, 5, 13);
    build_grouping<1024>(t.group9, 9, 12);
    auto pack = [](uint16_t a, uint16_t b, uint16_t c) {
        return static_cast<uint64_t>(a) | (static_cast<uint64_t>(b) << 16) | (static_cast<uint64_t>(c) << 32);
    };
    for (int i = 0; i < 32; ++i) t.packed[kGroup3Base + i] = pack(t.group3[0][i], t.group3[1][i], t.group3[2][i]);
    for (int i = 0; i < 128; ++i) t.packed[kGroup5Base + i] = pack(t.group5[0][i], t.group5[1][i], t.group5[2][i]);
    for (int i = 0; i < 1024; ++i) t.packed[kGroup9Base + i] = pack(t.group9[0][i], t.group9[1][i], t.group9[2][i]);
    auto values = [&](int base, int n, int cls) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 3; ++j)  // the fourth stays 0
                t.value[base + i][j] =
                    static_cast<float>(static_cast<int32_t>((t.packed[base + i] >> (16 * j)) & 0xFFFF) +
                                       layer2_offset[cls]);
    };
    values(kGroup3Base, 32, 1);
    values(kGroup5Base, 128, 2);
    values(kGroup9Base, 1024, 4);
    return t;
}

}  // namespace

// Built on first use, once per process (the initialisation of a local static
// is thread-safe); they depend on nothing.
const GroupingTables& grouping_tables() {
    static const GroupingTables tables = make_grouping_tables();
    return tables;
}

namespace {

// The rows of quantization classes that the allocation tables use: nbal, then
// the class selected by allocation codes 1..15 (0 past 2^nbal - 1).
constexpr uint8_t kRowLowA[16] = {4, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
constexpr uint8_t kRowMidA[16] = {4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17};
constexpr uint8_t kRowHighA[16] = {3, 1, 2, 3, 4, 5, 6, 17};
constexpr uint8_t kRowTopA[16] = {2, 1, 2, 17};
constexpr uint8_t kRowLowC[16] = {4, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kRowHighC[16] = {3, 1, 2, 4, 5, 6, 7, 8};
// The low rates of MPEG-2: 3 to 16383 steps, 3 to 127, and 3, 5, 9.
constexpr uint8_t kRowLowL[16] = {4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kRowMidL[16] = {3, 1, 2, 4, 5, 6, 7, 8};
constexpr uint8_t kRowTopL[16] = {2, 1, 2, 4};

// A run of consecutive subbands that use one row; subbands after the last
// run have no allocation (nbal 0).
struct Run {
    int subbands;
    const uint8_t* row;
};

template <std::size_t N>
constexpr AllocTable table_of(const Run (&runs)[N]) {
    AllocTable t{};
    int sb = 0;
    for (const Run& r : runs)
        for (int i = 0; i < r.subbands; ++i, ++sb)
            for (int k = 0; k < 16; ++k) t.row[sb][k] = r.row[k];
    return t;
}

constexpr Run kRunsA[] = {{3, kRowLowA}, {8, kRowMidA}, {12, kRowHighA}, {4, kRowTopA}};  // 27 subbands
constexpr Run kRunsB[] = {{3, kRowLowA}, {8, kRowMidA}, {12, kRowHighA}, {7, kRowTopA}};  // 30
constexpr Run kRunsC[] = {{2, kRowLowC}, {6, kRowHighC}};                                  // 8
constexpr Run kRunsD[] = {{2, kRowLowC}, {10, kRowHighC}};                                 // 12
constexpr Run kRunsL[] = {{4, kRowLowL}, {7, kRowMidL}, {19, kRowTopL}};                   // 30

}  // namespace

// The Layer II bit allocation tables a..d, then the low rates' table.
const AllocTable alloc_tables[5] = {table_of(kRunsA), table_of(kRunsB), table_of(kRunsC), table_of(kRunsD),
                                    table_of(kRunsL)};

}  // namespace harlune
