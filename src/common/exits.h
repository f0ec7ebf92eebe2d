// The stream reader's way out when the input cannot be had. Each executable
// provides it: the player throws it as harlune::FatalError; tools and tests
// supply their own.
#pragma once

[[noreturn]] void fatal_exit(const char* message);
