/*
 * Both exits throw, so a test can catch them and carry on.
 */
#include "exits_throw.h"

#include "common/exits.h"

void fatal_exit(const char* message) { throw FatalExit(message); }
void show_usage() { throw UsageExit(); }
