// Input that cannot seek: standard input ("-"), a FIFO by name. Every byte
// is read once, so the recordings equal those of the same bytes in a file;
// the B key goes back within the last 16 MiB read and is ignored farther
// back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "param_names.h"
#include "../player/player_run.h"
#include "robust_support.h"

namespace {

// Plays `path` (a FIFO) while a thread writes `bytes` into it. When the
// player never opens the FIFO, the writer is released by a reader of our own.
Recording record_from_fifo(const std::string& fifo, const std::string& bytes, const std::vector<std::string>& extra,
                           const ProcessOptions& options = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&fifo, &bytes] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t n = bytes.size() - done < 4096 ? bytes.size() - done : 4096;  // short reads
            const ssize_t w = ::write(fd, bytes.data() + done, n);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    });
    Recording r = record(fifo, extra, options);
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) ::close(release);
    return r;
}

std::string fixture_bytes(const char* name) { return read_file(kFixtures + "/" + name); }

// ID3v2 tag of 3000 bytes holding sync patterns, which a stream reads once.
std::string tagged(const std::string& stream) {
    std::string t = std::string("ID3\x03\x00\x00", 6) + std::string("\x00\x00\x17\x2E", 4);  // 2990 bytes of body
    for (int i = 0; i < 2990; ++i) t += "\xFF\xFB\x90\x64"[i % 4];
    return t + stream;
}

struct SourceCase {
    const char* name;
    std::string bytes;
};
inline void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class Streams : public ::testing::TestWithParam<SourceCase> {};

