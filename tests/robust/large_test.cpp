// Large inputs: a sparse file of more than 4 GiB with frames around the 2 GiB
// and 4 GiB marks, and a stream of more than 2097152 frames (the reach of the
// seek index), played with keys from a key file (-XK).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "../player/player_run.h"
#include "robust_support.h"

extern char** environ;

namespace {

using robust::total_frames;

// Runs a program with standard input from a file and standard output into a
// file, standard error into a file or (with `err_on_terminal`) onto a
// pseudo-terminal, where the progress line is drawn; returns its status and
// its peak resident memory in KB.
struct SpawnResult {
    int status = -1;
    long max_rss_kb = 0;
    std::string out, err;
};
SpawnResult run_with_rusage(const std::vector<std::string>& argv, const std::string& stdin_path, const TempDir& dir,
                            bool err_on_terminal = false) {
    int master = -1, slave = -1;
    if (err_on_terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_on_terminal) {
        posix_spawn_file_actions_adddup2(&fa, slave, 2);
        posix_spawn_file_actions_addclose(&fa, master);
        posix_spawn_file_actions_addclose(&fa, slave);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, dir.file("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnResult r;
    pid_t pid = -1;
    // A session of its own: no controlling terminal, so no keys from it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const int spawned = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The terminal is read while the program runs, to its end (EIO once the
    // program's side is closed).
    std::thread reader;
    if (err_on_terminal) {
        close(slave);
        reader = std::thread([&r, master] {
            char buf[65536];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
        });
    }
    int status = 0;
    rusage use{};
    const bool waited = spawned == 0 && wait4(pid, &status, 0, &use) == pid;
    if (err_on_terminal) {
        reader.join();
        close(master);
    }
    if (!waited) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kb = use.ru_maxrss;
    r.out = read_file(dir.file("run.out"));
    if (!err_on_terminal) r.err = read_file(dir.file("run.err"));
    return r;
}

// ----------------------------------------------------------- over 4 GiB

constexpr int64_t kTwoGiB = int64_t{1} << 31;
constexpr int64_t kFourGiB = int64_t{1} << 32;

struct Region {
    int64_t at;
    int first, count;
};
// Frames 0..15 at the start, 16..31 astride 2 GiB, 32..281 astride 4 GiB, so
// that frame 64 (the one a rewind at frame 280 goes back to) lies beyond 4 GiB.
const Region kRegions[] = {{0, 0, 16}, {kTwoGiB - 8 * 96 - 50, 16, 16}, {kFourGiB - 20 * 96 - 30, 32, 250}};
constexpr int kLargeFrames = 282;

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("large.mp2");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (const Region& r : kRegions) {
            const std::string s = robust::tone_stream(r.count, r.first);
            ASSERT_EQ(pwrite(fd, s.data(), s.size(), r.at), static_cast<ssize_t>(s.size()));
        }
        struct stat st {};
        fstat(fd, &st);
        ::close(fd);
        if (st.st_blocks * 512 > 64 * 1024 * 1024) GTEST_SKIP() << "no sparse files here";
        ASSERT_GT(st.st_size, kFourGiB);
    }
    TempDir dir;
    std::string path;
};

// Every frame is found and decoded where it lies, also across both marks.
// The gigabytes of zeros between the regions are searched through without
// being held: the peak memory is that of the compact stream's decoding.
TEST_F(LargeFile, DecodesEveryFrameAcrossTheTwoAndFourGiBMarks) {
    write_file(dir.file("compact.mp2"), robust::tone_stream(kLargeFrames));
    write_file(dir.file("empty"), "");
    const SpawnResult d = run_with_rusage({kDecodeSpeed, "-o", dir.file("large.pcm"), path}, dir.file("empty"), dir);
    EXPECT_EQ(robust::decode_speed_frames(d.out), kLargeFrames) << d.out << d.err;
    EXPECT_EQ(to_samples(read_file(dir.file("large.pcm"))), decoded(dir.file("compact.mp2")));
    const SpawnResult compact =
        run_with_rusage({kDecodeSpeed, "-o", dir.file("compact.pcm"), dir.file("compact.mp2")}, dir.file("empty"), dir);
    ASSERT_EQ(compact.status, 0) << compact.out << compact.err;
    EXPECT_LE(d.max_rss_kb, compact.max_rss_kb + 4096)
        << "peak resident memory " << d.max_rss_kb << " KB against " << compact.max_rss_kb << " KB";
}

// The player counts every frame, and a rewind at frame 280 (208 frames back
// at 48 kHz) returns to the index entry of frame 64, beyond 4 GiB: the count
// resumes there and ends at the same total. With 32-bit positions the reader
// would land near the start of the file and count its frames again.
TEST_F(LargeFile, PlaysCountsAndRewindsBeyondFourGiB) {
    std::string keys(279, 'x');
    keys += 'B';
    keys += std::string(100, 'x');
    write_file(dir.file("keys"), keys);
    ProcessOptions o = on_terminal();
    o.timeout_seconds = 240;
    const ProcessResult r =
        run_process({kPlayer, path, "-XW" + dir.file("out.wav"), "-XK" + dir.file("keys")}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(total_frames(r.out), kLargeFrames) << r.out;
    // The length, found before play by searching the whole file.
    EXPECT_NE(r.out.find("  length     : 0:06 (282 frames)\n"), std::string::npos) << r.out;
    // The progress line after the rewind: frame 64, floor(64 x 0.024) = 1 s,
    // of floor(282 x 0.024) = 6.
    EXPECT_NE(r.err.find(progress_line(64, 1, 5)), std::string::npos) << r.err;
    EXPECT_TRUE(parse_wav(read_file(dir.file("out.wav"))).valid);
}

// ------------------------------------------------- beyond the seek index

// The smallest frame the loop takes: a free-format Layer II header (48 kHz,
// single channel, so allocation table c of 26 bits) and four zero bytes,
// which read as all-zero allocations. The next search starts right after.
std::string tiny_frames(int count) {
    std::string s;
    s.reserve(static_cast<size_t>(count) * 8);
    for (int i = 0; i < count; ++i) s.append("\xFF\xFD\x04\xC0\x00\x00\x00\x00", 8);
    return s;
}

// 2097552 frames, skipped with -S until a rewind at pass 2097400, whose target
// 2097193 lies beyond the last index entry: the reader goes to frame
// 2097136's entry, as the progress line shows, and decodes forward without
// output up to the target, which plays. The peak memory is that of a short
// run of the same kind: nothing grows with the number of frames.
TEST(LongStream, RewindBeyondTheIndexWithConstantMemory) {
    TempDir dir;
    constexpr int kLong = 2097552;
    write_file(dir.file("long.mp2"), tiny_frames(kLong));
    write_file(dir.file("short.mp2"), tiny_frames(1000));
    std::string keys(2097400, 'x');
    keys += 'B';
    write_file(dir.file("long.keys"), keys);
    write_file(dir.file("short.keys"), std::string(900, 'x') + "B");

    const SpawnResult shortrun = run_with_rusage({kPlayer, dir.file("short.mp2"), "-S3000000", "-XW" + dir.file("s.wav"),
                                                  "-XK" + dir.file("short.keys")},
                                                 "/dev/null", dir, true);
    ASSERT_EQ(shortrun.status, 0) << shortrun.out << shortrun.err;
    EXPECT_EQ(total_frames(shortrun.out), 1000);

    const SpawnResult longrun = run_with_rusage({kPlayer, dir.file("long.mp2"), "-S3000000", "-XW" + dir.file("l.wav"),
                                                 "-XK" + dir.file("long.keys")},
                                                "/dev/null", dir, true);
    ASSERT_EQ(longrun.status, 0) << longrun.out;
    EXPECT_EQ(total_frames(longrun.out), kLong) << longrun.out;
    EXPECT_NE(longrun.err.find("\rFrame:2097136 / 50331sec"), std::string::npos);
    // Frames 2097193 to 2097551 were played: 359 frames of 1152 samples.
    const WavFile w = parse_wav(read_file(dir.file("l.wav")));
    ASSERT_TRUE(w.valid);
    EXPECT_GE(w.data.size(), 2u * 359 * 1152);
    EXPECT_LE(longrun.max_rss_kb, shortrun.max_rss_kb + 2048)
        << "peak resident memory " << longrun.max_rss_kb << " KB against " << shortrun.max_rss_kb << " KB";
}

}  // namespace
