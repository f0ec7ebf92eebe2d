#include "terminal.h"

#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace harlune {

namespace {

constexpr char kHideSequence[] = "\x1b[?25l";
constexpr char kShowSequence[] = "\x1b[?25h";

// State read by the signal handlers. The main flow changes it only with
// those signals blocked (SignalGuard), so a handler never sees it half-made.
std::atomic<int> cursor_fd{-1};
std::atomic<bool> cursor_is_hidden{false};

std::atomic<int> term_fd{-1};
std::atomic<bool> term_wanted{false};   // a terminal is the key source
std::atomic<bool> term_applied{false};  // key mode is set; term_saved holds the original
std::atomic<bool> left_foreground{false};  // the console was given back when the terminal went to another group
struct termios term_saved {};
struct termios term_keys {};

// Main flow only.
HostKeySource source = HostKeySource::none;
int key_fd = -1;
int pending = -1;  // a key taken by host_key_ready() and not yet read
int owned_fd = -1;   // the source's descriptor when this module opened it (/dev/tty, a key file)
int script_fd = -1;  // -XK: the key file chosen for the next host_keys_open(), or -1
bool script_owned = false;
bool script_chosen = false;

// How long the rest of an escape sequence may take to follow its ESC (and
// each byte the next): a terminal sends a sequence in one write, so its bytes
// are there at once; a lone ESC is known after this wait.
constexpr int kSequenceMs = 20;

std::atomic<bool> handlers_installed{false};
struct sigaction stop_action {};

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

template <size_t N>
void write_sequence(int fd, const char (&sequence)[N]) {
    write_all(fd, sequence, N - 1);
}

// A terminal may be set, and written to, when it is not our controlling
// terminal at all, or when our process group has it in the foreground. A
// background job that did so would be stopped by SIGTTOU.
bool may_touch(int fd) {
    pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
}

// Async-signal-safe: puts the original settings back if key mode is set.
void restore_terminal() {
    int fd = term_fd.load();
    if (!term_applied.load() || fd < 0 || !may_touch(fd)) return;
    tcsetattr(fd, TCSANOW, &term_saved);
    term_applied.store(false);
}

// Async-signal-safe: sets key mode on the source terminal. The settings found
// at that moment are the ones to restore later; once key mode is set it is
// only asserted again (someone may have changed it while we were stopped).
bool apply_terminal() {
    int fd = term_fd.load();
    if (!term_wanted.load() || fd < 0 || !may_touch(fd)) return false;
    if (term_applied.load()) return tcsetattr(fd, TCSANOW, &term_keys) == 0;
    struct termios now {};
    if (tcgetattr(fd, &now) != 0) return false;
    term_saved = now;
    // One byte per key, no echo, reads return at once with what is there.
    // ISIG stays, so Ctrl-C, Ctrl-\ and Ctrl-Z keep their signals.
    now.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    term_keys = now;
    term_applied.store(true);
    if (tcsetattr(fd, TCSANOW, &term_keys) != 0) {
        tcsetattr(fd, TCSANOW, &term_saved);
        term_applied.store(false);
        return false;
    }
    return true;
}

// Async-signal-safe: what the signals that end or stop the process do.
void put_console_back() {
    restore_terminal();
    int fd = cursor_fd.load();
    if (cursor_is_hidden.load() && fd >= 0 && may_touch(fd)) write_sequence(fd, kShowSequence);
}

void on_terminating_signal(int) {
    int saved_errno = errno;
    put_console_back();
    errno = saved_errno;
}

// Ctrl-Z: leave the terminal as it was found, then stop the way SIGTSTP
// would without a handler. Execution goes on here once continued.
void on_stop_signal(int) {
    int saved_errno = errno;
    put_console_back();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, nullptr);
    sigset_t stop_only;
    sigemptyset(&stop_only);
    sigaddset(&stop_only, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop_only, nullptr);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &stop_action, nullptr);
    errno = saved_errno;
}

// Continued (after Ctrl-Z, fg or bg): key mode and the hidden cursor come
// back, but only once we have the terminal in the foreground; a later fg
// sends SIGCONT again.
void on_continue_signal(int) {
    int saved_errno = errno;
    apply_terminal();
    int fd = cursor_fd.load();
    if (cursor_is_hidden.load() && fd >= 0 && may_touch(fd)) write_sequence(fd, kHideSequence);
    errno = saved_errno;
}

void at_exit() {
    host_keys_close();
    host_cursor_show();
}

sigset_t console_signals() {
    sigset_t set = host_terminating_signals();
    for (int sig : {SIGTSTP, SIGCONT}) sigaddset(&set, sig);
    return set;
}

