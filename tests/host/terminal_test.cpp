#include "host/terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace harlune;

namespace {

const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";

// Upper bound for waiting on data that must come; only a fault reaches it.
constexpr int kPatienceMs = 10000;

void write_bytes(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

::testing::AssertionResult same_mode(const termios& want, const termios& got) {
    if (want.c_iflag != got.c_iflag) return ::testing::AssertionFailure() << "c_iflag differs";
    if (want.c_oflag != got.c_oflag) return ::testing::AssertionFailure() << "c_oflag differs";
    if (want.c_cflag != got.c_cflag) return ::testing::AssertionFailure() << "c_cflag differs";
    if (want.c_lflag != got.c_lflag)
        return ::testing::AssertionFailure() << "c_lflag " << std::hex << got.c_lflag << " instead of " << want.c_lflag;
    if (std::memcmp(want.c_cc, got.c_cc, sizeof want.c_cc) != 0)
        return ::testing::AssertionFailure() << "c_cc differs";
    if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got))
        return ::testing::AssertionFailure() << "speed differs";
    return ::testing::AssertionSuccess();
}

// Key mode: one byte per key without echo, reads that return at once,
// signals still on, and nothing else changed.
::testing::AssertionResult key_mode(const termios& before, const termios& got) {
    if ((got.c_lflag & ICANON) != 0) return ::testing::AssertionFailure() << "still canonical";
    if ((got.c_lflag & ECHO) != 0) return ::testing::AssertionFailure() << "still echoing";
    if ((got.c_lflag & ISIG) == 0) return ::testing::AssertionFailure() << "signals turned off";
    if (got.c_cc[VMIN] != 0 || got.c_cc[VTIME] != 0)
        return ::testing::AssertionFailure() << "VMIN " << int(got.c_cc[VMIN]) << " VTIME " << int(got.c_cc[VTIME]);
    if (got.c_iflag != before.c_iflag || got.c_oflag != before.c_oflag || got.c_cflag != before.c_cflag)
        return ::testing::AssertionFailure() << "input, output or control flags changed";
    return ::testing::AssertionSuccess();
}

termios mode_of(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// ---------------------------------------------------------------------------
// Keys from pipes, sockets and files.

struct Source {
    const char* name;
    HostKeySource kind;
    // Makes a descriptor that yields `bytes` and then its end.
    int (*make)(const std::string& bytes);
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

int make_pipe(const std::string& bytes) {
    int p[2];
    if (pipe(p) != 0) return -1;
    write_bytes(p[1], bytes);
    close(p[1]);
    return p[0];
}

int make_socket(const std::string& bytes) {
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return -1;
    write_bytes(s[1], bytes);
    close(s[1]);
    return s[0];
}

int make_file(const std::string& bytes) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return -1;
    int fd = dup(fileno(f));
    std::fclose(f);
    write_bytes(fd, bytes);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A named file holding `bytes`, removed at the end of the scope.
struct TempFile {
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/harlune-keys-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            write_bytes(fd, bytes);
            close(fd);
            path = name;
        }
    }
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    std::string path;
};

class HostKeysFrom : public ::testing::TestWithParam<Source> {
protected:
    void TearDown() override {
        host_keys_close();
        if (fd_ >= 0) close(fd_);
    }
    int fd_ = -1;
};

TEST_P(HostKeysFrom, BytesAreKeysInOrderOnePerReadThenNone) {
    // Every value a byte can have, including 0 and 255, and the player's keys.
    const std::string bytes = std::string("\t\x1b bBfF") + '\0' + "\xff\x80q";
    fd_ = GetParam().make(bytes);
    ASSERT_GE(fd_, 0);
    host_keys_open_fd(fd_);
    ASSERT_EQ(host_key_source(), GetParam().kind);
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            // Asking twice takes nothing more than asking once.
            ASSERT_NE(host_key_ready(), 0);
            ASSERT_NE(host_key_ready(), 0);
        }
        ASSERT_EQ(host_key_read(), static_cast<unsigned char>(bytes[i]));
    }
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_source(), HostKeySource::none);
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_read(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, HostKeysFrom,
                         ::testing::Values(Source{"pipe", HostKeySource::pipe, make_pipe},
                                           Source{"socket", HostKeySource::pipe, make_socket},
                                           Source{"file", HostKeySource::file, make_file}),
                         [](const auto& p) { return std::string(p.param.name); });

class HostKeysPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(p_), 0); }
    void TearDown() override {
        host_keys_close();
        for (int fd : p_)
            if (fd >= 0) close(fd);
    }
    void close_writer() {
        close(p_[1]);
        p_[1] = -1;
    }
    int p_[2] = {-1, -1};
};

TEST_F(HostKeysPipe, EmptyOpenPipeIsNotReadyUntilWrittenAndEndsWhenClosed) {
    host_keys_open_fd(p_[0]);
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_source(), HostKeySource::pipe);
    write_bytes(p_[1], "x");
    ASSERT_NE(host_key_ready(), 0);
    EXPECT_EQ(host_key_read(), 'x');
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_source(), HostKeySource::pipe);
    close_writer();
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_source(), HostKeySource::none);
}

TEST_F(HostKeysPipe, ReadWaitsForTheWriterAndGivesZeroAtItsEnd) {
    host_keys_open_fd(p_[0]);
    std::thread writer([this] {
        write_bytes(p_[1], "k");
        close_writer();
    });
    EXPECT_EQ(host_key_read(), 'k');
    EXPECT_EQ(host_key_read(), 0);
    writer.join();
    EXPECT_EQ(host_key_source(), HostKeySource::none);
}

TEST_F(HostKeysPipe, OpeningAgainDropsTheKeyTakenFromTheOldSource) {
    write_bytes(p_[1], "a");
    host_keys_open_fd(p_[0]);
    ASSERT_NE(host_key_ready(), 0);  // 'a' is taken and waits
    int fd = make_pipe("b");
    host_keys_open_fd(fd);
    EXPECT_EQ(host_key_read(), 'b');
    EXPECT_EQ(host_key_read(), 0);
    close(fd);
}

TEST_F(HostKeysPipe, StandardInputPipeIsNeverTheSource) {
    // The bytes on standard input belong to the program (a shell loop's
    // list, the audio itself): host_keys_open() takes a terminal or nothing,
    // and leaves them unread.
    write_bytes(p_[1], "Fb");
    close_writer();
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p_[0], STDIN_FILENO), STDIN_FILENO);
    host_keys_open();
    HostKeySource kind = host_key_source();
    host_key_ready();
    host_keys_close();
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_NE(kind, HostKeySource::pipe);
    EXPECT_NE(kind, HostKeySource::file);
    char buf[4] = {};
    EXPECT_EQ(read(p_[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "Fb");
}

TEST_F(HostKeysPipe, KeyScriptIsReadByteByByteEscapeIncluded) {
    // -XK: a key file's bytes are single keys; ESC [ A is three keys there.
    TempFile file("\x1b[Ax");
    ASSERT_TRUE(host_keys_script(file.path));
    host_keys_open();
    EXPECT_EQ(host_key_source(), HostKeySource::file);
    EXPECT_EQ(host_key_read(), 27);
    EXPECT_EQ(host_key_read(), '[');
    EXPECT_EQ(host_key_read(), 'A');
    EXPECT_EQ(host_key_read(), 'x');
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_source(), HostKeySource::none);
}

TEST_F(HostKeysPipe, KeyScriptDashIsStandardInput) {
    write_bytes(p_[1], "P");
    close_writer();
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p_[0], STDIN_FILENO), STDIN_FILENO);
    ASSERT_TRUE(host_keys_script("-"));
    host_keys_open();
    HostKeySource kind = host_key_source();
    int first = host_key_read();
    int after = host_key_read();
    host_keys_close();
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(kind, HostKeySource::pipe);
    EXPECT_EQ(first, 'P');
    EXPECT_EQ(after, 0);
}

TEST(HostKeys, KeyScriptThatCannotBeOpenedFails) {
    errno = 0;
    EXPECT_FALSE(host_keys_script("/nonexistent/keys"));
    EXPECT_EQ(errno, ENOENT);
    host_keys_open();  // the failed choice leaves no key file
    EXPECT_NE(host_key_source(), HostKeySource::file);
    host_keys_close();
}

