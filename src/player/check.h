// Checking inputs instead of playing them: every frame the frame search
// finds, with its CRC checked (and, for a full check, decoded and
// synthesized), and everything between and around the frames, reported per
// input. Nothing is played and no sound device is opened.
#pragma once

#include <string>

#include "player/check_report.h"
#include "player/options.h"

namespace harlune {

struct CheckSettings {
    bool full = false;      // decode and synthesize every frame
    bool half_rate = false;  // of a full check: -H
    double level = 1.0;      // of a full check: -L
    int pid = -1;           // the stream of a capture
    int program = -1;
};

// Checks one input: a file, "-" (standard input) or a capture. Never
// throws for what the input holds or how it reads.
CheckReport check_input(const std::string& name, const CheckSettings& settings);

// Checks every input of the options (playlists and files of names replaced
// by what they list), `jobs` at a time, and prints the reports in the order
// of the inputs: a text block each, or with `json` a JSON object each, on
// standard output; the messages on standard error. The exit status: 0 when
// every input is clean, else 1.
int check_main(const PlayerOptions& options);

}  // namespace harlune
