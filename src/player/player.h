#pragma once

#include "pcm86/output_device.h"
#include "player/terminal.h"

namespace harlune {

// The program's entry: banner, command line, device, the frame loop, totals,
// at the terminal given. Returns the exit status; a fatal error or a bad
// command line ends it with the message or the usage screen and status 1.
int player_main(int argc, const char* const* argv, OutputDevice& device, KeySource& keys, Terminal& terminal);

}  // namespace harlune
