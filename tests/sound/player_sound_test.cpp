// The player binary playing through real sound systems: what the private
// PulseAudio server's sink or ALSA's file plugin receives is the decoded PCM
// bit for bit; a missing output, a server that goes away for good and the
// stop key end the program as they should.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "sound_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kPlayer = std::string(HARLUNE_BINARY_DIR) + "/harlune";
const std::string kFixtures = HARLUNE_FIXTURES;

struct Played {
    int status;
    std::string out;
    std::string err;
};

Played play(const TempDir& dir, const std::string& stream, bool half = false, bool native = false) {
    std::vector<std::string> argv = {kPlayer, stream};
    if (half) argv.push_back("-H");
    if (native) argv.push_back("-XN");
    int status = run_process(argv, dir.file("player.out"), dir.file("player.err"));
    return {status, slurp_text(dir.file("player.out")), slurp_text(dir.file("player.err"))};
}

// The line that names the sound system follows the output line.
std::string sound_line(const std::string& out) {
    const size_t output = out.find("  output     : ");
    if (output == std::string::npos) return "no output line";
    const size_t next = out.find('\n', output);
    if (next == std::string::npos) return "nothing after the output line";
    const size_t end = out.find('\n', next + 1);
    return out.substr(next + 1, end == std::string::npos ? std::string::npos : end - next - 1);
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

// A stream case played through a private server (PrivatePulse or
// PrivatePipeWire) while its sink's monitor is captured: the decoded PCM
// beside what was captured. Fails the test where the set-up or the run does.
struct Captured {
    std::vector<int16_t> pcm;
    std::vector<int16_t> recorded;
};

template <class Server>
void play_captured(const StreamCase& c, int capture_latency_ms, std::chrono::milliseconds tail, Captured& out) {
    Server server(c.rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    std::string stream = kFixtures + "/" + c.file;
    out.pcm = decoded(dir, stream, c.half);
    ASSERT_FALSE(out.pcm.empty());
    MonitorRecorder rec(c.rate, dir.file("rec.raw"), capture_latency_ms);
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    Played p = play(dir, stream, c.half, c.native);
    std::this_thread::sleep_for(tail);
    out.recorded = rec.stop();
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("finished."), std::string::npos) << p.out;
    EXPECT_EQ(sound_line(p.out), "  sound      : PulseAudio (" + server.server() + ")") << p.out;
}

TEST_P(PlayerPulse, SinkReceivesTheDecodedPcm) {
    Captured r;
    ASSERT_NO_FATAL_FAILURE(play_captured<PrivatePulse>(GetParam(), 10, 200ms, r));
    EXPECT_EQ(compare_aligned(r.recorded, r.pcm), "");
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
    EXPECT_EQ(sound_line(p.out), "  sound      : ALSA (default)") << p.out;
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
    // On standard error, so that it is seen with standard output redirected.
    EXPECT_NE(p.err.find("harlune: No sound output (PulseAudio: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("ALSA default device: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("-XW<file>"), std::string::npos) << p.err;
    EXPECT_EQ(p.out.find("No sound output"), std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("  sound      :"), std::string::npos) << p.out;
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
    const auto killed = std::chrono::steady_clock::now();
    int status = wait_process(pid);
    const auto tried = std::chrono::steady_clock::now() - killed;
    close(keys);
    std::string out = slurp_text(dir.file("player.out"));
    std::string err = slurp_text(dir.file("player.err"));
    EXPECT_EQ(status, 1) << out;
    // It tried to open the output again for five seconds, and said so.
    EXPECT_NE(err.find("Sound output lost (PulseAudio: "), std::string::npos) << err;
    EXPECT_NE(err.find("; opening it again for up to 5 seconds.\n"), std::string::npos) << err;
    EXPECT_GE(tried, 5s);
    EXPECT_NE(err.find("Sound output failed (PulseAudio: "), std::string::npos) << err;
    EXPECT_EQ(out.find("Sound output failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("finished."), std::string::npos) << out;
}

// ESC at the board's rate, and at a low one, where the ring stays full for
// a whole block's time (248 ms at 16540 Hz) between two interrupts: the key
// must not wait for the next one.
struct EscCase {
    const char* name;
    const char* file;
    int copies;  // the fixture played this many times over, for a few seconds of sound
    bool half;
    int rate;  // the board's playing rate
};

const EscCase kEscCases[] = {
    {"At44100", "sample.mp2", 1, false, 44100},
    {"HalfRateAt16540", "l2_32k_joint_96.mp2", 6, true, 16540},
};

class PlayerStopKey : public ::testing::TestWithParam<EscCase> {};

TEST_P(PlayerStopKey, EscSilencesTheOutputAtOnce) {
    const EscCase& c = GetParam();
    const int rate = c.rate;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    MonitorRecorder rec(rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    std::string stream = dir.file("stream.mp2");
    {
        const std::string one = slurp_text(kFixtures + "/" + c.file);
        std::ofstream out(stream, std::ios::binary);
        for (int i = 0; i < c.copies; ++i) out << one;
    }
    std::vector<int16_t> pcm = decoded(dir, stream, c.half);

    int keys = -1;
    std::vector<std::string> args = {kPlayer, stream, "-XK-"};
    if (c.half) args.push_back("-H");
    pid_t pid = spawn_with_pipe(args, dir.file("player.out"), dir.file("player.err"), &keys);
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
    const auto key_time = std::chrono::steady_clock::now();
    ASSERT_EQ(write(keys, "\033", 1), 1);
    int status = wait_process(pid);
    const auto ended_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - key_time);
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
    // The player ends at once too, not after the block the board plays.
    EXPECT_LT(ended_after, 150ms) << "the player ended " << ended_after.count() << " ms after ESC";
}

INSTANTIATE_TEST_SUITE_P(Rates, PlayerStopKey, ::testing::ValuesIn(kEscCases),
                         [](const ::testing::TestParamInfo<EscCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Starts the player on a stream of several seconds with its keys on a pipe,
// and waits until it has been heard for about a second. Returns the frame of
// the recording where its sound starts, or npos.
size_t start_and_hear(const TempDir& dir, const std::string& stream, pid_t* pid, int* keys) {
    const int rate = 44100;
    *pid = spawn_with_pipe({kPlayer, stream, "-XK-"}, dir.file("player.out"), dir.file("player.err"), keys);
    if (*pid <= 0) return std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        std::vector<int16_t> so_far = read_samples(dir.file("rec.raw"));
        size_t start = first_sound_frame(so_far);
        if (start != std::string::npos && so_far.size() / 2 > start + rate) return start;
    }
    return std::string::npos;
}

enum class Trouble { suspended_sink, frozen_server };

struct StopCase {
    const char* name;
    Trouble trouble;
    bool key;    // ESC on the keys, else SIGINT
    int status;  // the player's exit status
};

const StopCase kStops[] = {
    {"EscWithTheSinkSuspended", Trouble::suspended_sink, true, 0},
    {"EscWithTheServerFrozen", Trouble::frozen_server, true, 0},
    {"SigintWithTheSinkSuspended", Trouble::suspended_sink, false, 128 + SIGINT},
    {"SigintWithTheServerFrozen", Trouble::frozen_server, false, 128 + SIGINT},
};

// A sound system that takes nothing holds neither the stop key nor a signal:
// the player ends (the bound is generous: a player that waits for the sound
// system does not end at all until it comes back), and what it left in the
// server is never heard.
class PlayerStopsWhileTheServerTakesNothing : public ::testing::TestWithParam<StopCase> {};

TEST_P(PlayerStopsWhileTheServerTakesNothing, EndsAndLeavesNothingToPlay) {
    const StopCase& c = GetParam();
    const int rate = 44100;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    MonitorRecorder rec(rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    pid_t pid = -1;
    int keys = -1;
    ASSERT_NE(start_and_hear(dir, kFixtures + "/sample.mp2", &pid, &keys), std::string::npos) << "no sound came";

    if (c.trouble == Trouble::suspended_sink) ASSERT_TRUE(server.suspend(true));
    else server.freeze(true);
    // Long enough that the board holds: the FIFO full, the main flow waiting.
    std::this_thread::sleep_for(1000ms);
    signal(SIGPIPE, SIG_IGN);
    const auto stop_time = std::chrono::steady_clock::now();
    if (c.key) ASSERT_EQ(write(keys, "\033", 1), 1);
    else kill(pid, SIGINT);
    const int status = wait_within(pid, 5000ms);
    const auto ended_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_time);
    close(keys);
    if (c.trouble == Trouble::suspended_sink) server.suspend(false);
    else server.freeze(false);
    const size_t resumed_at = rec.frames_so_far();
    std::this_thread::sleep_for(500ms);
    std::vector<int16_t> recorded = rec.stop();
    EXPECT_EQ(status, c.status) << "-1: still running 5 s after the stop\n"
                                << slurp_text(dir.file("player.out"));
    std::printf("%s: the player ended %lld ms after the stop\n", c.name, static_cast<long long>(ended_after.count()));
    // The stop key is taken while the main flow waits on the board: at
    // once, whatever the sound system does (a wide margin for scheduling).
    if (c.key) {
        EXPECT_LT(ended_after, 150ms);
    }
    if (c.trouble == Trouble::suspended_sink) {
        // The server was answering all along: what the player had left in it
        // was dropped before the sink came back.
        EXPECT_LE(end_of_sound_frame(recorded), resumed_at + static_cast<size_t>(rate) / 20)
            << "sound came after the sink resumed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerStopsWhileTheServerTakesNothing, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The second the last progress line on standard error shows, or -1.
int shown_second(const std::string& err) {
    const size_t at = err.rfind("Frame:");
    int frame = -1, second = -1;
    if (at == std::string::npos || std::sscanf(err.c_str() + at, "Frame:%d /%dsec", &frame, &second) != 2) return -1;
    return second;
}

// A terminal for a player's standard error, where its progress line is
// drawn (not in a file): what is written to it is gathered as it comes.
class ErrorTerminal {
public:
    ErrorTerminal() {
        char name[64];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~ErrorTerminal() {
        // The reader ends at EIO once no side but the master is open.
        if (slave_ >= 0) close(slave_);
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) close(master_);
    }
    // The terminal's name, to be opened as the player's standard error.
    const std::string& path() const { return path_; }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

// Waits until the progress line shows `second` or later; the second shown
// then, or -1 after 20 s.
int wait_for_second(ErrorTerminal& err, int second) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int shown = shown_second(err.text());
        if (shown >= second) return shown;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// F in real-time play decodes without playing at about ten times the
// stream's speed, so that a place can be found: the stream time moves on
// about ten seconds per second of F (a wide margin for the scheduling;
// unpaced it would reach the end of the two minutes at once), and F again
// plays on from there in real time.
TEST(PlayerFastForward, RunsAtAboutTenTimesTheStreamsSpeed) {
    PrivatePulse server(44100);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    const std::string stream = dir.file("long.mp2");
    {
        const std::string one = slurp_text(kFixtures + "/sample.mp2");
        std::ofstream out(stream, std::ios::binary);
        for (int i = 0; i < 40; ++i) out << one;  // 120 s
    }
    int keys = -1;
    ErrorTerminal err;
    ASSERT_FALSE(err.path().empty());
    const pid_t pid = spawn_with_pipe({kPlayer, stream, "-XK-"}, dir.file("player.out"), err.path(), &keys);
    ASSERT_GT(pid, 0);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(wait_for_second(err, 2), 2) << err.text();

    const int before = shown_second(err.text());
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(write(keys, "F", 1), 1);
    std::this_thread::sleep_for(1s);
    const int after = shown_second(err.text());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    ASSERT_EQ(write(keys, "f", 1), 1);
    const double speed = (after - before) / wall;
    EXPECT_GE(speed, 5.0) << before << " s to " << after << " s in " << wall << " s of F";
    EXPECT_LE(speed, 20.0) << before << " s to " << after << " s in " << wall << " s of F";

    // Played again from there: in real time, far from the end.
    const int resumed = wait_for_second(err, after + 1);
    EXPECT_GT(resumed, 0);
    EXPECT_LT(resumed, 60) << "the stream ran on";
    ASSERT_EQ(write(keys, "\033", 1), 1);
    EXPECT_EQ(wait_within(pid, 5000ms), 0);
    close(keys);
}

}  // namespace

namespace {

// Through a private PipeWire session's PulseAudio server. PipeWire may drop
// a whole quantum under its own scheduling (another player shows the same),
// so one gap is reported and tolerated; wrong samples or more gaps fail.
class PlayerPipeWire : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PlayerPipeWire, SinkReceivesTheDecodedPcm) {
    Captured c;
    // A capture latency of 250 ms: shorter ones lose quanta on the capture side.
    ASSERT_NO_FATAL_FAILURE(play_captured<PrivatePipeWire>(GetParam(), 250, 300ms, c));
    const GapReport r = find_gaps(c.recorded, c.pcm);
    if (!r.gaps.empty()) std::printf("PipeWire: %s\n", r.describe().c_str());
    EXPECT_EQ(r.wrong, "") << r.describe();
    EXPECT_LE(r.gaps.size(), 1u) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerPipeWire, ::testing::ValuesIn(kStreams), case_name);

// The gap finder itself, on made-up recordings.
TEST(FindGaps, TellsGapsFromWrongSamples) {
    std::vector<int16_t> pcm = make_noise(2000, 5);
    std::vector<int16_t> lead(200, 0);
    auto with_lead = [&](std::vector<int16_t> body) {
        body.insert(body.begin(), lead.begin(), lead.end());
        return body;
    };
    EXPECT_TRUE(find_gaps(with_lead(pcm), pcm).gaps.empty());
    EXPECT_EQ(find_gaps(with_lead(pcm), pcm).wrong, "");
    // 100 frames of zeros inserted at frame 500: one gap, nothing lost.
    std::vector<int16_t> inserted = pcm;
    inserted.insert(inserted.begin() + 1000, 200, 0);
    GapReport a = find_gaps(with_lead(inserted), pcm);
    ASSERT_EQ(a.gaps.size(), 1u) << a.describe();
    EXPECT_EQ(a.gaps[0].at, 500u);
    EXPECT_EQ(a.gaps[0].zeros, 100u);
    EXPECT_EQ(a.gaps[0].lost, 0u);
    // 256 frames replaced by zeros at frame 700: one gap, 256 lost.
    std::vector<int16_t> replaced = pcm;
    std::fill(replaced.begin() + 1400, replaced.begin() + 1400 + 512, int16_t{0});
    GapReport b = find_gaps(with_lead(replaced), pcm);
    ASSERT_EQ(b.gaps.size(), 1u) << b.describe();
    EXPECT_EQ(b.gaps[0].zeros, 256u);
    EXPECT_EQ(b.gaps[0].lost, 256u);
    // A changed sample is wrong, not a gap.
    std::vector<int16_t> changed = pcm;
    changed[1500] = static_cast<int16_t>(changed[1500] ^ 1);
    EXPECT_NE(find_gaps(with_lead(changed), pcm).wrong, "");
    // A recording that ends early is wrong.
    std::vector<int16_t> cut(pcm.begin(), pcm.begin() + 2000);
    EXPECT_NE(find_gaps(with_lead(cut), pcm).wrong, "");
}

}  // namespace
