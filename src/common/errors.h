// The two ways a run can end early, as exceptions: a fatal error with the
// message the player prints, and a command line the player answers with its
// usage screen. Libraries throw them; only the player's entry point catches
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

struct UsageError : std::runtime_error {
    UsageError() : std::runtime_error("usage") {}
};

}  // namespace harlune
