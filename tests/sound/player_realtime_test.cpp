// The player in real time where the sound system is awkward or the listener
// jumps: ALSA's null device, which takes frames faster than real time, gets
// exactly what -XW records and the run ends; each jump key is heard at once
// as one cut from what was playing to the new place, with nothing else
// between; a stalled server loses nothing; a server that goes away and comes
// back gets the stream from where its sound stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pcm_compare.h"
#include "sound_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kPlayer = std::string(HARLUNE_BINARY_DIR) + "/harlune";
const std::string kFixtures = HARLUNE_FIXTURES;

// A Layer II stream of noise made with sox and twolame: no two stretches
// alike, so a capture tells exactly where in it each frame comes from.
std::string noise_stream(const TempDir& dir, const std::string& name, int rate, int seconds, const char* colour) {
    const std::string wav = dir.file(name + ".wav");
    const std::string mp2 = dir.file(name + ".mp2");
    EXPECT_EQ(run_process({"sox", "-R", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav, "synth",
                           std::to_string(seconds), colour, "gain", "-8"}),
              0)
        << "sox";
    EXPECT_EQ(run_process({"twolame", "-b", "192", wav, mp2}), 0) << "twolame";
    return mp2;
}

// The samples of a -XW recording.
std::vector<int16_t> recording(const TempDir& dir, std::vector<std::string> argv) {
    const std::string wav = dir.file("recording.wav");
    argv.insert(argv.begin(), kPlayer);
    argv.push_back("-XW" + wav);
    EXPECT_EQ(run_process(argv), 0) << "the recording failed";
    const WavFile w = parse_wav(slurp_text(wav));
    EXPECT_TRUE(w.valid) << "the recording is no WAV file";
    return w.data;
}

// The frames of `pcm` up to its last sound: what two runs of the board
// must share (the board's silence after the end lasts as long as the run's
// last steps take).
std::vector<int16_t> up_to_the_end_of_sound(std::vector<int16_t> pcm) {
    pcm.resize(2 * end_of_sound_frame(pcm));
    return pcm;
}

// ---------------------------------------------------------------- ALSA's null device

struct NullCase {
    const char* name;
    const char* file;
    std::vector<std::string> options;
};

class PlayerAlsaNull : public ::testing::TestWithParam<NullCase> {};

