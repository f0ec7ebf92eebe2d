#pragma once

#include "common/output_device.h"

// The program's entry: banner, command line, device, the frame loop, totals.
// Failures are thrown (harlune::FatalError, harlune::UsageError); the caller
// ends the program with show_fatal_message or show_usage_screen.
int player_main(int argc, const char* const* argv, harlune::OutputDevice& device, harlune::KeySource& keys);

// The usage screen, with the device's name and option lines; the cursor shown again.
void show_usage_screen(harlune::OutputDevice& device);
// A fatal message and a newline on standard output; the cursor shown again.
void show_fatal_message(const char* message);
