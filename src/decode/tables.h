// Dequantization constants, factor rows, grouping tables and the Layer II
// bit allocation tables.
#pragma once

#include <cstdint>

namespace harlune {

extern const double layer1_step[16];
extern const int32_t layer1_offset[16];
extern const double layer2_step[18];     // indexed by class 1..17 (entry 0 unused)
extern const int32_t layer2_offset[18];
extern const int32_t class_bits[18];

// Factor rows: 64 factors per row (scale factor index 0..63) of
// level * step * 2^-14 * 2^(-s/3), 0 for index 63. Layer I: 16 rows by
// allocation code; Layer II: 17 rows by class 1..17.
void build_layer1_factors(float* area, double level);
void build_layer2_factors(float* area, double level);

// Table j at index i: the j-th base-n digit of a grouped codeword i (least
// significant first), left-justified at its class's width; and the three
// codes of each codeword packed into one word (code j in bits 16j..16j+15),
// group3, group5 and group9 one after the other from the given bases; and
// the three samples of each codeword as their class's offset makes them
// (code + offset, exact as floats), in the same order.
inline constexpr int kGroup3Base = 0;
inline constexpr int kGroup5Base = 32;
inline constexpr int kGroup9Base = 32 + 128;
struct GroupingTables {
    uint16_t group3[3][32];
    uint16_t group5[3][128];
    uint16_t group9[3][1024];
    uint64_t packed[32 + 128 + 1024];
    alignas(16) float value[32 + 128 + 1024][4];  // the fourth is 0
};
const GroupingTables& grouping_tables();

// One Layer II bit allocation table: per subband, byte 0 is nbal and bytes
// 1..15 the quantization class selected by allocation codes 1..15.
struct AllocTable {
    uint8_t row[32][16];
};
// Tables a..d (0..3) and the table of the low rates of MPEG-2 (4).
extern const AllocTable alloc_tables[5];

}  // namespace harlune