TEST(HostKeys, NoKeysFromDevicesDirectoriesOrClosedDescriptors) {
    int null_fd = open("/dev/null", O_RDONLY);
    int dir_fd = open("/", O_RDONLY | O_DIRECTORY);
    int closed_fd = dup(null_fd);
    close(closed_fd);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(dir_fd, 0);
    for (int fd : {null_fd, dir_fd, closed_fd, -1}) {
        SCOPED_TRACE(fd);
        host_keys_open_fd(fd);
        EXPECT_EQ(host_key_source(), HostKeySource::none);
        EXPECT_EQ(host_key_ready(), 0);
        EXPECT_EQ(host_key_read(), 0);  // at once, not waiting
    }
    host_keys_close();
    EXPECT_EQ(host_key_ready(), 0);
    EXPECT_EQ(host_key_read(), 0);
    close(null_fd);
    close(dir_fd);
}

// ---------------------------------------------------------------------------
// A real terminal: a pseudo-terminal whose master side the test holds.

class HostPty : public ::testing::Test {
protected:
    void SetUp() override {
        // Cursor sequences are written only for a terminal that has a type.
        setenv("TERM", "xterm", 1);
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        host_keys_close();
        host_cursor_show();
        close(master_);
        close(slave_);
    }
    // Reads what was written to the terminal until `want` has come (or the
    // patience runs out); everything read is kept in output_.
    void read_until(const std::string& want) {
        while (output_.find(want) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, kPatienceMs) <= 0) return;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    bool slave_readable() {
        pollfd p{slave_, POLLIN, 0};
        return poll(&p, 1, kPatienceMs) == 1;
    }

    int master_ = -1;
    int slave_ = -1;
    termios before_{};
    std::string output_;
};

using HostCursor = HostPty;

TEST_F(HostCursor, HideAndShowEachWriteTheirSequenceOnce) {
    host_cursor_hide_fd(slave_);
    EXPECT_TRUE(host_cursor_hidden());
    host_cursor_hide_fd(slave_);
    host_cursor_show();
    EXPECT_FALSE(host_cursor_hidden());
    host_cursor_show();
    write_bytes(slave_, "|");
    read_until("|");
    EXPECT_EQ(output_, kHide + kShow + "|");
}

TEST_F(HostCursor, DefaultIsStandardErrorInOrderWithStdio) {
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(slave_, STDERR_FILENO), STDERR_FILENO);
    std::fputs("A", stderr);
    host_cursor_hide();
    std::fputs("B", stderr);
    host_cursor_show();
    std::fputs("|", stderr);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    read_until("|");
    EXPECT_EQ(output_, "A" + kHide + "B" + kShow + "|");
}

TEST(HostCursorElsewhere, NothingIsWrittenWhenNotATerminal) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    host_cursor_hide_fd(p[1]);
    EXPECT_FALSE(host_cursor_hidden());
    host_cursor_show();
    write_bytes(p[1], "|");
    close(p[1]);
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "|");
}

struct TermCase {
    const char* name;
    const char* term;  // null: unset
};
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }
class HostCursorTerm : public HostPty, public ::testing::WithParamInterface<TermCase> {};

TEST_P(HostCursorTerm, NothingIsWrittenWithoutATerminalType) {
    if (GetParam().term == nullptr) unsetenv("TERM");
    else setenv("TERM", GetParam().term, 1);
    host_cursor_hide_fd(slave_);
    EXPECT_FALSE(host_cursor_hidden());
    host_cursor_show();
    setenv("TERM", "xterm", 1);
    write_bytes(slave_, "|");
    read_until("|");
    EXPECT_EQ(output_, "|");
}

INSTANTIATE_TEST_SUITE_P(Types, HostCursorTerm,
                         ::testing::Values(TermCase{"Unset", nullptr}, TermCase{"Empty", ""},
                                           TermCase{"Dumb", "dumb"}),
                         [](const auto& p) { return std::string(p.param.name); });

using HostTerminal = HostPty;

