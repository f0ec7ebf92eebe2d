// Tests link these in place of the player's exits: a fatal exit or the usage
// screen becomes an exception carrying the message.
#pragma once

#include <stdexcept>
#include <string>

struct FatalExit : std::runtime_error {
    explicit FatalExit(const std::string& m) : std::runtime_error(m) {}
};
struct UsageExit : std::runtime_error {
    UsageExit() : std::runtime_error("usage") {}
};