// ALSA's file plugin over its null device: a device without a clock, which
// takes every frame at once. The run is paced by the wall clock, ends, and
// the file holds the board's output exactly as -XW records it.
TEST_P(PlayerAlsaNull, GetsExactlyTheRecordingAndTheRunEnds) {
    const NullCase& c = GetParam();
    TempDir dir;
    const std::string stream = kFixtures + "/" + c.file;
    std::vector<std::string> args = {stream};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::vector<int16_t> recorded = recording(dir, args);
    ASSERT_GT(end_of_sound_frame(recorded), 8192u);

    ScopedEnv pulse("PULSE_SERVER", "unix:" + dir.file("no-server"));
    ScopedEnv home("HOME", dir.path());
    const std::string path = dir.file("alsa.raw");
    write_asoundrc(dir.path(), "type file\nslave.pcm null\nfile \"" + path + "\"\nformat raw");
    std::vector<std::string> argv = {kPlayer};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn_process(argv, dir.file("player.out"), dir.file("player.err"));
    ASSERT_GT(pid, 0);
    const int status = wait_within(pid, 60s);
    const std::string out = slurp_text(dir.file("player.out"));
    ASSERT_NE(status, -1) << "still running after 60 s: " << out << slurp_text(dir.file("player.err"));
    ASSERT_EQ(status, 0) << out << slurp_text(dir.file("player.err"));
    EXPECT_NE(out.find("  sound      : ALSA (default)\n"), std::string::npos) << out;
    const std::vector<int16_t> written = read_samples(path);
    // Bit for bit from the first frame (the board's start-up silence
    // included) to the last sound; after it, nothing but silence.
    EXPECT_EQ(end_of_sound_frame(written), end_of_sound_frame(recorded));
    EXPECT_TRUE(up_to_the_end_of_sound(written) == up_to_the_end_of_sound(recorded))
        << compare_aligned(written, recorded);
    EXPECT_EQ(first_sound_frame(written), first_sound_frame(recorded));
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerAlsaNull,
                         ::testing::Values(NullCase{"Layer2At44100", "sample.mp2", {}},
                                           NullCase{"NativeAt48000", "l2_48k_mono_64.mp2", {"-XN"}},
                                           NullCase{"HalfRateAt22050", "l2_44k_stereo_192_crc.mp2", {"-H"}}),
                         [](const ::testing::TestParamInfo<NullCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- jumps

// A capture against the PCM it should hold: the reference's start, then
// perhaps silence, then the reference from some later frame on to the
// capture's last sound.
struct Cut {
    std::string wrong;       // empty when the capture is that
    size_t before = 0;       // reference frames heard before the cut (from the first sound)
    size_t zeros = 0;        // silent frames at the cut
    size_t resumed = 0;      // the reference frame (from the first sound) heard after the cut
    size_t after = 0;        // reference frames heard from there on
    size_t new_sound = 0;    // the capture's frame where the sound after the cut begins
};

Cut find_cut(const std::vector<int16_t>& capture, const std::vector<int16_t>& reference) {
    constexpr size_t kMatch = 64;
    Cut cut;
    const size_t cs = first_sound_frame(capture), rs = first_sound_frame(reference);
    if (cs == std::string::npos || rs == std::string::npos) {
        cut.wrong = "no sound";
        return cut;
    }
    const size_t cn = end_of_sound_frame(capture) - cs, rn = reference.size() / 2 - rs;
    auto same = [&](size_t c, size_t r) {
        return capture[2 * (cs + c)] == reference[2 * (rs + r)] &&
               capture[2 * (cs + c) + 1] == reference[2 * (rs + r) + 1];
    };
    size_t i = 0;
    while (i < cn && i < rn && same(i, i)) ++i;
    cut.before = i;
    if (i == cn) {
        cut.wrong = "no cut: the capture holds the reference's start only";
        return cut;
    }
    size_t z = 0;
    while (i + z < cn && capture[2 * (cs + i + z)] == 0 && capture[2 * (cs + i + z) + 1] == 0) ++z;
    cut.zeros = z;
    cut.new_sound = cs + i + z;
    const size_t from = i + z;
    if (cn - from < kMatch) {
        cut.wrong = "too little sound after the cut";
        return cut;
    }
    size_t j = i;
    for (; j + kMatch <= rn; ++j) {
        size_t m = 0;
        while (m < kMatch && same(from + m, j + m)) ++m;
        if (m == kMatch) break;
    }
    if (j + kMatch > rn) {
        cut.wrong = "the sound after the cut (capture frame " + std::to_string(cs + from) +
                    ") is nowhere later in the reference";
        return cut;
    }
    cut.resumed = j;
    size_t k = 0;
    while (from + k < cn && j + k < rn && same(from + k, j + k)) ++k;
    cut.after = k;
    if (from + k < cn)
        cut.wrong = "after " + std::to_string(k) + " frames of the new place the capture leaves the reference (frame " +
                    std::to_string(cs + from + k) + ")";
    return cut;
}

std::string describe(const Cut& c, int rate) {
    return std::to_string(c.before) + " frames, " + std::to_string(c.zeros * 1000 / static_cast<size_t>(rate)) +
           " ms silence, then from reference frame " + std::to_string(c.resumed) + " for " + std::to_string(c.after) +
           " frames" + (c.wrong.empty() ? "" : ": " + c.wrong);
}

enum class Reference { decoded, two_files, recorded };

struct JumpCase {
    const char* name;
    char key;
    int rate;          // the stream's rate
    int board_rate;    // the rate the board plays it at
    bool half;         // -H
    int wait_ms;       // sound heard before the key
    Reference reference;
    // For the recorded reference: frames between the key's pass and the
    // first frame played after the jump (the first frame = K + this).
    int first_after_key;
};

class PlayerJump : public ::testing::TestWithParam<JumpCase> {};

// Waits until the capture holds `ms` of sound after its first (false after 20 s).
bool heard_for(const MonitorRecorder& rec, const std::string& path, int rate, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t start = first_sound_frame(read_samples(path));
        if (start != std::string::npos &&
            rec.frames_so_far() >= start + static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The key pressed in real time through the private server: the capture is
// what was playing up to the cut, perhaps a little silence, then the new
// place as the reference holds it, nothing from anywhere else; the new place
// sounds soon after the key. The reference is the stream's decoded PCM
// (Tab: the sound catches up; N: the next file from its start) or, where a
// jump starts its synthesis afresh (B, the right arrow), the -XW recording
// with the key at the same frame, found from where the capture lands.
TEST_P(PlayerJump, OneCutHeardAtOnceAndNothingForeign) {
    const JumpCase& c = GetParam();
    const int board_rate = c.board_rate;
    TempDir dir;
    const std::string first = noise_stream(dir, "first", c.rate, 12, "whitenoise");
    std::vector<std::string> inputs = {first};
    if (c.reference == Reference::two_files) inputs.push_back(noise_stream(dir, "second", c.rate, 6, "pinknoise"));
    std::vector<std::string> options;
    if (c.half) options.push_back("-H");

    PrivatePulse server(board_rate);
    ASSERT_TRUE(server.running()) << server.failure();
    const std::string capture_path = dir.file("capture.raw");
    MonitorRecorder rec(board_rate, capture_path);
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
    std::vector<std::string> argv = {kPlayer};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-XK-");
    int keys = -1;
    const pid_t pid = spawn_with_pipe(argv, dir.file("player.out"), dir.file("player.err"), &keys);
    ASSERT_GT(pid, 0);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(heard_for(rec, capture_path, board_rate, c.wait_ms)) << "no sound came";
    const size_t key_at = rec.frames_so_far();
    ASSERT_EQ(write(keys, &c.key, 1), 1);
    // A second of the new place, then ESC.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && rec.frames_so_far() < key_at + static_cast<size_t>(board_rate))
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(write(keys, "\033", 1), 1);
    const int status = wait_within(pid, 10s);
    close(keys);
    std::this_thread::sleep_for(100ms);
    const std::vector<int16_t> capture = rec.stop();
    ASSERT_EQ(status, 0) << slurp_text(dir.file("player.out")) << slurp_text(dir.file("player.err"));

    std::vector<int16_t> reference;
    if (c.reference == Reference::two_files) {
        reference = decoded(dir, inputs[0], c.half);
        const std::vector<int16_t> second = decoded(dir, inputs[1], c.half);
        reference.insert(reference.end(), second.begin(), second.end());
    } else {
        reference = decoded(dir, first, c.half);
    }
    Cut cut = find_cut(capture, reference);
    if (c.reference == Reference::recorded) {
        // The decoded PCM holds the new place only once the synthesis has
        // forgotten what came before the jump: a frame after the cut it
        // tells which frame the jump landed on, and so at which frame's pass
        // the key was taken; the recording with the key there is the reference.
        const size_t per_frame = c.half ? 576 : 1152;
        const std::vector<int16_t> later(capture.begin() + static_cast<std::ptrdiff_t>(2 * (cut.new_sound + per_frame)),
                                         capture.end());
        const Cut landed = find_cut(later, reference);
        ASSERT_EQ(landed.before, 0u) << "the capture a frame after the cut is not at the start of the stream";
        ASSERT_TRUE(landed.wrong.find("nowhere") == std::string::npos);
        // `later` starts with the new place's second frame (its first sound).
        ASSERT_GE(landed.resumed, per_frame);
        const size_t into = landed.resumed + first_sound_frame(reference) - per_frame;
        ASSERT_EQ(into % per_frame, 0u) << "the jump did not land on a frame";
        const int key_pass = static_cast<int>(into / per_frame) - c.first_after_key;
        ASSERT_GE(key_pass, 0);
        std::string key_file(static_cast<size_t>(key_pass), 'x');
        key_file += c.key;
        {
            std::ofstream out(dir.file("keys.bin"), std::ios::binary);
            out << key_file;
        }
        std::vector<std::string> args = inputs;
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-XK" + dir.file("keys.bin"));
        reference = recording(dir, args);
        cut = find_cut(capture, reference);
    }
    EXPECT_EQ(cut.wrong, "") << describe(cut, board_rate);
    EXPECT_GT(cut.before, static_cast<size_t>(board_rate) * static_cast<size_t>(c.wait_ms) / 2000)
        << describe(cut, board_rate);
    EXPECT_GT(cut.after, static_cast<size_t>(board_rate) / 2) << describe(cut, board_rate);
    // The new place within a tenth of a second of the key, in captured
    // frames (the capture's own latency makes that a little longer).
    const long heard_ms = (static_cast<long>(cut.new_sound) - static_cast<long>(key_at)) * 1000 / board_rate;
    std::printf("%s: the new place sounded %ld ms after the key; %s\n", c.name, heard_ms,
                describe(cut, board_rate).c_str());
    EXPECT_LE(heard_ms, 100) << describe(cut, board_rate);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PlayerJump,
    ::testing::Values(JumpCase{"Tab", '\t', 44100, 44100, false, 1500, Reference::decoded, 0},
                      JumpCase{"TabAt16540", '\t', 32000, 16540, true, 1500, Reference::decoded, 0},
                      JumpCase{"NextFile", 'N', 44100, 44100, false, 1500, Reference::two_files, 0},
                      // Five seconds back from the frame after the key's (191 frames at 44.1 kHz):
                      // the key after more than five seconds of decoding.
                      JumpCase{"Back", 'B', 44100, 44100, false, 5500, Reference::recorded, 1 - 191},
                      JumpCase{"Forward", static_cast<char>(0x1C), 44100, 44100, false, 1500, Reference::recorded, 1 + 191}),
    [](const ::testing::TestParamInfo<JumpCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------- stalls and a server that comes back

// A private server at 44.1 kHz whose sink is captured, and the player on a
// noise stream of some seconds, heard for a while.
class CapturedPlay : public ::testing::Test {
protected:
    static constexpr int kRate = 44100;
    static constexpr int kCaptureLatencyMs = 10;
    void start(int seconds, int heard_ms) {
        const std::string stream = noise_stream(dir, "stream", kRate, seconds, "whitenoise");
        pcm = decoded(dir, stream);
        ASSERT_FALSE(pcm.empty());
        ASSERT_TRUE(server.running()) << server.failure();
        ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
        pid = spawn_process({kPlayer, stream}, dir.file("player.out"), dir.file("player.err"));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(heard_for(rec, capture_path, kRate, heard_ms)) << "no sound came";
    }
    // Waits for the player's end; its status.
    int ended() {
        const int status = wait_within(pid, 30s);
        std::this_thread::sleep_for(300ms);
        return status;
    }
    std::string said() const { return slurp_text(dir.file("player.out")) + slurp_text(dir.file("player.err")); }
    TempDir dir;
    std::vector<int16_t> pcm;
    PrivatePulse server{kRate};
    const std::string capture_path = dir.file("capture.raw");
    MonitorRecorder rec{kRate, capture_path, kCaptureLatencyMs};
    pid_t pid = -1;
};

enum class Trouble { suspended_sink, frozen_server };

class PlayerStall : public CapturedPlay, public ::testing::WithParamInterface<Trouble> {};

// Five seconds in which the server takes nothing: the board holds what it
// has, and when the server takes frames again the stream goes on where it
// stopped. The capture holds the whole stream, silence at most inserted.
TEST_P(PlayerStall, TheCaptureHoldsTheWholeStream) {
    ASSERT_NO_FATAL_FAILURE(start(4, 1000));
    if (GetParam() == Trouble::suspended_sink) ASSERT_TRUE(server.suspend(true));
    else server.freeze(true);
    std::this_thread::sleep_for(5s);
    if (GetParam() == Trouble::suspended_sink) ASSERT_TRUE(server.suspend(false));
    else server.freeze(false);
    const int status = ended();
    const std::vector<int16_t> capture = rec.stop();
    ASSERT_EQ(status, 0) << said();
    const GapReport r = find_gaps(capture, pcm);
    std::printf("%s\n", r.describe().c_str());
    EXPECT_EQ(r.wrong, "") << r.describe();
    for (const Gap& g : r.gaps) {
        // A suspended sink suspends its monitor too, which drops what it had
        // not yet handed to the recorder: at most the recorder's latency.
        const size_t capture_loss = GetParam() == Trouble::suspended_sink ? kRate * kCaptureLatencyMs / 1000 : 0;
        EXPECT_LE(g.lost, capture_loss) << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayerStall, ::testing::Values(Trouble::suspended_sink, Trouble::frozen_server),
                         [](const ::testing::TestParamInfo<Trouble>& p) {
                             return std::string(p.param == Trouble::suspended_sink ? "SuspendedSinkFor5s"
                                                                                    : "FrozenServerFor5s");
                         });

// The server killed mid-play and started again half a second later: the
// player says it opens the sound output again, does, and plays on from
// about where the old server's sound stopped to the end of the stream.
TEST_F(CapturedPlay, PlayGoesOnWhenTheServerComesBack) {
    ASSERT_NO_FATAL_FAILURE(start(5, 1500));
    server.kill_now();
    const std::vector<int16_t> first = rec.stop();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.start_again()) << server.failure();
    MonitorRecorder again(kRate, dir.file("second.raw"));
    ASSERT_TRUE(again.wait_started()) << "parec recorded nothing";
    const int status = ended();
    const std::vector<int16_t> second = again.stop();
    const std::string err = slurp_text(dir.file("player.err"));
    ASSERT_EQ(status, 0) << said();
    EXPECT_NE(slurp_text(dir.file("player.out")).find("finished."), std::string::npos);
    EXPECT_NE(err.find("Sound output lost (PulseAudio: "), std::string::npos) << err;
    EXPECT_NE(err.find("opening it again for up to 5 seconds.\n"), std::string::npos) << err;
    // The first server's sound: the stream's start.
    const size_t heard = end_of_sound_frame(first) - first_sound_frame(first);
    const std::vector<int16_t> heard_pcm(first.begin() + static_cast<std::ptrdiff_t>(2 * first_sound_frame(first)),
                                         first.begin() + static_cast<std::ptrdiff_t>(2 * end_of_sound_frame(first)));
    const std::vector<int16_t> opening(pcm.begin() + static_cast<std::ptrdiff_t>(2 * first_sound_frame(pcm)),
                                       pcm.begin() + static_cast<std::ptrdiff_t>(2 * (first_sound_frame(pcm) + heard)));
    EXPECT_EQ(compare_aligned(heard_pcm, opening), "");
    // The second's: the rest of the stream to its end, from about there.
    const Cut rest = find_cut(second, pcm);
    ASSERT_EQ(rest.before, 0u) << "the second server's sound starts with the stream's start";
    ASSERT_TRUE(rest.wrong.find("nowhere") == std::string::npos) << rest.wrong;
    EXPECT_EQ(rest.resumed + rest.after, pcm.size() / 2 - first_sound_frame(pcm)) << "the stream did not play to its end";
    const long gap = static_cast<long>(rest.resumed) - static_cast<long>(heard);
    std::printf("the second server's sound went on %ld frames after the first's\n", gap);
    EXPECT_LE(gap, kRate / 10) << gap << " frames lost";
    EXPECT_GE(gap, -kRate / 10) << -gap << " frames played twice";
}

}  // namespace