// Escape sequences typed at the terminal come whole: the arrows as their
// codes, every other sequence as no key; ESC alone is ESC.
TEST_F(HostTerminal, EscapeSequencesAreReadWhole) {
    host_keys_open_fd(slave_);
    ASSERT_EQ(host_key_source(), HostKeySource::terminal);
    const struct {
        const char* typed;
        int key;
    } cases[] = {
        {"\x1b[A", kKeyUp},    {"\x1b[B", kKeyDown},  {"\x1b[C", kKeyRight},
        {"\x1b[D", kKeyLeft},  {"\x1bOA", kKeyUp},    {"\x1bOC", kKeyRight},
        {"\x1b[1;5D", kKeyLeft}, {"\x1b\x1b", 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + 1);
        write_bytes(master_, c.typed);
        EXPECT_EQ(host_key_read(), c.key);
        EXPECT_EQ(host_key_ready(), 0);
    }
    // Function keys, Home, Alt+x: no key at all, and nothing left over.
    for (const char* typed : {"\x1b[15~", "\x1bOP", "\x1b[H", "\x1bx"}) {
        SCOPED_TRACE(typed + 1);
        write_bytes(master_, typed);
        write_bytes(master_, "q");
        EXPECT_EQ(host_key_read(), 'q');
        EXPECT_EQ(host_key_ready(), 0);
    }
    // A lone ESC: ESC, known within 50 ms of its arrival.
    write_bytes(master_, "\x1b");
    ASSERT_TRUE(slave_readable());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host_key_read(), 27);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    host_keys_close();
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
}

TEST_F(HostTerminal, KeyModeGivesUnechoedKeysAndCloseRestoresEverything) {
    host_keys_open_fd(slave_);
    ASSERT_EQ(host_key_source(), HostKeySource::terminal);
    EXPECT_TRUE(key_mode(before_, mode_of(slave_)));
    EXPECT_EQ(host_key_ready(), 0);  // nothing typed: no key, no wait

    write_bytes(master_, "q");  // typed without Enter
    ASSERT_TRUE(slave_readable());
    ASSERT_NE(host_key_ready(), 0);
    EXPECT_EQ(host_key_read(), 'q');
    EXPECT_EQ(host_key_ready(), 0);

    write_bytes(master_, "\x1b");
    EXPECT_EQ(host_key_read(), 27);  // waits for it to arrive

    // Nothing was echoed back to the terminal.
    write_bytes(slave_, "|");
    read_until("|");
    EXPECT_EQ(output_, "|");

    host_keys_close();
    EXPECT_EQ(host_key_source(), HostKeySource::none);
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
    host_keys_close();
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
}

// ---------------------------------------------------------------------------
// Ways out, seen from outside: a child process puts the terminal into key
// mode and hides the cursor; afterwards the terminal must be as before and
// the cursor shown again.

struct Child {
    pid_t pid = -1;
    int go = -1;  // one byte here lets the child go on
};

Child start_child(int slave, int master, const char* action) {
    Child child;
    int go[2];
    if (pipe(go) != 0) return child;
    const std::string tty_arg = std::to_string(slave);
    const std::string go_arg = std::to_string(go[0]);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(go[1]);
        if (std::strcmp(action, "follow") == 0) {
            // A session of its own, on this terminal, in the foreground.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
        } else {
            // A group of its own, whose parent (this test) is in another
            // group of the same session: never an orphaned group, in which
            // the kernel would discard the stop signal when the runner
            // started us as the leader of a new session.
            setpgid(0, 0);
        }
        // Whatever the test runner ignores or handles, the child starts plain.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) std::signal(sig, SIG_DFL);
        // SIGQUIT's default action dumps core: not here.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(HOST_TERMINAL_CHILD, HOST_TERMINAL_CHILD, tty_arg.c_str(), go_arg.c_str(), action,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(go[0]);
    child.pid = pid;
    child.go = go[1];
    return child;
}

int wait_for(pid_t pid, int options = 0) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    EXPECT_EQ(r, pid);
    return status;
}

struct WayOut {
    const char* name;
    const char* action;
    int signal;       // 0: let the child go on instead
    int exit_status;  // when no signal
};
void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class HostTerminalWayOut : public HostPty, public ::testing::WithParamInterface<WayOut> {};

