// The WAV format's 4 GiB size limit: a recording that reaches it stops with a
// clear message and keeps a valid file of exactly the limit, instead of
// header sizes that wrap. The limit is made small here so the tests are cheap.
// A stream, whose header says its length is unknown, has no limit: the
// player's streamed WAV goes on past 4 GiB (counted, not stored).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "host/wav_writer.h"
#include "pcm_compare.h"
#include "../player/player_run.h"
#include "app/pc98_output.h"
#include "robust_support.h"

using namespace harlune;

namespace {

class WavLimit : public ::testing::Test {
protected:
    void TearDown() override { WavWriter::set_data_limit(0); }
    TempDir dir;
};

std::vector<int16_t> frames_of(size_t n, int from) {
    std::vector<int16_t> lr(2 * n);
    for (size_t i = 0; i < lr.size(); ++i) lr[i] = static_cast<int16_t>(from + static_cast<int>(i));
    return lr;
}

TEST_F(WavLimit, HeaderOfTheLargestDataDoesNotWrap) {
    uint8_t h[44];
    for (uint64_t bytes : {WavWriter::kMaxDataBytes, WavWriter::kMaxDataBytes + 4, uint64_t{1} << 33}) {
        WavWriter::make_header(h, 44100, bytes);
        const std::string s(reinterpret_cast<const char*>(h), 44);
        EXPECT_EQ(le32(s, 40), WavWriter::kMaxDataBytes);
        EXPECT_EQ(le32(s, 4), WavWriter::kMaxDataBytes + 36);
    }
    EXPECT_EQ(WavWriter::kMaxDataBytes % 4, 0u);
    EXPECT_LE(WavWriter::kMaxDataBytes + 36, 0xFFFFFFFFull);
}

// Writes that cross the limit keep the frames that fit, then fail with the
// message; later writes add nothing; the file is valid at exactly the limit.
TEST_F(WavLimit, WriterStopsAtTheLimitWithAValidFile) {
    constexpr uint64_t kLimit = 100000;  // 25000 frames
    WavWriter::set_data_limit(kLimit);
    const std::string path = dir.file("w.wav");
    WavWriter w;
    ASSERT_TRUE(w.create(path));
    ASSERT_TRUE(w.start(44100));
    const std::vector<int16_t> a = frames_of(24000, 0);
    ASSERT_TRUE(w.write(a.data(), 24000));
    const std::vector<int16_t> b = frames_of(5000, 100);
    EXPECT_FALSE(w.write(b.data(), 5000));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error(), "WAV file " + path + " reached the 4 GiB limit of the format; recording stopped");
    EXPECT_FALSE(w.write(b.data(), 1));
    EXPECT_FALSE(w.close());

    const WavFile f = parse_wav(read_file(path));
    ASSERT_TRUE(f.valid) << "sizes match the file";
    EXPECT_EQ(f.data_size, kLimit);
    ASSERT_EQ(f.data.size(), kLimit / 2);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), f.data.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 2 * 1000, f.data.begin() + static_cast<long>(a.size())));
}

// Through the device: the player's recording ends with the fatal exit and the
// message, and the board is stopped first.
TEST_F(WavLimit, RecordingThroughTheBoardEndsWithTheMessage) {
    constexpr uint64_t kLimit = 16384 * 5;
    WavWriter::set_data_limit(kLimit);
    auto output = std::make_unique<harlune::Pc98Output>();
    const std::string path = dir.file("board.wav");
    output->init({"W" + path});
    output->open(44100, 2);
    output->volume(100);
    const std::vector<int16_t> lr = frames_of(4096, 7);
    std::vector<int16_t> l(4096), r(4096);
    for (size_t i = 0; i < 4096; ++i) {
        l[i] = lr[2 * i];
        r[i] = lr[2 * i + 1];
    }
    std::string message;
    try {
        for (int i = 0; i < 100; ++i) output->write(4096, l.data(), r.data());
    } catch (const harlune::FatalError& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "WAV file " + path + " reached the 4 GiB limit of the format; recording stopped");
    EXPECT_FALSE(output->machine().board().fifo_ctrl & 0x80) << "play is off";
    EXPECT_EQ(output->machine().callbacks_outstanding(), 0);
    output.reset();  // closes the recording
    const WavFile f = parse_wav(read_file(path));
    ASSERT_TRUE(f.valid);
    EXPECT_EQ(f.data_size, kLimit);
}

// A writer to something that is not a regular file (here /dev/null) is a
// stream: the small limit does not stop it.
TEST_F(WavLimit, StreamHasNoLimit) {
    WavWriter::set_data_limit(100000);
    WavWriter w;
    ASSERT_TRUE(w.create("/dev/null"));
    EXPECT_TRUE(w.streaming());
    ASSERT_TRUE(w.start(44100));
    const std::vector<int16_t> a = frames_of(24000, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(a.data(), 24000)) << w.error();
    EXPECT_TRUE(w.close()) << w.error();
    EXPECT_EQ(w.data_bytes(), 3u * 24000 * 4);
}

// The player's output on standard output, read through a pipe: its size,
// and its last 64 KB.
struct Streamed {
    int status = -1;
    uint64_t bytes = 0;
    std::string tail;
};

// The player records standard input (`rounds` times the frames given) to
// standard output (-XW-).
Streamed stream_through(const std::string& frames, size_t rounds) {
    int in[2], out[2];
    Streamed s;
    if (pipe(in) != 0 || pipe(out) != 0) return s;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
        execl(kPlayer.c_str(), kPlayer.c_str(), "-", "-XW-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        for (size_t i = 0; i < rounds; ++i)
            if (write(in[1], frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) break;
        close(in[1]);
    });
    std::vector<char> buf(1 << 20);
    constexpr size_t kTail = 65536;
    for (;;) {
        const ssize_t n = read(out[0], buf.data(), buf.size());
        if (n <= 0) break;
        s.bytes += static_cast<uint64_t>(n);
        s.tail.append(buf.data(), static_cast<size_t>(n));
        if (s.tail.size() > 2 * kTail) s.tail.erase(0, s.tail.size() - kTail);
    }
    if (s.tail.size() > kTail) s.tail.erase(0, s.tail.size() - kTail);
    close(out[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return s;
}

// 940000 frames of 1152 samples: 4.33 GB of WAV data, past the 4 GiB that
// a header could describe. The stream goes on to its end; its size is that
// of a short stream of the same frames (160, so that the frames and the
// board's blocks end alike) and 4608 bytes for every frame more, and it
// ends as that one does.
TEST_F(WavLimit, StreamedRecordingGoesOnPastFourGiB) {
    const std::string frames = robust::tone_stream(160);
    const Streamed short_run = stream_through(frames, 1);
    ASSERT_EQ(short_run.status, 0);
    constexpr size_t kRounds = 940000 / 160;
    const Streamed long_run = stream_through(frames, kRounds);
    EXPECT_EQ(long_run.status, 0);
    EXPECT_GT(long_run.bytes, uint64_t{1} << 32);
    EXPECT_EQ(long_run.bytes, short_run.bytes + uint64_t{4608} * 160 * (kRounds - 1));
    EXPECT_TRUE(long_run.tail == short_run.tail) << "the last 64 KB";
}

}  // namespace
