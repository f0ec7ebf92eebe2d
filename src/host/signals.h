// Clean-up on the signals that end the program by default: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals (SIGPIPE is ignored from the
// start; the faults a program makes itself, such as SIGSEGV, are left to
// their default action).
// Each registered routine runs inside the signal handler, newest first, so it
// must be async-signal-safe (write(2), pwrite(2), tcsetattr(3), no locks, no
// allocation). Then the signal's default action ends the process with the
// usual status. A signal that whoever started the program ignored, or that
// something else in the process handles, is left as it is.
#pragma once

#include <signal.h>

namespace harlune {

using SignalCleanup = void (*)(int sig);

// Installs the handlers on first use; at most 16 routines.
void host_on_terminating_signal(SignalCleanup cleanup);
// Removes a routine registered earlier (no-op when absent).
void host_remove_signal_cleanup(SignalCleanup cleanup);
// The signals above, for a mask that keeps them off a section the handlers
// must not see half done.
sigset_t host_terminating_signals();

}  // namespace harlune
