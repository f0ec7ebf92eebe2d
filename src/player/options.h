// The command line.
#pragma once

#include <string>
#include <vector>

namespace harlune {

struct PlayerOptions {
    std::string input_name;
    bool half_rate = false;       // -H
    double level = 1.0;           // -L value / 100
    bool show_errors = false;
    int volume = 100;
    int start_frame = 0;          // -1: take it from start_seconds
    double start_seconds = 0.0;
    std::vector<std::string> device_options;  // the texts after -X, in order
};

// Fills the options from the arguments after the program's name. Returns false on a bad switch, a bad
// value, a second file name or no file name (the caller shows the usage).
bool parse_command_line(int argc, const char* const* argv, PlayerOptions& options);

}  // namespace harlune