TEST_P(HostTerminalWayOut, RestoresTheTerminalAndShowsTheCursor) {
    const WayOut& way = GetParam();
    Child child = start_child(slave_, master_, way.action);
    ASSERT_GT(child.pid, 0);
    read_until(kHide);  // the child is set up
    ASSERT_EQ(output_, kHide);
    EXPECT_TRUE(key_mode(before_, mode_of(slave_)));

    if (way.signal != 0) {
        ASSERT_EQ(kill(child.pid, way.signal), 0);
    } else {
        write_bytes(child.go, "g");
    }
    int status = wait_for(child.pid);
    close(child.go);
    if (way.signal != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), way.signal);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), way.exit_status);
    }
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
    read_until(kHide + kShow);
    EXPECT_EQ(output_, kHide + kShow);
}

INSTANTIATE_TEST_SUITE_P(Ways, HostTerminalWayOut,
                         ::testing::Values(WayOut{"NormalEnd", "end", 0, 0},
                                           WayOut{"ExitWithoutClosing", "exit", 0, 3},
                                           WayOut{"Sigterm", "end", SIGTERM, 0},
                                           WayOut{"Sigint", "end", SIGINT, 0},
                                           WayOut{"Sighup", "end", SIGHUP, 0},
                                           WayOut{"Sigquit", "end", SIGQUIT, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

using HostTerminalStop = HostPty;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(HostTerminalStop, StopRestoresTheTerminalAndContinueSetsKeyModeAgain) {
    // ThreadSanitizer runs signal handlers deferred, outside the kernel's
    // signal context, so the stop raised from inside the handler does not
    // stop the child there; the plain and AddressSanitizer builds test it.
    if (kThreadSanitizer) GTEST_SKIP() << "job-control stop not testable under ThreadSanitizer";
    Child child = start_child(slave_, master_, "end");
    ASSERT_GT(child.pid, 0);
    read_until(kHide);
    ASSERT_EQ(output_, kHide);
    const termios keys = mode_of(slave_);
    EXPECT_TRUE(key_mode(before_, keys));

    ASSERT_EQ(kill(child.pid, SIGTSTP), 0);
    int status = wait_for(child.pid, WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
    read_until(kHide + kShow);
    EXPECT_EQ(output_, kHide + kShow);

    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    read_until(kHide + kShow + kHide);  // key mode is set before the cursor is hidden
    EXPECT_EQ(output_, kHide + kShow + kHide);
    EXPECT_TRUE(same_mode(keys, mode_of(slave_)));

    write_bytes(child.go, "g");
    status = wait_for(child.pid);
    close(child.go);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
    read_until(kHide + kShow + kHide + kShow);
    EXPECT_EQ(output_, kHide + kShow + kHide + kShow);
}

// Key mode follows the foreground at each key poll, with no signal telling:
// another group given the terminal, the settings and the cursor come back;
// the terminal taken back (fg of a running job sends no SIGCONT), key mode
// and the hidden cursor are set again.
TEST_F(HostTerminalStop, KeyModeFollowsTheForegroundAtEachPoll) {
    Child child = start_child(slave_, master_, "follow");
    ASSERT_GT(child.pid, 0);
    read_until(kHide);
    ASSERT_EQ(output_, kHide);
    const termios keys = mode_of(slave_);
    EXPECT_TRUE(key_mode(before_, keys));

    write_bytes(child.go, "b");
    read_until(kHide + kShow);
    EXPECT_EQ(output_, kHide + kShow);
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));

    write_bytes(child.go, "f");
    read_until(kHide + kShow + kHide);
    EXPECT_EQ(output_, kHide + kShow + kHide);
    EXPECT_TRUE(same_mode(keys, mode_of(slave_)));

    write_bytes(child.go, "g");
    const int status = wait_for(child.pid);
    close(child.go);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_mode(before_, mode_of(slave_)));
    read_until(kHide + kShow + kHide + kShow);
    EXPECT_EQ(output_, kHide + kShow + kHide + kShow);
}

}  // namespace
