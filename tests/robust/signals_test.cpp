// Every signal that ends a process by default, while the player records a
// long stream with a pseudo-terminal as its keyboard and its standard
// error: the terminal gets its settings back, the cursor is shown again,
// and the WAV file is valid and holds the start of what the board played.
// The same for a file-size limit the recording reaches (SIGXFSZ, said on
// standard error) and for the fatal exit of a recording that cannot be
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "../player/player_run.h"
#include "param_names.h"
#include "robust_support.h"

using namespace harlune;

namespace {

struct SignalCase {
    const char* name;
    int sig;  // 0: no signal; the recording goes to /dev/full and fails
    // Bytes the player may write to a file (ulimit -f); 0: no limit. With
    // a limit the recording reaches it and the kernel sends the signal.
    rlim_t file_limit = 0;
};
inline void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalWhileRecording : public ::testing::TestWithParam<SignalCase> {};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// In the forked child: the player records `stream` to `wav` in a session of
// its own, the pseudo-terminal's `slave` as its keyboard and standard error,
// standard output into the file `out`.
[[noreturn]] void exec_recording(int master, int slave, const std::string& out, const std::string& stream,
                                 const std::string& wav) {
    setsid();
    dup2(slave, 0);
    dup2(slave, 2);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    close(master);
    execl(kPlayer.c_str(), kPlayer.c_str(), stream.c_str(), ("-XW" + wav).c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

TEST_P(SignalWhileRecording, TerminalCursorAndWavAreRestored) {
    const SignalCase c = GetParam();
    TempDir dir;
    // About 20 minutes of stream: the player is still busy when the signal comes.
    const std::string stream = dir.file("long.mp2");
    write_file(stream, robust::tone_stream(50000));
    const std::string wav = c.sig != 0 ? dir.file("out.wav") : "/dev/full";
    const std::string out = dir.file("stdout.txt");

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Whoever runs the tests may have left these ignored (a shell's
        // background job ignores SIGINT); the player keeps an inherited
        // ignore, so it starts with the default actions here.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF})
            signal(sig, SIG_DFL);
        // SIGQUIT's and SIGXFSZ's default actions dump core: not here.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (c.file_limit != 0) {
            const rlimit size{c.file_limit, c.file_limit};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        exec_recording(master, slave, out, stream, wav);
    }

    // Read the terminal until the progress line shows 5 seconds of stream,
    // then send the signal; go on reading until the player has ended (the
    // test keeps the terminal open, so its end shows only in waitpid).
    std::string screen;
    bool sent = false, ended = false;
    int status = 0;
    for (int tries = 0; tries < 1200 && !ended; ++tries) {  // at most two minutes
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<size_t>(n));
        }
        if (c.sig == 0 || c.file_limit != 0) sent = true;
        if (!sent && screen.find("/     5sec") != std::string::npos) {
            kill(child, c.sig);
            sent = true;
        }
        if (waitpid(child, &status, WNOHANG) == child) ended = true;
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // What the player wrote last (the cursor sequence) is still to be read.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(sent) << "the progress line never reached 5 seconds: " << screen;
    ASSERT_TRUE(ended) << "the player did not end on the signal";
    if (c.sig != 0)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(same_settings(before, after)) << "terminal settings restored";
    close(master);
    close(slave);

    // The cursor was hidden and is shown again, last of all.
    const size_t hidden = screen.find("\x1b[?25l");
    const size_t shown = screen.rfind("\x1b[?25h");
    ASSERT_NE(hidden, std::string::npos) << screen;
    ASSERT_NE(shown, std::string::npos) << screen;
    EXPECT_LT(hidden, shown);
    EXPECT_EQ(screen.find("\x1b[?25l", hidden + 1), std::string::npos);

    if (c.sig == 0) return;
    // SIGXFSZ names the recording that grew too large.
    const std::string too_large = "harlune: " + wav + ": file too large\r\n";
    EXPECT_EQ(screen.find(too_large) != std::string::npos, c.sig == SIGXFSZ) << screen;
    // The recording is a valid file whose header describes exactly the data
    // in it: the lead-in silence, then the start of the decoded stream.
    const std::string file = read_file(wav);
    if (c.file_limit != 0) {
        EXPECT_LE(file.size(), c.file_limit);
    }
    const WavFile w = parse_wav(file);
    ASSERT_TRUE(w.valid) << "header sizes match the file";
    ASSERT_GT(w.data.size(), 2 * kLeadFrames);
    write_file(dir.file("head.mp2"), robust::tone_stream(400));
    const Samples pcm = decoded(dir.file("head.mp2"));
    const size_t check = std::min(w.data.size(), 2 * kLeadFrames + pcm.size());
    for (size_t i = 0; i < 2 * kLeadFrames; ++i) ASSERT_EQ(w.data[i], 0) << i;
    for (size_t i = 2 * kLeadFrames; i < check; ++i) ASSERT_EQ(w.data[i], pcm[i - 2 * kLeadFrames]) << i;
}

INSTANTIATE_TEST_SUITE_P(Robust, SignalWhileRecording,
                         ::testing::Values(SignalCase{"sigint", SIGINT}, SignalCase{"sigterm", SIGTERM},
                                           SignalCase{"sighup", SIGHUP}, SignalCase{"sigquit", SIGQUIT},
                                           SignalCase{"sigxfsz", SIGXFSZ}, SignalCase{"sigusr1", SIGUSR1},
                                           SignalCase{"sigusr2", SIGUSR2}, SignalCase{"sigalrm", SIGALRM},
                                           SignalCase{"sigvtalrm", SIGVTALRM}, SignalCase{"sigprof", SIGPROF},
                                           // A real-time signal, whose default action ends the process too.
                                           SignalCase{"sigrtmin_plus_2", SIGRTMIN + 2},
                                           // ulimit -f: the recording reaches the limit (about 4 s of it).
                                           SignalCase{"file_size_limit", SIGXFSZ, 700000},
                                           // The fatal exit of a failed recording restores them too.
                                           SignalCase{"write_error", 0}),
                         PrintedName());

// A signal left ignored by whoever started the player (SIGHUP under nohup)
// stays ignored through a whole recording: the stream comes through a FIFO,
// and from the progress line's 5th second on a hang-up comes at every turn
// while the rest of the stream is written, and on until the player has
// ended. It ends as always, with every frame in the file.
TEST(InheritedIgnore, SighupIgnoredThroughAWholeRecording) {
    TempDir dir;
    constexpr int kFrames = 6000;  // about 2.5 minutes of stream
    const std::string stream = robust::tone_stream(kFrames);
    write_file(dir.file("long.mp2"), stream);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string wav = dir.file("out.wav");
    const std::string out = dir.file("stdout.txt");

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
        signal(SIGHUP, SIG_IGN);
        exec_recording(master, slave, out, fifo, wav);
    }
    close(slave);
    std::signal(SIGPIPE, SIG_IGN);

    // The first half of the stream, then (once the progress line shows 5
    // seconds) the rest, written as the player takes it.
    std::string screen;
    int in = -1;
    size_t written = 0, allowed = stream.size() / 2;
    size_t first_sent = std::string::npos;
    int sent = 0;
    bool ended = false;
    int status = 0;
    for (int tries = 0; tries < 6000 && !ended; ++tries) {  // at most about two minutes
        if (in < 0 && written < stream.size()) in = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // once it reads
        pollfd p[2] = {{master, POLLIN, 0}, {in, POLLOUT, 0}};
        if (poll(p, written < allowed && in >= 0 ? 2 : 1, 20) > 0) {
            if ((p[0].revents & POLLIN) != 0) {
                char buf[4096];
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) screen.append(buf, static_cast<size_t>(n));
            }
            if (written < allowed && in >= 0 && (p[1].revents & POLLOUT) != 0) {
                const ssize_t n = ::write(in, stream.data() + written, std::min<size_t>(allowed - written, 65536));
                if (n > 0) written += static_cast<size_t>(n);
            }
        }
        if (first_sent == std::string::npos && screen.find("/     5sec") != std::string::npos) {
            first_sent = screen.size();
            allowed = stream.size();
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        if (first_sent != std::string::npos) {
            kill(child, SIGHUP);
            ++sent;
        }
        if (written == stream.size() && in >= 0 && sent > 0) {
            ::close(in);  // the end of the stream
            in = -1;
        }
    }
    if (in >= 0) ::close(in);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);
    ASSERT_TRUE(ended) << "the player did not end";
    ASSERT_GT(sent, 0) << "the progress line never reached 5 seconds: " << screen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(robust::total_frames(read_file(out)), kFrames) << read_file(out);
    const WavFile w = parse_wav(read_file(wav));
    expect_recording_holds(w, decoded(dir.file("long.mp2")));
}

}  // namespace
