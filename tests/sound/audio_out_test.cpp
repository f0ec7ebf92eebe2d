// AudioOutput against real sound systems: a private PulseAudio server whose
// null sink is recorded, and ALSA's file plugin.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/audio_out.h"
#include "sound_support.h"

using namespace harlune;

namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 256;  // frames per write, as the DAC thread writes

bool write_all(AudioOutput& out, const std::vector<int16_t>& pcm, size_t limit_frames = SIZE_MAX) {
    size_t frames = std::min(pcm.size() / 2, limit_frames);
    for (size_t f = 0; f < frames; f += kChunk) {
        if (!out.write(pcm.data() + f * 2, std::min(kChunk, frames - f))) return false;
    }
    return true;
}

// No server answers on this address: a socket path that does not exist.
std::string nowhere(const TempDir& dir) { return "unix:" + dir.file("no-server"); }

class PulsePlayback : public ::testing::TestWithParam<int> {};

TEST_P(PulsePlayback, RecordingHoldsThePcmBitForBit) {
    const int rate = GetParam();
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    MonitorRecorder rec(rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";

    std::vector<int16_t> pcm = make_noise(static_cast<size_t>(rate) * 2, 0x5EED1234u + static_cast<uint32_t>(rate));
    AudioOutput out;
    ASSERT_TRUE(out.open(rate, 2)) << out.error();
    EXPECT_EQ(out.backend(), AudioOutput::Backend::pulse);
    EXPECT_STREQ(out.backend_name(), "PulseAudio");
    ASSERT_TRUE(write_all(out, pcm)) << out.error();
    out.drain();
    out.close();
    std::this_thread::sleep_for(200ms);  // the monitor's last fragment
    std::vector<int16_t> recorded = rec.stop();
    EXPECT_EQ(compare_aligned(recorded, pcm), "");
    // Nothing but the PCM: silence after its end.
    size_t start = first_sound_frame(recorded);
    EXPECT_EQ(end_of_sound_frame(recorded) - start, pcm.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulsePlayback, ::testing::Values(44100, 33080),
                         [](const auto& p) { return "Rate" + std::to_string(p.param); });

TEST(PulseDrop, SoundEndsSoonAfterDrop) {
    const int rate = 44100;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    MonitorRecorder rec(rate, dir.file("rec.raw"));
    ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";

    std::vector<int16_t> pcm = make_noise(static_cast<size_t>(rate) * 4, 77);
    AudioOutput out;
    ASSERT_TRUE(out.open(rate, 2)) << out.error();
    // Play one second of the four, then drop the rest that is buffered.
    ASSERT_TRUE(write_all(out, pcm, static_cast<size_t>(rate))) << out.error();
    size_t recorded_at_drop = rec.frames_so_far();
    out.drop();
    std::this_thread::sleep_for(500ms);
    size_t recorded_after = rec.frames_so_far();
    out.close();
    std::vector<int16_t> recorded = rec.stop();

    size_t end = end_of_sound_frame(recorded);
    ASSERT_GT(end, 0u) << "nothing was played";
    // The recording must have gone on well past the end of the sound, so
    // that the end seen is the drop and not the end of the recording.
    ASSERT_GT(recorded_after, end + static_cast<size_t>(rate) / 5);
    // What sounded is an unbroken prefix of the PCM.
    size_t start = first_sound_frame(recorded);
    std::vector<int16_t> played(recorded.begin() + static_cast<std::ptrdiff_t>(start * 2),
                                recorded.begin() + static_cast<std::ptrdiff_t>(end * 2));
    std::vector<int16_t> prefix(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(played.size()));
    EXPECT_EQ(compare_aligned(played, prefix), "");
    // The part still buffered at the drop (some tens of ms) never sounded.
    EXPECT_LT(played.size() / 2, static_cast<size_t>(rate));
    // Silence within about 150 ms of the drop, in recorded frames.
    EXPECT_LE(end, recorded_at_drop + static_cast<size_t>(rate) * 150 / 1000)
        << "sound went on " << (end - recorded_at_drop) * 1000 / static_cast<size_t>(rate)
        << " ms after drop";
}

// wake() from another thread ends a wait for room that nothing else would
// end, whether it comes before the wait or some way into it, so a stop never
// waits out the wait's time limit.
TEST(PulseWake, EndsAWaitForRoomAtOnce) {
    const int rate = 44100;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    AudioOutput out;
    ASSERT_TRUE(out.open(rate, 2)) << out.error();
    const size_t never = static_cast<size_t>(rate) * 60;  // more room than the server ever gives
    for (int delay_us : {0, 0, 0, 0, 5, 10, 20, 50, 100, 200, 500, 1000, 5000, 20000}) {
        const auto t0 = std::chrono::steady_clock::now();
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            out.wake();
        });
        const long room = out.wait_room(never, 20000);
        waker.join();
        EXPECT_GE(room, 0) << out.error();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the wake() after " << delay_us << " us was lost";
    }
}

