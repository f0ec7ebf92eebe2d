#pragma once

#include "common/output_device.h"

namespace harlune {

// The program's entry: banner, command line, device, the frame loop, totals.
// Failures are thrown (FatalError, UsageError); the caller ends the program
// with show_fatal_message or show_usage_screen.
int player_main(int argc, const char* const* argv, OutputDevice& device, KeySource& keys);

// The usage screen, with the device's name and option lines; the cursor shown again.
void show_usage_screen(OutputDevice& device);
// A fatal message and a newline on standard output; the cursor shown again.
void show_fatal_message(const char* message);

}  // namespace harlune
