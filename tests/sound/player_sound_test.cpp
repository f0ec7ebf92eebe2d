// The player binary playing through real sound systems: what the private
// PulseAudio server's sink or ALSA's file plugin receives is the decoded PCM
// bit for bit; a missing output, a server that goes away and the stop key
// end the program as they should.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sound_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kPlayer = std::string(HARLUNE_BINARY_DIR) + "/harlune";
const std::string kDecoder = std::string(HARLUNE_BINARY_DIR) + "/decode-speed";
const std::string kFixtures = HARLUNE_FIXTURES;

std::string slurp_text(const std::string& path) {
    std::vector<char> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// The decoded PCM of a stream, as the player hands it to the device.
std::vector<int16_t> decoded(const TempDir& dir, const std::string& stream, bool half = false) {
    std::string out = dir.file("decoded.raw");
    std::vector<std::string> argv = {kDecoder, "-o", out, stream};
    if (half) argv.insert(argv.begin() + 1, "-H");
    EXPECT_EQ(run_process(argv), 0) << kDecoder;
    return read_samples(out);
}

struct Played {
    int status;
    std::string out;
};

Played play(const TempDir& dir, const std::string& stream, bool half = false, bool native = false) {
    std::vector<std::string> argv = {kPlayer, stream};
    if (half) argv.push_back("-H");
    if (native) argv.push_back("-XN");
    int status = run_process(argv, dir.file("player.out"), dir.file("player.err"));
    return {status, slurp_text(dir.file("player.out"))};
}

struct StreamCase {
    const char* name;
    const char* file;
    int rate;   // the board's playing rate for that stream
    bool half;  // -H: half-rate decoding
    bool native = false;  // -XN: the board's DAC at the stream's own rate
};

const StreamCase kStreams[] = {
    {"Layer2At44100", "l2_44k_joint_128_crc.mp2", 44100, false},
    {"Layer2At32000PlaysAt33080", "l2_32k_joint_96.mp2", 33080, false},
    {"Layer1At44100", "l1_44k_stereo_384_crc.mp1", 44100, false},
    {"HalfRateMonoPlaysAt22050", "l2_48k_mono_64.mp2", 22050, true},
    {"HalfRateAt32000PlaysAt16540", "l2_32k_joint_96.mp2", 16540, true},
    {"NativeAt48000", "l2_48k_mono_64.mp2", 48000, false, true},
    {"NativeAt32000", "l2_32k_joint_96.mp2", 32000, false, true},
    {"NativeHalfRateAt24000", "l2_48k_mono_64.mp2", 24000, true, true},
    {"NativeMpeg2At24000", "l2_24k_joint_96_crc.mp2", 24000, false, true},
};

std::string case_name(const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; }

class PlayerPulse : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PlayerPulse, SinkReceivesTheDecodedPcm) {
    const StreamCase& c = GetParam();
    PrivatePulse server(c.rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    std::string stream = kFixtures + "/" + c.file;
    std::vector<int16_t> pcm = decoded(dir, stream, c.half);
    ASSERT_FALSE(pcm.empty());
    MonitorRecorder rec(c.rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    Played p = play(dir, stream, c.half, c.native);
    std::this_thread::sleep_for(200ms);
    std::vector<int16_t> recorded = rec.stop();
    ASSERT_EQ(p.status, 0) << p.out;
    EXPECT_NE(p.out.find("finished."), std::string::npos) << p.out;
    EXPECT_EQ(compare_aligned(recorded, pcm), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerPulse, ::testing::ValuesIn(kStreams), case_name);

// No PulseAudio server where the player looks: ALSA's default device. That
// device is a file plugin that copies what it plays into a file, over ALSA's
// PulseAudio plugin aimed at the private server, which plays it at the real
// pace (ALSA's null device would take the frames faster than real time).
class PlayerAlsa : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PlayerAlsa, FileReceivesTheDecodedPcm) {
    const StreamCase& c = GetParam();
    ASSERT_TRUE(alsa_pulse_plugin_installed())
        << "ALSA's PulseAudio plugin is missing (apt-get install libasound2-plugins)";
    PrivatePulse server(c.rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    ScopedEnv pulse("PULSE_SERVER", "unix:" + dir.file("no-server"));
    ScopedEnv home("HOME", dir.path());
    std::string path = dir.file("alsa.raw");
    write_asoundrc(dir.path(), "type file\nslave.pcm { type pulse server \"" + server.server() +
                                   "\" }\nfile \"" + path + "\"\nformat raw");
    std::string stream = kFixtures + "/" + c.file;
    std::vector<int16_t> pcm = decoded(dir, stream, c.half);
    Played p = play(dir, stream, c.half, c.native);
    ASSERT_EQ(p.status, 0) << p.out;
    std::vector<int16_t> written = read_samples(path);
    EXPECT_EQ(compare_aligned(written, pcm), "");
    // Nothing after the stream's own sound but silence.
    EXPECT_EQ(end_of_sound_frame(written) - first_sound_frame(written),
              end_of_sound_frame(pcm) - first_sound_frame(pcm));
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerAlsa, ::testing::ValuesIn(kStreams), case_name);

TEST(PlayerNoOutput, EndsWithStatus1AndAMessageNamingTheReasons) {
    TempDir dir;
    ScopedEnv pulse("PULSE_SERVER", "unix:" + dir.file("no-server"));
    ScopedEnv home("HOME", dir.path());
    write_asoundrc(dir.path(), "type hw\ncard 99");
    auto t0 = std::chrono::steady_clock::now();
    Played p = play(dir, kFixtures + "/sample.mp2");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(p.status, 1) << p.out;
    EXPECT_NE(p.out.find("No sound output (PulseAudio: "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("ALSA default device: "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("-XW<file>"), std::string::npos) << p.out;
    // It ends at the first frame: no progress past it, no totals.
    EXPECT_EQ(p.out.find("finished."), std::string::npos) << p.out;
    EXPECT_LT(took, 10s) << "a missing output must not make the player wait";
}

// Started with standard input closed, the player must not take its input
// file for the keyboard (which would rewind on every B in the audio and
// never end): /dev/null takes descriptor 0 first, and the run ends as usual.
TEST(PlayerClosedStdin, RealTimeRunEndsNormally) {
    PrivatePulse server(44100);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    // Twelve seconds of audio.
    const std::string sample = slurp_text(kFixtures + "/sample.mp2");
    {
        std::ofstream out(dir.file("long.mp2"), std::ios::binary);
        for (int i = 0; i < 4; ++i) out << sample;
    }
    const pid_t pid = spawn_process({"/bin/sh", "-c", "exec 0<&-; exec \"$0\" \"$1\"", kPlayer, dir.file("long.mp2")},
                                    dir.file("player.out"), dir.file("player.err"));
    ASSERT_GT(pid, 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        wait_process(pid);
    }
    const std::string out = slurp_text(dir.file("player.out"));
    ASSERT_NE(status, -1) << "a 12-second stream had not ended after 60 s: " << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("  total frame:    460      \n"), std::string::npos) << out;
    EXPECT_NE(out.find("finished."), std::string::npos) << out;
}

TEST(PlayerServerLoss, EndsWithStatus1AndAMessage) {
    PrivatePulse server(44100);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    int keys = -1;
    pid_t pid = spawn_with_pipe({kPlayer, kFixtures + "/sample.mp2", "-XK-"}, dir.file("player.out"),
                                dir.file("player.err"), &keys);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(700ms);
    server.kill_now();
    int status = wait_process(pid);
    close(keys);
    std::string out = slurp_text(dir.file("player.out"));
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Sound output failed (PulseAudio: "), std::string::npos) << out;
    EXPECT_EQ(out.find("finished."), std::string::npos) << out;
}

TEST(PlayerStopKey, EscSilencesTheOutputAtOnce) {
    const int rate = 44100;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    MonitorRecorder rec(rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    std::string stream = kFixtures + "/sample.mp2";
    std::vector<int16_t> pcm = decoded(dir, stream);

    int keys = -1;
    pid_t pid = spawn_with_pipe({kPlayer, stream, "-XK-"}, dir.file("player.out"), dir.file("player.err"),
                                &keys);
    ASSERT_GT(pid, 0);
    // Wait until the sound has been playing for a while, then press ESC.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t sound_start = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        std::vector<int16_t> so_far = read_samples(dir.file("rec.raw"));
        sound_start = first_sound_frame(so_far);
        if (sound_start != std::string::npos && so_far.size() / 2 > sound_start + rate) break;
    }
    ASSERT_NE(sound_start, std::string::npos) << "no sound came";
    signal(SIGPIPE, SIG_IGN);
    size_t recorded_at_key = rec.frames_so_far();
    ASSERT_EQ(write(keys, "\033", 1), 1);
    int status = wait_process(pid);
    close(keys);
    std::this_thread::sleep_for(300ms);
    std::vector<int16_t> recorded = rec.stop();
    std::string out = slurp_text(dir.file("player.out"));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("finished."), std::string::npos) << out;

    size_t end = end_of_sound_frame(recorded);
    // Stopped early: less than the whole stream sounded, and what did is
    // the start of the stream.
    size_t played = end - sound_start;
    EXPECT_LT(played + static_cast<size_t>(rate) / 2, pcm.size() / 2 - first_sound_frame(pcm));
    std::vector<int16_t> heard(recorded.begin() + static_cast<std::ptrdiff_t>(sound_start * 2),
                               recorded.begin() + static_cast<std::ptrdiff_t>(end * 2));
    std::vector<int16_t> prefix(pcm.begin() + static_cast<std::ptrdiff_t>(first_sound_frame(pcm) * 2),
                                pcm.begin() + static_cast<std::ptrdiff_t>((first_sound_frame(pcm) + played) * 2));
    EXPECT_EQ(compare_aligned(heard, prefix), "");
    // Silence within about 150 ms of the key, in recorded frames.
    EXPECT_LE(end, recorded_at_key + static_cast<size_t>(rate) * 150 / 1000)
        << "sound went on " << (static_cast<long>(end) - static_cast<long>(recorded_at_key)) * 1000 / rate
        << " ms after ESC";
}

}  // namespace
