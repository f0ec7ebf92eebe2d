/*
 * Holds the single definitions of the process-wide settings, starting at full rate, unscaled level
 * and no resync pending.
 */
#include "globals.h"

int rate_divisor = 1;
double level = 1.0;
bool resync_pending = false;
