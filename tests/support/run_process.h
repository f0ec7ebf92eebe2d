// Runs a program with arguments, optional standard input bytes and extra
// environment, and collects its exit status and output. For tests that drive
// the built executables.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

struct ProcessResult {
    int exit_code = -1;   // exit status, or -1 when ended by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
    bool timed_out = false;
};

struct ProcessOptions {
    std::string stdin_data;            // written to its standard input, then closed
    std::string stdin_path;            // or: this file opened as its standard input
    bool stdin_devnull = true;         // with no stdin_data: /dev/null (else closed)
    std::vector<std::string> env;      // extra NAME=value entries
    double timeout_seconds = 120.0;    // killed with SIGKILL after this
    // Above 0: standard error is a pseudo-terminal of that many columns (not
    // the controlling terminal; output bytes pass unchanged), and `err` is
    // what was written to it. TERM is xterm unless `env` sets it.
    int stderr_terminal_columns = 0;
    // With a terminal: standard output goes to it too (as in a terminal
    // where both are shown), and `out` stays empty.
    bool stdout_on_terminal = false;
};

// argv[0] without a '/' is looked up on PATH, as a shell does; a program that
// is not found exits with status 127.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program on PATH (the full path of the first match), or empty when it is
// not there.
std::string find_program(const std::string& name);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
