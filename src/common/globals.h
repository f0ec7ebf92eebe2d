// Process-wide settings: set once by the command line, read by decoding and
// synthesis; resync_pending is set by the keys and consumed by the output.
#pragma once

extern int rate_divisor;      // 1, or 2 for half-rate decoding
extern double level;          // 1.0, or the -L value / 100
extern bool resync_pending;
