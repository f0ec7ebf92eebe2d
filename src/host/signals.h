// Clean-up on the signals that end the program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT).
// Each registered routine runs inside the signal handler, newest first, so it
// must be async-signal-safe (write(2), pwrite(2), tcsetattr(3), no locks, no
// allocation). Then the signal's default action ends the process with the
// usual status.
#pragma once

namespace harlune {

using SignalCleanup = void (*)();

// Installs the handlers on first use; at most 16 routines.
void host_on_terminating_signal(SignalCleanup cleanup);
// Removes a routine registered earlier (no-op when absent).
void host_remove_signal_cleanup(SignalCleanup cleanup);

}  // namespace harlune