// Blocks the signals whose handlers read the console state while the main
// flow changes it.
class SignalGuard {
public:
    SignalGuard() {
        sigset_t set = console_signals();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t old_;
};

// Once, when the console is first changed: the clean-ups for exit, for the
// ending signals, and for stop and continue.
void install_handlers() {
    bool expected = false;
    if (!handlers_installed.compare_exchange_strong(expected, true)) return;
    host_on_terminating_signal(on_terminating_signal);
    std::atexit(at_exit);

    sigset_t mask = console_signals();
    sigdelset(&mask, SIGTSTP);
    stop_action.sa_handler = on_stop_signal;
    stop_action.sa_mask = mask;  // SIGCONT is handled after the stop handler is done
    stop_action.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(SIGTSTP, nullptr, &old);
    // Started with Ctrl-Z ignored: it stays ignored.
    if (old.sa_handler != SIG_IGN) sigaction(SIGTSTP, &stop_action, nullptr);

    struct sigaction cont {};
    cont.sa_handler = on_continue_signal;
    cont.sa_mask = console_signals();
    sigdelset(&cont.sa_mask, SIGCONT);
    cont.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &cont, nullptr);
}

void flush_if_stderr(int fd) {
    // Keep the order with what the program wrote through stdio.
    if (fd == STDERR_FILENO) std::fflush(stderr);
}

void end_source() {
    if (source == HostKeySource::terminal) {
        SignalGuard guard;
        restore_terminal();
        term_wanted.store(false);
        term_applied.store(false);
        term_fd.store(-1);
    }
    source = HostKeySource::none;
    if (owned_fd >= 0) close(owned_fd);
    owned_fd = -1;
    key_fd = -1;
}

