// The two ways a run can end early, as exceptions: a fatal error with the
// message the player prints (a message of the console's own on standard
// output, then on standard error with the program's name), and a command line
// the player answers with its usage screen. Libraries throw them; only the player's entry point catches
// them and ends the program.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace harlune {

// `detail`, when not empty, names what failed and the system's reason
// ("FILE: REASON"), for a second line on standard error.
struct FatalError : std::runtime_error {
    explicit FatalError(const std::string& message, std::string detail_text = {})
        : std::runtime_error(message), detail(std::move(detail_text)) {}
    std::string detail;
};

// The input could not be read: what() is the system's reason. Not the end of
// the data: play ends with the message.
struct ReadError : std::runtime_error {
    explicit ReadError(const std::string& reason) : std::runtime_error(reason) {}
};

// A fatal error of what the run writes or reads besides its input: the sound
// output (none to be had, or one that failed while playing), the recording
// (it cannot be created or written) or the key file. Its message is not one
// of the console's own: the player prints it on standard error only.
struct OutputError : FatalError {
    explicit OutputError(const std::string& message) : FatalError(message) {}
};

struct UsageError : std::runtime_error {
    UsageError() : std::runtime_error("usage") {}
};

}  // namespace harlune
