// The command line.
#pragma once

#include <string>
#include <vector>

#include "pcm86/output_device.h"

namespace harlune {

struct PlayerOptions {
    // Every argument not starting with "-" (and every one after "--"), and
    // the files of names given with -@FILE or --list=FILE, in order.
    std::vector<std::string> input_names;
    // One flag for each of input_names: set for a file of names ("-":
    // standard input), whose names take its place.
    std::vector<bool> name_lists;
    bool half_rate = false;       // -H
    double level = 1.0;           // -L value / 100
    bool show_errors = false;
    int volume = 100;
    int start_frame = 0;          // -1: take it from start_seconds
    double start_seconds = 0.0;
    std::vector<std::string> device_options;  // the texts after -X, in order
    // The stream of a capture: --pid (a transport stream's PID, a program
    // stream's stream ID) and --program; -1 when not given.
    int pid = -1;
    int program = -1;
    bool shuffle = false;  // --shuffle: the inputs in a random order
    int repeat = 1;        // --repeat[=N]: rounds of the whole list; 0 without end
    bool quiet = false;           // --quiet: only warnings and errors on the console
    // --check[=json|full|json,full]: the inputs are checked and reported on,
    // nothing plays; json: one JSON object per input; full: every frame also
    // decoded (clipped samples counted).
    bool check = false;
    bool check_json = false;
    bool check_full = false;
    int jobs = 1;                 // --jobs=N: inputs checked at once
};

enum class CommandLineAction {
    play,     // the options are complete: play the input files
    usage,    // a bad switch, a bad value or no file name: the usage screen, status 1
    help,     // --help: the usage screen and the keys, status 0
    version,  // --version: the version line, status 0
};

struct CommandLine {
    CommandLineAction action = CommandLineAction::play;
    // Lines for standard error (without the program's name), in the order the
    // arguments gave them: unknown switches, values without a number, values
    // out of range.
    std::vector<std::string> diagnostics;
    // The command line asks for a check (--check before any "--"), also
    // when it is bad: its usage errors end with status 2.
    bool check = false;
};

// Fills the options from the arguments after the program's name. `defaults`
// (the HARLUNE variable; null: none) holds switches separated by blanks,
// read before the arguments, so the arguments override them; a line about
// one of them says it came from HARLUNE. The device, when given, checks its
// own options (-X). Parsing stops at the first bad switch or value, and at
// --help or --version. With --check, a switch of the command line that
// only playing uses is an error (one of the defaults is left unused).
CommandLine parse_command_line(int argc, const char* const* argv, PlayerOptions& options,
                               const char* defaults = nullptr, const OutputDevice* device = nullptr);

}  // namespace harlune
