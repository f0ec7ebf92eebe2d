// The two ways a run can end early, as exceptions: a fatal error with the
// message the player prints, and a command line the player answers with its
// usage screen. Libraries throw them; only the player's entry point catches
// them and ends the program.
#pragma once

#include <stdexcept>
#include <string>

namespace harlune {

struct FatalError : std::runtime_error {
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// A fatal error of the sound output (none to be had, or one that failed while
// playing): the player prints its message on standard error.
struct OutputError : FatalError {
    explicit OutputError(const std::string& message) : FatalError(message) {}
};

struct UsageError : std::runtime_error {
    UsageError() : std::runtime_error("usage") {}
};

}  // namespace harlune
