// What the player does to files: it never writes over its input, leaves an
// existing file alone when the run fails before its first frame, keeps the
// recording a valid WAV file when it is killed, goes on recording when its
// console goes away, keeps console text out of files that take the place of
// closed standard descriptors, and streams a WAV file to standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../player/player_run.h"
#include "param_names.h"
#include "robust_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kSample = kFixtures + "/sample.mp2";

// The bytes of the WAV file the player records of a stream to a path.
std::string recorded_file(const std::string& stream) {
    TempDir dir;
    const ProcessResult r = run_process({kPlayer, stream, "-XW" + dir.file("out.wav")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return read_file(dir.file("out.wav"));
}

// A child running the player, its standard descriptors set up by `setup`
// (which runs in the child before exec).
pid_t spawn(const std::vector<std::string>& argv, const std::function<void()>& setup) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setup();
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

void redirect(int fd, const std::string& path, int flags) {
    const int f = ::open(path.c_str(), flags, 0644);
    if (f < 0) _exit(126);
    if (f != fd) {
        dup2(f, fd);
        close(f);
    }
}

// The exit status, 128 + the signal, or -1 when it did not end within two
// minutes (then it is killed).
int wait_for(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 12000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// ---------------------------------------------------------------- files left alone

struct FileCase {
    const char* name;
    // Makes the input and the output in the folder; returns {input, output}.
    std::function<std::pair<std::string, std::string>(const TempDir&)> make;
    std::string err;  // a line standard error holds
};
inline void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileLeftAlone : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileLeftAlone, InputAndOutputUnchangedAndStatusOne) {
    const FileCase& c = GetParam();
    TempDir dir;
    const auto [input, output] = c.make(dir);
    const std::string input_before = read_file(input);
    const std::string output_before = read_file(output);
    ASSERT_FALSE(output_before.empty());
    const ProcessResult r = run_process({kPlayer, input, "-XW" + output});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(output) == output_before) << "the output file was changed";
    EXPECT_TRUE(read_file(input) == input_before) << "the input file was changed";
}

std::pair<std::string, std::string> copy_of_sample(const TempDir& dir, const std::string& output_name) {
    write_file(dir.file("in.mp2"), read_file(kSample));
    return {dir.file("in.mp2"), dir.file(output_name)};
}

std::pair<std::string, std::string> existing_output(const TempDir& dir, const std::string& input) {
    write_file(dir.file("keep.wav"), "a file that was there before");
    return {input, dir.file("keep.wav")};
}

INSTANTIATE_TEST_SUITE_P(
    Robust, FileLeftAlone,
    ::testing::Values(
        FileCase{"same_path", [](const TempDir& d) { return copy_of_sample(d, "in.mp2"); },
                 "in.mp2: the input is also the output file "},
        FileCase{"symlink",
                 [](const TempDir& d) {
                     auto files = copy_of_sample(d, "link.wav");
                     EXPECT_EQ(symlink(files.first.c_str(), files.second.c_str()), 0);
                     return files;
                 },
                 "in.mp2: the input is also the output file "},
        FileCase{"hard_link",
                 [](const TempDir& d) {
                     auto files = copy_of_sample(d, "hard.wav");
                     EXPECT_EQ(link(files.first.c_str(), files.second.c_str()), 0);
                     return files;
                 },
                 "in.mp2: the input is also the output file "},
        FileCase{"same_file_by_another_path",
                 [](const TempDir& d) {
                     auto files = copy_of_sample(d, "in.mp2");
                     files.second = d.path() + "/./in.mp2";
                     return files;
                 },
                 "in.mp2: the input is also the output file "},
        FileCase{"missing_input",
                 [](const TempDir& d) { return existing_output(d, d.file("missing.mp2")); },
                 "missing.mp2: No such file or directory"},
        FileCase{"directory_input", [](const TempDir& d) { return existing_output(d, d.path()); },
                 "Is a directory"},
        FileCase{"no_frame_in_input",
                 [](const TempDir& d) {
                     write_file(d.file("junk.mp2"), std::string(5000, '\x12'));
                     return existing_output(d, d.file("junk.mp2"));
                 },
                 "keep.wav: not written, no frame to record"}),
    PrintedName());

// Among several inputs one is the output: nothing is played or written.
TEST(FileLeftAlone, OutputAmongSeveralInputs) {
    TempDir dir;
    const auto [input, output] = copy_of_sample(dir, "in.mp2");
    const ProcessResult r = run_process({kPlayer, kSample, input, "-XW" + input});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("input file"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(input) == read_file(kSample));
}

// A run that fails on its first input but plays the next one records that
// one: the file is made at the first frame, whichever input gives it.
TEST(FileLeftAlone, RecordingMadeAtTheFirstFrameOfALaterInput) {
    TempDir dir;
    const ProcessResult r = run_process({kPlayer, dir.file("missing.mp2"), kSample, "-XW" + dir.file("out.wav")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(read_file(dir.file("out.wav")) == recorded_file(kSample));
}

// ---------------------------------------------------------------- killed while recording

// The player's main flow is blocked reading its input: /proc tells the
// system call it sleeps in (its number as the kernel has it on this machine).
bool blocked_in_read(pid_t pid) {
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return s.rfind(std::to_string(SYS_read) + " ", 0) == 0;
}

// The player recording from a FIFO into `wav`, given `bytes` through it and
// killed (SIGKILL) once it has taken all of them and waits for more. False
// when it never came to wait; `status` is its wait status.
bool record_until_waiting_then_kill(const std::string& fifo, const std::string& wav, const std::string& bytes,
                                    int* status) {
    unlink(fifo.c_str());
    unlink(wav.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) return false;
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = spawn({kPlayer, fifo, "-XW" + wav}, [] {
        redirect(0, "/dev/null", O_RDONLY);
        redirect(1, "/dev/null", O_WRONLY);
        redirect(2, "/dev/null", O_WRONLY);
    });
    if (pid <= 0) return false;
    const int w = ::open(fifo.c_str(), O_WRONLY);
    bool waiting = false;
    if (w >= 0 && write(w, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        // Until the pipe is empty and the player waits on it again.
        for (int i = 0; i < 6000 && !waiting; ++i) {
            int queued = -1;
            waiting = ioctl(w, FIONREAD, &queued) == 0 && queued == 0 && blocked_in_read(pid);
            if (!waiting) std::this_thread::sleep_for(10ms);
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    if (w >= 0) close(w);
    return waiting;
}

// SIGKILL, which no handler sees, at several points of a recording. The
// stream reaches the player through a FIFO a part at a time; once the player
// has taken all of it and waits for more, it is killed. The file must then be
// a valid WAV whose header describes exactly the data on disk, that data a
// prefix of the whole recording, and the more of the stream was given, the
// more of it is there.
TEST(KilledRecording, HeaderDescribesExactlyTheDataOnDisk) {
    if (read_file("/proc/self/syscall").empty()) GTEST_SKIP() << "no /proc/PID/syscall on this system";
    TempDir dir;
    const std::string stream = robust::tone_stream(2400);
    write_file(dir.file("whole.mp2"), stream);
    const Recording whole = record(dir.file("whole.mp2"));
    ASSERT_TRUE(whole.wav.valid);
    signal(SIGPIPE, SIG_IGN);

    size_t last = 0;
    for (int parts : {1, 2, 3, 4}) {
        SCOPED_TRACE("killed after " + std::to_string(parts) + " fifths of the stream");
        const std::string wav = dir.file("killed.wav");
        int status = 0;
        ASSERT_TRUE(record_until_waiting_then_kill(dir.file("in.fifo"), wav,
                                                   stream.substr(0, stream.size() * static_cast<size_t>(parts) / 5),
                                                   &status))
            << "the player never waited for more input";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string file = read_file(wav);
        const WavFile k = parse_wav(file);
        ASSERT_TRUE(k.valid) << "header sizes match the file of " << file.size() << " bytes";
        EXPECT_EQ(k.rate, 44100);
        EXPECT_EQ(k.data.size() * 2 + 44, file.size());
        ASSERT_LE(k.data.size(), whole.wav.data.size());
        EXPECT_TRUE(std::equal(k.data.begin(), k.data.end(), whole.wav.data.begin())) << "a prefix of the recording";
        EXPECT_GT(k.data.size(), last) << "more of the stream, more of the recording";
        last = k.data.size();
    }
}

// The file is created at the first frame with its header: killed while the
// first block is still being filled (only a few frames have come), it is
// a valid WAV file of no data, never an empty file.
TEST(KilledRecording, BeforeTheFirstBlockAValidFileOfNoData) {
    if (read_file("/proc/self/syscall").empty()) GTEST_SKIP() << "no /proc/PID/syscall on this system";
    TempDir dir;
    const std::string wav = dir.file("killed.wav");
    // Three frames (with the start-up silence less than a 64 KB block), then
    // bytes between frames, which the sync search reads on through, so the
    // player has the frames and waits in the search.
    int status = 0;
    ASSERT_TRUE(record_until_waiting_then_kill(dir.file("in.fifo"), wav,
                                               robust::tone_stream(3) + std::string(20000, '\0'), &status))
        << "the player never waited for more input";
    const std::string file = read_file(wav);
    const WavFile k = parse_wav(file);
    ASSERT_TRUE(k.valid) << file.size() << " bytes";
    EXPECT_EQ(file.size(), 44u);
    EXPECT_EQ(k.rate, 44100);
}

// SIGKILL at any moment of a recording: the file is a valid WAV of a prefix
// of the recording, and at most one block (64 KB) written after the last
// header lies beyond the size the header gives. Killed as the file passes
// each of several sizes, wherever the writing is then.
TEST(KilledRecording, AtAnyMomentAPrefixAndAtMostOneBlockMore) {
    TempDir dir;
    // About 46 MB of recording, made in a fraction of a second.
    write_file(dir.file("long.mp2"), robust::tone_stream(10000));
    const Recording whole = record(dir.file("long.mp2"));
    ASSERT_TRUE(whole.wav.valid);
    for (const off_t size : {off_t{200000}, off_t{1000000}, off_t{3000000}}) {
        SCOPED_TRACE("killed past " + std::to_string(size) + " bytes");
        const std::string wav = dir.file("killed.wav");
        unlink(wav.c_str());
        const pid_t pid = spawn({kPlayer, dir.file("long.mp2"), "-XW" + wav}, [] {
            redirect(0, "/dev/null", O_RDONLY);
            redirect(1, "/dev/null", O_WRONLY);
            redirect(2, "/dev/null", O_WRONLY);
        });
        ASSERT_GT(pid, 0);
        struct stat st {};
        bool grown = false;
        for (int i = 0; i < 100000 && !grown; ++i) {
            grown = ::stat(wav.c_str(), &st) == 0 && st.st_size >= size;
            if (!grown) std::this_thread::sleep_for(100us);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(grown) << "the recording never reached the size";
        const std::string file = read_file(wav);
        ASSERT_GE(file.size(), 44u);
        EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
        const uint32_t data_size = le32(file, 40);
        EXPECT_EQ(le32(file, 4), data_size + 36);
        EXPECT_EQ(data_size % 4, 0u);
        EXPECT_LE(44 + static_cast<size_t>(data_size), file.size());
        EXPECT_LE(file.size(), 44 + static_cast<size_t>(data_size) + 65536);
        const Samples data = to_samples(file.substr(44));
        ASSERT_LE(data.size(), whole.wav.data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.wav.data.begin())) << "a prefix of the recording";
    }
}

// ---------------------------------------------------------------- the console goes away

// Standard output is a pipe whose reader leaves after the first line (as
// `harlune ... | head -1`): the player goes on, the recording ends as usual.
TEST(ConsoleGone, RecordingGoesOnAndEndsAsUsual) {
    TempDir dir;
    write_file(dir.file("long.mp2"), robust::tone_stream(3000));
    const Recording normal = record(dir.file("long.mp2"));
    ASSERT_TRUE(normal.wav.valid);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string wav = dir.file("out.wav");
    const pid_t pid = spawn({kPlayer, dir.file("long.mp2"), "-XW" + wav}, [&] {
        // SIGPIPE as a shell leaves it: the default action.
        signal(SIGPIPE, SIG_DFL);
        redirect(0, "/dev/null", O_RDONLY);
        dup2(p[1], 1);
        redirect(2, "/dev/null", O_WRONLY);
        close(p[0]);
        close(p[1]);
    });
    ASSERT_GT(pid, 0);
    close(p[1]);
    char first[15] = {};
    ASSERT_EQ(read(p[0], first, 15), 15);
    EXPECT_EQ(std::string(first, 15), "HARLUNE ver1.0\n");
    close(p[0]);
    EXPECT_EQ(wait_for(pid), 0);
    const WavFile w = parse_wav(read_file(wav));
    ASSERT_TRUE(w.valid);
    EXPECT_TRUE(w.data == normal.wav.data);
}

// ---------------------------------------------------------------- closed standard descriptors

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
};
inline void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// The recording is the same as with all three open, and nothing of the
// console gets into it or into the input.
TEST_P(ClosedDescriptors, RecordingAsWithThemOpen) {
    const ClosedCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.mp2"), read_file(kSample));
    const Recording open_run = record(kSample);
    ASSERT_TRUE(open_run.wav.valid);
    const std::string wav = dir.file("out.wav");
    const std::vector<int> closed = c.closed;
    const pid_t pid = spawn({kPlayer, dir.file("in.mp2"), "-XW" + wav}, [&] {
        redirect(0, "/dev/null", O_RDONLY);
        redirect(1, "/dev/null", O_WRONLY);
        redirect(2, "/dev/null", O_WRONLY);
        for (int fd : closed) close(fd);
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_for(pid), 0);
    const WavFile w = parse_wav(read_file(wav));
    ASSERT_TRUE(w.valid) << "header sizes match the file";
    EXPECT_TRUE(w.data == open_run.wav.data);
    EXPECT_TRUE(read_file(dir.file("in.mp2")) == read_file(kSample));
}

INSTANTIATE_TEST_SUITE_P(Robust, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"stdin", {0}}, ClosedCase{"stdout", {1}},
                                           ClosedCase{"stderr", {2}},
                                           // The input and the recording could take two of them.
                                           ClosedCase{"stdout_and_stderr", {1, 2}},
                                           ClosedCase{"stdin_and_stderr", {0, 2}},
                                           ClosedCase{"all_three", {0, 1, 2}}),
                         PrintedName());

// ---------------------------------------------------------------- -XW-

// What a WAV reader makes of the stream on standard output: the samples,
// as 16-bit little-endian stereo.
TEST(StreamToStdout, PipeReadByAWavReaderHoldsTheRecording) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (apt-get install ffmpeg)";
    TempDir dir;
    const Recording to_file = record(kSample);
    ASSERT_TRUE(to_file.wav.valid);
    const std::string cmd = "'" + kPlayer + "' '" + kSample + "' -XW- 2>'" + dir.file("err") + "' </dev/null | '" +
                            ffmpeg + "' -v error -f wav -i pipe:0 -f s16le -acodec pcm_s16le -ac 2 '" +
                            dir.file("out.raw") + "'";
    const ProcessResult r = run_process({"/bin/sh", "-c", cmd});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(to_samples(read_file(dir.file("out.raw"))) == to_file.wav.data);
    // The console text went to standard error, as it would have gone to
    // standard output (a file: no progress line).
    EXPECT_EQ(read_file(dir.file("err")), to_file.run.out);
}

// The header of a streamed file: the largest sizes, then the samples. A
// path that is standard output (/dev/stdout, its descriptor in /proc) is
// written as -XW- is, the console text on standard error.
class StreamedPaths : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamedPaths, HeaderCarriesTheLargestSizes) {
    TempDir dir;
    const std::string cmd = "'" + kPlayer + "' '" + kSample + "' -XW" + GetParam() + " 2>'" + dir.file("err") +
                            "' </dev/null | cat >'" + dir.file("out.wav") + "'";
    ASSERT_EQ(run_process({"/bin/sh", "-c", cmd}).exit_code, 0);
    const std::string s = read_file(dir.file("out.wav"));
    const std::string expected = recorded_file(kSample);
    ASSERT_EQ(s.size(), expected.size());
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(s.substr(4, 4), std::string(4, '\xff'));
    EXPECT_EQ(s.substr(8, 32), expected.substr(8, 32));
    EXPECT_EQ(s.substr(40, 4), std::string(4, '\xff'));
    EXPECT_TRUE(s.substr(44) == expected.substr(44));
    EXPECT_EQ(read_file(dir.file("err")).rfind("HARLUNE ver1.0\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Robust, StreamedPaths, ::testing::Values("-", "/dev/stdout", "/proc/self/fd/1"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "-" ? std::string("Dash") : case_name(p.param);
                         });

// A FIFO (or a pipe by any other name) cannot seek: it gets the streaming
// header, and a WAV reader at its other end gets the recording.
TEST(StreamToFifo, ReadByAWavReaderHoldsTheRecording) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (apt-get install ffmpeg)";
    TempDir dir;
    const Recording to_file = record(kSample);
    ASSERT_TRUE(to_file.wav.valid);
    const std::string fifo = dir.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t reader = spawn({ffmpeg, "-v", "error", "-f", "wav", "-i", fifo, "-f", "s16le", "-acodec", "pcm_s16le",
                                "-ac", "2", dir.file("out.raw")},
                               [] { redirect(0, "/dev/null", O_RDONLY); });
    ASSERT_GT(reader, 0);
    const ProcessResult r = run_process({kPlayer, kSample, "-XW" + fifo});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, to_file.run.out);
    EXPECT_EQ(wait_for(reader), 0);
    EXPECT_TRUE(to_samples(read_file(dir.file("out.raw"))) == to_file.wav.data);
}

// A WAV file is never written to a terminal: -XW- (or a path that is the
// terminal on standard output) with a terminal there ends before anything is
// decoded, with status 1 and one line.
TEST(StreamToStdout, RefusesATerminal) {
    for (const std::string path : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(path);
        TempDir dir;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string err = dir.file("err");
        const pid_t pid = spawn({kPlayer, kSample, "-XW" + path}, [&] {
            redirect(0, "/dev/null", O_RDONLY);
            dup2(slave, 1);
            redirect(2, err, O_WRONLY | O_CREAT | O_TRUNC);
            close(master);
            close(slave);
        });
        ASSERT_GT(pid, 0);
        close(slave);
        const int status = wait_for(pid);
        std::string screen;
        char buf[4096];
        for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<size_t>(n));
        }
        close(master);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_file(err), "harlune: standard output is a terminal: give -XW<file>\n");
        EXPECT_EQ(screen, "HARLUNE ver1.0\r\n");
    }
}

// A regular file on standard output gets its sizes at the end, like a path.
TEST(StreamToStdout, RegularFileGetsItsSizesFixed) {
    TempDir dir;
    const Recording to_file = record(kSample);
    const std::string cmd = "'" + kPlayer + "' '" + kSample + "' -XW- >'" + dir.file("out.wav") + "' 2>'" +
                            dir.file("err") + "' </dev/null";
    ASSERT_EQ(run_process({"/bin/sh", "-c", cmd}).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("out.wav")) == recorded_file(kSample));
    EXPECT_EQ(read_file(dir.file("err")), to_file.run.out);
}

}  // namespace
