// Dequantization constants, factor rows, grouping tables and the Layer II
// bit allocation tables.
#pragma once

#include <cstdint>

#include "common/types.h"

extern const double layer1_step[16];
extern const int32_t layer1_offset[16];
extern const double layer2_step[18];     // indexed by class 1..17 (entry 0 unused)
extern const int32_t layer2_offset[18];
extern const int32_t class_bits[18];

// Layer I rows (16 x 64) and Layer II rows (17 x 64) are kept apart, each built
// on first use, so a stream that changes layer is dequantized with its own
// layer's factors.
extern float layer1_factor_table[16 * 64];
extern float layer2_factor_table[17 * 64];
extern bool layer1_factors_pending;
extern bool layer2_factors_pending;

void build_layer1_factors(float* area);
void build_layer2_factors(float* area);

extern uint16_t group3[3][32];
extern uint16_t group5[3][128];
extern uint16_t group9[3][1024];
extern bool grouping_pending;
void build_grouping_tables();

extern const AllocTable alloc_tables[4];
extern const int alloc_table_sblimit[4];  // 27, 30, 8, 12