TEST_P(Streams, StdinAndFifoRecordWhatTheFileRecords) {
    const SourceCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.mp2"), c.bytes);
    // Full and half rate, and start positions, which a stream reaches by
    // reading forward.
    const std::vector<std::vector<std::string>> switches = {{}, {"-H"}, {"-S10"}, {"-SS0.5"}};
    for (const std::vector<std::string>& extra : switches) {
        const Recording file = record(dir.file("in.mp2"), extra);
        ASSERT_EQ(file.run.exit_code, 0) << file.run.out;
        ASSERT_TRUE(file.wav.valid);
        ASSERT_GT(file.wav.data.size(), kLeadFrames * 2);

        ProcessOptions o;
        o.stdin_data = c.bytes;
        const Recording in = record("-", extra, o);
        EXPECT_EQ(in.run.exit_code, 0) << in.run.out << in.run.err;
        EXPECT_NE(in.run.out.find("  input file : -\n"), std::string::npos) << in.run.out;
        EXPECT_EQ(in.wav.data, file.wav.data) << "standard input";

        const std::string fifo = dir.file("fifo");
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const Recording named = record_from_fifo(fifo, c.bytes, extra);
        EXPECT_EQ(named.run.exit_code, 0) << named.run.out << named.run.err;
        EXPECT_EQ(named.wav.data, file.wav.data) << "FIFO";
        // The same report (apart from the input's name), but for the length,
        // which only a regular file shows before it plays.
        std::string file_report = file.run.out.substr(file.run.out.find("  output"));
        const size_t length = file_report.find("  length     : ");
        ASSERT_NE(length, std::string::npos) << file_report;
        file_report.erase(length, file_report.find('\n', length) + 1 - length);
        EXPECT_EQ(named.run.out.substr(named.run.out.find("  output")), file_report);
        EXPECT_EQ(in.run.out.substr(in.run.out.find("  output")), file_report);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Robust, Streams,
    ::testing::Values(SourceCase{"layer2", fixture_bytes("l2_44k_joint_128_crc.mp2")},
                      SourceCase{"layer1", fixture_bytes("l1_48k_joint_384_crc.mp1")},
                      SourceCase{"low_rate", fixture_bytes("l2_24k_joint_96_crc.mp2")},
                      SourceCase{"id3v2_tag", tagged(fixture_bytes("sample.mp2"))}),
    PrintedName());

// ------------------------------------------------------------------ B key

// One key per pass of the frame loop from a key file (-XK; 'x' is no key).
std::vector<std::string> keys_at(size_t pass, char key, const TempDir& dir) {
    write_file(dir.file("keys"), std::string(pass, 'x') + key);
    return {"-XK" + dir.file("keys")};
}

// The tone stream (96-byte frames at 48 kHz: 208 frames in five seconds),
// with `junk` zero bytes after frame `at`.
std::string tone_with_gap(int frames, int at, size_t junk) {
    return robust::tone_stream(at) + std::string(junk, '\0') + robust::tone_stream(frames - at, at);
}

// B at frame 300 goes back to frame 92 (decoding from 80): 7680 bytes back,
// well within what a stream keeps. A FIFO does what the file does.
TEST(StreamKeys, RewindWithinTheKeptBytes) {
    TempDir dir;
    const std::string bytes = robust::tone_stream(400);
    write_file(dir.file("in.mp2"), bytes);
    const Recording file = record(dir.file("in.mp2"), keys_at(300, 'B', dir));
    const Recording plain = record(dir.file("in.mp2"));
    ASSERT_EQ(file.run.exit_code, 0) << file.run.out;
    ASSERT_NE(file.wav.data, plain.wav.data) << "the key must change the recording";
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const Recording fifo = record_from_fifo(dir.file("fifo"), bytes, keys_at(300, 'B', dir));
    EXPECT_EQ(fifo.run.exit_code, 0) << fifo.run.out;
    EXPECT_EQ(fifo.wav.data, file.wav.data);
    EXPECT_EQ(fifo.run.err, file.run.err);  // the progress line goes back alike
}

// With 17 MiB of junk between, the frames five seconds back lie farther back
// than a stream keeps: B is ignored (the counters and the sound go on), while
// the file goes back. With 4, 8 and 15 MiB they lie within: the FIFO goes
// back as the file does.
TEST(StreamKeys, RewindAcrossJunkWithinAndBeyondTheKeptBytes) {
    for (const size_t mib : {4, 8, 15, 17}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of junk");
        const bool within = mib < 16;
        TempDir dir;
        const std::string bytes = tone_with_gap(600, 300, mib << 20);
        write_file(dir.file("in.mp2"), bytes);
        const Recording plain = record(dir.file("in.mp2"));
        const Recording file = record(dir.file("in.mp2"), keys_at(450, 'B', dir));
        ASSERT_EQ(plain.run.exit_code, 0) << plain.run.out;
        ASSERT_NE(file.wav.data, plain.wav.data) << "the file goes back";
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
        const Recording fifo = record_from_fifo(dir.file("fifo"), bytes, keys_at(450, 'B', dir));
        EXPECT_EQ(fifo.run.exit_code, 0) << fifo.run.out;
        const Recording& want = within ? file : plain;
        EXPECT_EQ(fifo.wav.data, want.wav.data);
        EXPECT_EQ(fifo.run.err, want.run.err);
        EXPECT_EQ(robust::total_frames(fifo.run.out), robust::total_frames(want.run.out));
        if (!within) {
            EXPECT_EQ(robust::total_frames(fifo.run.out), 600);
        }
    }
}

// A stop key (or N) is read while the search passes over junk that holds no
// frame: the file ends long before the junk does.
class KeyDuringSearch : public ::testing::TestWithParam<std::string> {};

TEST_P(KeyDuringSearch, EndsALongSearch) {
    TempDir dir;
    const std::string fifo = dir.file("junk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(dir.file("keys"), GetParam());
    std::signal(SIGPIPE, SIG_IGN);
    constexpr size_t kJunk = size_t{1} << 30;
    size_t written = 0;
    std::thread writer([&fifo, &written] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string zeros(65536, '\0');
        while (written < kJunk) {
            const ssize_t w = ::write(fd, zeros.data(), zeros.size());
            if (w <= 0) break;
            written += static_cast<size_t>(w);
        }
        ::close(fd);
    });
    const Recording r = record(fifo, {"-XK" + dir.file("keys")});
    // A writer still waiting for a reader (the player never opened the FIFO)
    // is let go: it finds the FIFO closed.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (release >= 0) ::close(release);
    writer.join();
    EXPECT_LT(written, kJunk) << "the search read all the junk";
    EXPECT_EQ(robust::total_frames(r.run.out), 0) << r.run.out;
    EXPECT_FALSE(r.wav.valid) << "no frame, no recording";
}

INSTANTIATE_TEST_SUITE_P(RobustPipe, KeyDuringSearch, ::testing::Values("\x1b", "N"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "N" ? std::string("N") : std::string("Esc");
                         });

}  // namespace