// Key mode follows the foreground (main flow, at each poll). Back in the
// foreground without key mode: set it, and hide the cursor again if it was
// given back. Out of the foreground with key mode: give the terminal its
// settings and the cursor back; SIGTTOU is held off meanwhile, as a
// background process that sets its terminal would otherwise be stopped.
void follow_foreground() {
    const int fd = term_fd.load();
    if (!term_wanted.load() || fd < 0) return;
    const pid_t group = tcgetpgrp(fd);
    if (group < 0) return;
    const bool foreground = group == getpgrp();
    if (foreground == term_applied.load()) return;
    SignalGuard guard;
    if (foreground) {
        apply_terminal();
        const int cfd = cursor_fd.load();
        if (left_foreground.exchange(false) && cursor_is_hidden.load() && cfd >= 0 && may_touch(cfd)) {
            flush_if_stderr(cfd);
            write_sequence(cfd, kHideSequence);
        }
        return;
    }
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(fd, TCSANOW, &term_saved);
    term_applied.store(false);
    const int cfd = cursor_fd.load();
    if (cursor_is_hidden.load() && cfd >= 0) {
        flush_if_stderr(cfd);
        write_sequence(cfd, kShowSequence);
    }
    left_foreground.store(true);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool retry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// The next byte of an escape sequence from the terminal, if it comes within
// kSequenceMs; -1 otherwise.
int sequence_byte() {
    for (;;) {
        struct pollfd p {};
        p.fd = key_fd;
        p.events = POLLIN;
        const int r = poll(&p, 1, kSequenceMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & POLLIN) == 0) return -1;
        unsigned char byte = 0;
        const ssize_t n = read(key_fd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// After an ESC from the terminal: reads the rest of an escape sequence whole
// (CSI: ESC [ parameters final byte; SS3: ESC O letter; ESC and another key,
// as Alt gives it) and returns the arrow keys' codes; any other sequence is
// no key (-1). A lone ESC is ESC.
int read_escape() {
    const int second = sequence_byte();
    if (second < 0) return 27;
    int final_byte = -1;
    if (second == '[') {
        // Parameter and intermediate bytes (0x20..0x3F), then the final one.
        for (int i = 0; i < 32; ++i) {
            const int b = sequence_byte();
            if (b < 0) return -1;
            if (b >= 0x40 && b <= 0x7E) {
                final_byte = b;
                break;
            }
        }
    } else if (second == 'O') {
        final_byte = sequence_byte();
    } else if (second == 27) {
        return 27;  // ESC pressed twice: a stop
    } else {
        return -1;  // ESC and another key at once (Alt): not a stop
    }
    switch (final_byte) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'C': return kKeyRight;
    case 'D': return kKeyLeft;
    default: return -1;
    }
}

// Takes one byte into `pending` if one is there; with `wait`, waits for one.
// End of data and errors leave no source, so nothing is polled again.
void take_key(bool wait) {
    while (pending < 0 && source != HostKeySource::none) {
        short revents = 0;
        if (source != HostKeySource::file) {
            // A terminal not in key mode (we are in the background, or
            // stopped and not yet given the terminal back) is not read
            // without being asked to wait: a read would stop the process.
            if (source == HostKeySource::terminal && !wait && !term_applied.load()) return;
            struct pollfd p {};
            p.fd = key_fd;
            p.events = POLLIN;
            int r = poll(&p, 1, wait ? -1 : 0);
            if (r < 0) {
                if (errno == EINTR) {
                    if (wait) continue;
                    return;
                }
                end_source();
                return;
            }
            if (r == 0) return;
            revents = p.revents;
            if ((revents & (POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
                end_source();
                return;
            }
        }
        unsigned char byte = 0;
        ssize_t n = read(key_fd, &byte, 1);
        if (n == 1) {
            if (source == HostKeySource::terminal && byte == 27) {
                const int key = read_escape();
                if (key < 0) {
                    if (wait) continue;
                    return;
                }
                pending = key;
                return;
            }
            pending = byte;
            return;
        }
        if (n == 0) {
            // A terminal in key mode reads 0 bytes when nothing is there; only
            // a hang-up ends it. Elsewhere 0 bytes is the end of the data.
            if (source == HostKeySource::terminal && (revents & POLLHUP) == 0) {
                if (wait) continue;
                return;
            }
            end_source();
            return;
        }
        if (retry(errno)) {
            if (wait) continue;
            return;
        }
        end_source();
    }
}

}  // namespace

void host_cursor_hide() { host_cursor_hide_fd(STDERR_FILENO); }

void host_cursor_hide_fd(int fd) {
    if (cursor_is_hidden.load() || fd < 0 || isatty(fd) == 0) return;
    // A terminal without a type, or a dumb one, knows no cursor sequences.
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return;
    install_handlers();
    SignalGuard guard;
    if (!may_touch(fd)) return;
    flush_if_stderr(fd);
    cursor_fd.store(fd);
    cursor_is_hidden.store(true);
    write_sequence(fd, kHideSequence);
}

void host_cursor_show() {
    SignalGuard guard;
    if (!cursor_is_hidden.load()) return;
    int fd = cursor_fd.load();
    if (may_touch(fd)) {
        flush_if_stderr(fd);
        write_sequence(fd, kShowSequence);
    }
    cursor_is_hidden.store(false);
}

bool host_cursor_hidden() { return cursor_is_hidden.load(); }

namespace {

// Makes `in_fd` the key source by its kind; no source for anything else.
void open_source(int in_fd) {
    struct stat st {};
    if (in_fd < 0 || fstat(in_fd, &st) != 0) return;
    if (isatty(in_fd) != 0) {
        install_handlers();
        SignalGuard guard;
        term_fd.store(in_fd);
        term_wanted.store(true);
        // In the background the terminal is left alone until SIGCONT finds
        // us in the foreground.
        if (may_touch(in_fd) && !apply_terminal()) {
            term_wanted.store(false);
            term_fd.store(-1);
            return;
        }
        source = HostKeySource::terminal;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        source = HostKeySource::pipe;
    } else if (S_ISREG(st.st_mode)) {
        source = HostKeySource::file;
    } else {
        return;  // /dev/null, other devices, directories: no keys
    }
    key_fd = in_fd;
}

}  // namespace

bool host_keys_script(const std::string& path) {
    if (script_owned && script_fd >= 0) close(script_fd);
    script_fd = -1;
    script_owned = false;
    script_chosen = true;
    if (path == "-") {
        script_fd = STDIN_FILENO;
        return true;
    }
    // A FIFO waits here for its writer, as any reader of one does.
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    script_fd = fd;
    script_owned = true;
    return true;
}

void host_keys_open() {
    host_keys_close();
    if (script_chosen) {
        // The key file chosen with -XK, instead of any terminal.
        const int fd = script_fd;
        const bool owned = script_owned;
        script_fd = -1;
        script_owned = false;
        script_chosen = false;
        if (fd < 0) return;
        // -XK- with a terminal on standard input is that terminal; any other
        // key file is its bytes, each one key, whatever they are.
        open_source(fd);
        if (source == HostKeySource::none) {
            if (owned) close(fd);
            return;
        }
        if (owned) owned_fd = fd;
        return;
    }
    // Standard input when it is a terminal; otherwise the controlling
    // terminal, when there is one and we are in its foreground. Never the
    // bytes of a pipe, file or socket on standard input: they belong to the
    // program (a shell loop's list, the audio itself).
    if (isatty(STDIN_FILENO) != 0) {
        open_source(STDIN_FILENO);
        return;
    }
    int fd;
    do {
        fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    if (isatty(fd) == 0 || tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        return;
    }
    open_source(fd);
    if (source == HostKeySource::none) {
        close(fd);
        return;
    }
    owned_fd = fd;
}

void host_keys_open_fd(int in_fd) {
    host_keys_close();
    open_source(in_fd);
}

void host_keys_close() {
    pending = -1;
    end_source();
}

HostKeySource host_key_source() { return source; }

int host_key_ready() {
    if (source == HostKeySource::terminal) follow_foreground();
    take_key(false);
    return pending >= 0 ? 1 : 0;
}

int host_key_read() {
    take_key(true);
    if (pending < 0) return 0;
    int code = pending;
    pending = -1;
    return code;
}

}  // namespace harlune
