// The 86PCM module's ways out, as the player's exceptions.
#include "common/errors.h"
#include "common/exits.h"

void fatal_exit(const char* message) { throw harlune::FatalError(message); }
void show_usage() { throw harlune::UsageError(); }
