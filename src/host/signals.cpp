#include "signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

namespace harlune {

namespace {

constexpr int kMaxCleanups = 16;
std::atomic<SignalCleanup> cleanups[kMaxCleanups];
std::atomic<bool> installed{false};
volatile std::sig_atomic_t handling = 0;
// The thread that installed the handlers: the program's main flow, which owns
// the terminal and the recording.
pthread_t main_thread;

void on_signal(int sig) {
    // A signal taken by another thread (the machine's interrupt thread, the
    // sound thread) goes to the main flow, so that the clean-ups run while
    // nothing else in the program writes the recording or the terminal.
    if (!pthread_equal(pthread_self(), main_thread)) {
        pthread_kill(main_thread, sig);
        return;
    }
    if (handling == 0) {
        handling = 1;
        for (int i = kMaxCleanups - 1; i >= 0; --i) {
            SignalCleanup c = cleanups[i].load();
            if (c != nullptr) c(sig);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every signal whose default action ends the process, but for the faults
// of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
// SIGABRT), which are not for an orderly clean-up, and SIGPIPE, which the
// console ignores.
template <class F>
void for_each_terminating_signal(F&& f) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                    SIGPWR})
        f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

void install() {
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true)) return;
    main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = host_terminating_signals();
    sa.sa_flags = 0;
    for_each_terminating_signal([&](int sig) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal ignored by whoever started us stays ignored, and one that
        // something else handles (a profiler's SIGPROF) stays its.
        if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) return;
        sigaction(sig, &sa, nullptr);
    });
}

}  // namespace

void host_on_terminating_signal(SignalCleanup cleanup) {
    install();
    for (auto& slot : cleanups) {
        SignalCleanup expected = nullptr;
        if (slot.compare_exchange_strong(expected, cleanup)) return;
    }
}

sigset_t host_terminating_signals() {
    sigset_t set;
    sigemptyset(&set);
    for_each_terminating_signal([&](int sig) { sigaddset(&set, sig); });
    return set;
}

void host_remove_signal_cleanup(SignalCleanup cleanup) {
    for (auto& slot : cleanups) {
        SignalCleanup expected = cleanup;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

}  // namespace harlune
