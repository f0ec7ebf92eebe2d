// Dequantization constants, factor rows, grouping tables, allocation tables.
#include <gtest/gtest.h>

#include <cmath>

#include "bitwriter.h"
#include "decode/tables.h"
#include "stream/header.h"
#include "decode/frame.h"

using namespace harlune;

namespace {

// Factor rows built at a given level into a local area.
std::vector<float> layer1_rows(double at_level) {
    // Row r of this area belongs to allocation code r, 64 floats per row. No expected factor is
    // negative, so an entry the builder leaves unwritten keeps -1 and fails the row checks.
    std::vector<float> area(16 * 64, -1.0f);
    build_layer1_factors(area.data(), at_level);
    return area;
}

std::vector<float> layer2_rows(double at_level) {
    // Class 0 has no row here: class c sits in row c - 1, so class 17 starts at 64 * 16.
    std::vector<float> area(17 * 64, -1.0f);
    build_layer2_factors(area.data(), at_level);
    return area;
}

}  // namespace

TEST(Tables, QuotedFactorsAndValues) {
    std::vector<float> l1 = layer1_rows(1.0);
    std::vector<float> l2 = layer2_rows(1.0);
    // Layer II class 1 (row 0), scale factor 0: 1/12288 in single precision.
    EXPECT_EQ(l2[0], 8.138021e-05f);
    // Step 4/3 times 2^-14 is 4/49152, that is 1/12288; the decimal literal and the quotient must
    // round to the same float.
    EXPECT_EQ(l2[0], static_cast<float>(1.0 / 12288));
    // Codes are left-justified in 16 bits, and a value is factor * (code + offset). Class 1 has
    // 2-bit digits and offset -16384, so code 0 gives -16384/12288 = -1.3333334 and digit 2,
    // stored as 32768, gives the positive mirror.
    struct Case {
        const char* name;
        float factor;
        int32_t offset;
        uint16_t code;
        float expected;
    } cases[] = {
        {"II class 1 code 0", l2[0], layer2_offset[1], 0, -1.3333334f},
        {"II class 1 code 1", l2[0], layer2_offset[1], 16384, 0.0f},
        {"II class 1 code 2", l2[0], layer2_offset[1], 32768, 1.3333334f},
        {"I code 1, code 0", l1[64 * 1], layer1_offset[1], 0, -1.3333334f},
        {"I code 1, code 2", l1[64 * 1], layer1_offset[1], 32768, 1.3333334f},
        {"I code 1, unused code 3", l1[64 * 1], layer1_offset[1], 49152, 2.6666667f},
        {"I code 1, scale factor 3, code 0", l1[64 * 1 + 3], layer1_offset[1], 0, -0.6666667f},
        {"I code 1, scale factor 3, code 2", l1[64 * 1 + 3], layer1_offset[1], 32768, 0.6666667f},
        {"I code 15, code 0", l1[64 * 15], layer1_offset[15], 0, -1.9999695f},
        {"I code 15, code 32767", l1[64 * 15], layer1_offset[15], 32767, 0.0f},
        {"I code 15, code 65534", l1[64 * 15], layer1_offset[15], 65534, 1.9999695f},
        {"II class 17, code 65534", l2[64 * 16], layer2_offset[17], 65534, 1.9999695f},
        {"II class 2 (5 steps), code 4", l2[64 * 1], layer2_offset[2], 4 << 13, 1.6f},
        {"II class 4 (9 steps), code 8", l2[64 * 3], layer2_offset[4], 8 << 12, 1.7777778f},
    };
    // The 16-bit code is promoted to int before the offset is added, so the sum can go negative.
    // The product is exact in double and rounds once to float, which is why exact comparison
    // works.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<float>(static_cast<double>(c.factor) * (c.code + c.offset)), c.expected) << c.name;
    // The factor of class 17 at scale factor 0: 2^-14 * 65536/65535.
    EXPECT_EQ(l2[64 * 16], static_cast<float>(0x1p-14 * 65536.0 / 65535.0));
}