TEST(PulseServerLoss, WriteFailsWithAMessage) {
    const int rate = 44100;
    PrivatePulse server(rate);
    ASSERT_TRUE(server.running()) << server.failure();
    std::vector<int16_t> pcm = make_noise(static_cast<size_t>(rate) / 2, 3);
    AudioOutput out;
    ASSERT_TRUE(out.open(rate, 2)) << out.error();
    ASSERT_TRUE(write_all(out, pcm)) << out.error();
    server.kill_now();
    bool ok = true;
    for (int i = 0; i < 100 && ok; ++i) ok = write_all(out, pcm);
    EXPECT_FALSE(ok) << "writes went on after the server was killed";
    EXPECT_NE(out.error().find("PulseAudio"), std::string::npos) << out.error();
    out.drop();  // must not hang or crash on a dead stream
    out.drain();
    out.close();
}

// ALSA: tests point PULSE_SERVER nowhere and HOME at a folder whose .asoundrc
// defines the default device.
class AlsaTest : public ::testing::Test {
protected:
    AlsaTest()
        : pulse_("PULSE_SERVER", nowhere(dir_)), home_("HOME", dir_.path()) {}
    void TearDown() override { reload_alsa_config(); }
    TempDir dir_;
    ScopedEnv pulse_;
    ScopedEnv home_;
};

class AlsaFile : public AlsaTest, public ::testing::WithParamInterface<int> {};

TEST_P(AlsaFile, FileHoldsThePcm) {
    const int rate = GetParam();
    std::string path = dir_.file("alsa.raw");
    write_asoundrc(dir_.path(), "type file\nslave.pcm null\nfile \"" + path + "\"\nformat raw");
    reload_alsa_config();
    std::vector<int16_t> pcm = make_noise(static_cast<size_t>(rate) / 2 + 123, 9);
    AudioOutput out;
    ASSERT_TRUE(out.open(rate, 2)) << out.error();
    EXPECT_EQ(out.backend(), AudioOutput::Backend::alsa);
    ASSERT_TRUE(write_all(out, pcm)) << out.error();
    out.drain();
    out.close();
    EXPECT_EQ(read_samples(path), pcm);
}

INSTANTIATE_TEST_SUITE_P(Rates, AlsaFile, ::testing::Values(44100, 33080),
                         [](const auto& p) { return "Rate" + std::to_string(p.param); });

// Neither backend usable: open fails soon, naming both reasons. A hang here
// would stall the player before its first frame.
struct NoOutputCase {
    const char* name;
    bool silent_server;  // a socket that accepts and never answers
    const char* pcm;     // the ALSA default device
};

class NoOutput : public AlsaTest, public ::testing::WithParamInterface<NoOutputCase> {};

TEST_P(NoOutput, OpenFailsNamingBothBackends) {
    const NoOutputCase& c = GetParam();
    int listener = -1;
    std::unique_ptr<ScopedEnv> server;
    if (c.silent_server) {
        std::string sock = dir_.file("silent");
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        server = std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + sock);
    }
    write_asoundrc(dir_.path(), c.pcm);
    reload_alsa_config();

    AudioOutput out;
    auto t0 = std::chrono::steady_clock::now();
    bool opened = out.open(44100, 2);
    auto took = std::chrono::steady_clock::now() - t0;
    if (listener >= 0) close(listener);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(out.is_open());
    const std::string& e = out.error();
    EXPECT_NE(e.find("PulseAudio: "), std::string::npos) << e;
    EXPECT_NE(e.find("ALSA default device: "), std::string::npos) << e;
    if (c.silent_server) {
        EXPECT_NE(e.find("did not answer"), std::string::npos) << e;
    }
    // Bounded by the 2-second connection limit, with room for a slow machine.
    EXPECT_LT(took, 10s) << e;
    std::vector<int16_t> pcm(512, 1);
    EXPECT_FALSE(out.write(pcm.data(), 256));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoOutput,
    ::testing::Values(NoOutputCase{"NoServerNoCard", false, "type hw\ncard 99"},
                      NoOutputCase{"SilentServerNoCard", true, "type hw\ncard 99"},
                      NoOutputCase{"NoServerUnknownSlave", false,
                                   "type plug\nslave.pcm \"no_such_device\""}),
    [](const ::testing::TestParamInfo<NoOutputCase>& p) { return std::string(p.param.name); });

}  // namespace