TEST(Tables, RowStructure) {
    for (double at : {1.0, 0.37, 2.5}) {
        std::vector<float> l1 = layer1_rows(at);
        std::vector<float> l2 = layer2_rows(at);
        for (const std::vector<float>* area : {&l1, &l2}) {
            // The row count also tells the layers apart below: 16 rows means Layer I, indexed by
            // code, and 17 means Layer II, indexed by class minus one.
            int rows = static_cast<int>(area->size() / 64);
            for (int r = 0; r < rows; ++r) {
                const float* row = area->data() + 64 * r;
                EXPECT_EQ(row[63], 0.0f) << "row " << r << " level " << at;
                // Three scale factors make a factor of two, and halving these floats is exact, so
                // equality is strict. The loop stops at 59 because s + 3 must not reach the zero
                // entry 63.
                for (int s = 0; s < 60; ++s) ASSERT_EQ(row[s + 3], row[s] / 2) << "row " << r << " s " << s;
                // Each entry is level * step * 2^-14 * 2^(-s/3) to single precision.
                double step = rows == 16 ? layer1_step[r] : layer2_step[r + 1];
                // Computing the power directly may round differently from the builder, so a few
                // units in the last place are allowed here.
                for (int s = 0; s < 63; ++s)
                    EXPECT_FLOAT_EQ(row[s], static_cast<float>(at * step * std::pow(2.0, -14.0 - s / 3.0)))
                        << "row " << r << " s " << s;
            }
        }
        // The rows are the same for the same step: class 17 and code 15.
        for (int s = 0; s < 64; ++s) EXPECT_EQ(l2[64 * 16 + s], l1[64 * 15 + s]) << s;
        // Class 1 and code 1 both have 3 steps in 2 bits, hence the same step 4/3, although their
        // rows have different indices.
        for (int s = 0; s < 64; ++s) EXPECT_EQ(l2[64 * 0 + s], l1[64 * 1 + s]) << s;
    }
    std::vector<float> one = layer2_rows(1.0);
    std::vector<float> more = layer2_rows(2.5);
    for (size_t i = 0; i < one.size(); ++i) EXPECT_FLOAT_EQ(more[i], 2.5f * one[i]) << i;
}

// Each class's offset centres its codes on zero; the steps are 2^w/(2^w - 1)
// (Layer I) and the standard's C (Layer II); the widths match the classes.
TEST(Tables, ConstantsAgreeWithStepCounts) {
    // Code a means samples of a + 1 bits. For a = 1, w is 2 and n is 3, giving offset -1 * 16384
    // and step 4/3; for a = 15 the shift is zero and the offset is -32767.
    for (int a = 1; a < 16; ++a) {
        int w = a + 1;
        double n = std::ldexp(1.0, w) - 1;
        EXPECT_EQ(layer1_offset[a], -static_cast<int32_t>((n - 1) / 2) * (1 << (16 - w))) << a;
        EXPECT_NEAR(layer1_step[a], std::ldexp(1.0, w) / n, 1e-13) << a;
    }
    // A grouped class has fewer steps than its digit width could hold, so n comes from the step
    // table and not from w. Class 2 has n = 5 and w = 3: offset -2 * 8192 = -16384, step 8/5.
    for (int c = 1; c <= 17; ++c) {
        int n = bitwriter::class_steps(c);
        int w = bitwriter::class_width(c);
        // For the grouped classes this is the width of the codeword for three samples, 10 bits for
        // class 4, while w is the 4 bits of one digit.
        EXPECT_EQ(class_bits[c], bitwriter::class_codeword_bits(c)) << c;
        EXPECT_EQ(layer2_offset[c], -((n - 1) / 2) * (1 << (16 - w))) << c;
        EXPECT_NEAR(layer2_step[c], std::ldexp(1.0, w) / n, 1e-13) << c;
    }
}

TEST(Tables, Grouping) {
    const GroupingTables& g = grouping_tables();
    const auto& group3 = g.group3;
    const auto& group5 = g.group5;
    const auto& group9 = g.group9;
    // A codeword is d0 + n*d1 + n*n*d2, first sample in the lowest digit: 38 with n = 5 is 3 + 2*5
    // + 1*25. Invalid codewords still need defined entries; they keep the three low digits and
    // drop the rest, so 31 = 1 + 1*3 + 0*9 + 1*27 reads as 1, 1, 0.
    struct Case {
        const char* name;
        const uint16_t* t0;
        const uint16_t* t1;
        const uint16_t* t2;
        int codeword;
        // The shift is 16 minus the digit width, which puts each digit in the same left-justified
        // form that the offsets expect.
        int d0, d1, d2, shift;
    } cases[] = {
        {"3 steps, 0", group3[0], group3[1], group3[2], 0, 0, 0, 0, 14},
        {"3 steps, 26", group3[0], group3[1], group3[2], 26, 2, 2, 2, 14},
        {"3 steps, 31 (invalid)", group3[0], group3[1], group3[2], 31, 1, 1, 0, 14},
        {"3 steps, 5", group3[0], group3[1], group3[2], 5, 2, 1, 0, 14},
        {"5 steps, 124", group5[0], group5[1], group5[2], 124, 4, 4, 4, 13},
        {"5 steps, 127 (invalid)", group5[0], group5[1], group5[2], 127, 2, 0, 0, 13},
        {"5 steps, 38", group5[0], group5[1], group5[2], 38, 3, 2, 1, 13},
        {"9 steps, 728", group9[0], group9[1], group9[2], 728, 8, 8, 8, 12},
        {"9 steps, 1023 (invalid)", group9[0], group9[1], group9[2], 1023, 6, 5, 3, 12},
        {"9 steps, 100", group9[0], group9[1], group9[2], 100, 1, 2, 1, 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t0[c.codeword], c.d0 << c.shift) << c.name;
        EXPECT_EQ(c.t1[c.codeword], c.d1 << c.shift) << c.name;
        EXPECT_EQ(c.t2[c.codeword], c.d2 << c.shift) << c.name;
    }
    // Every valid codeword gives back its digits.
    for (int i = 0; i < 729; ++i)
        EXPECT_EQ((group9[0][i] >> 12) + 9 * (group9[1][i] >> 12) + 81 * (group9[2][i] >> 12), i);
}

// The allocation tables against the classes of the standard's tables.
TEST(Tables, AllocationTables) {
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(alloc_table_sblimit[t], bitwriter::layer2_sblimit(t));
        // Runs past the subband limit on purpose: rows beyond it must have width 0 and class 0 for
        // each code.
        for (int sb = 0; sb < 32; ++sb) {
            int nbal = bitwriter::layer2_nbal(t, sb);
            EXPECT_EQ(alloc_tables[t].row[sb][0], nbal) << "table " << t << " sb " << sb;
            // Codes too large for the row's width are compared too, and must map to class 0. With
            // a 2-bit width, that covers codes 4 to 15.
            for (int code = 1; code < 16; ++code)
                EXPECT_EQ(alloc_tables[t].row[sb][code], bitwriter::layer2_class(t, sb, code))
                    << "table " << t << " sb " << sb << " code " << code;
        }
    }
    // Spot checks in the standard's own terms (steps per code).
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[0].row[0][2]), 7);
    // The largest code of these rows jumps to class 17, skipping the classes between.
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[1].row[10][15]), 65535);
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[1].row[29][3]), 65535);
    EXPECT_EQ(alloc_tables[0].row[27][0], 0);
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[2].row[1][3]), 9);
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[3].row[11][7]), 127);
    EXPECT_EQ(alloc_tables[3].row[12][0], 0);
    // The low rates' table: 3 to 16383 steps, 3 to 127, then 3, 5, 9.
    const int low_steps[15] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
    // In subbands 0 to 3 of this table the code is the class itself, so code 15 stops at 16383
    // steps.
    for (int code = 1; code < 16; ++code)
        EXPECT_EQ(bitwriter::class_steps(alloc_tables[4].row[3][code]), low_steps[code - 1]) << code;
    // Subbands 4, 10 and 11 sit at the edges where the code width drops from 4 to 3 bits and then
    // from 3 to 2.
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[4].row[4][3]), 9);
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[4].row[10][7]), 127);
    EXPECT_EQ(bitwriter::class_steps(alloc_tables[4].row[11][3]), 9);
    EXPECT_EQ(alloc_tables[4].row[29][0], 2);
    EXPECT_EQ(alloc_tables[4].row[30][0], 0);
}
