// The real-time sink against a private PulseAudio server and ALSA's null
// device: every frame the DAC plays reaches the server in order; a cut drops
// what the server holds; a server that takes nothing holds the DAC, and
// nothing is lost when it takes frames again; a device without a clock is
// paced by the wall clock; a server that goes away and comes back gets the
// stream from where its sound stopped; stopping waits for no frozen server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/realtime_sink.h"
#include "sound_support.h"

using namespace harlune;

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr int kSpan = 30000;

// A DAC whose frames count up: frame v is (v % kSpan + 1, v / kSpan + 1),
// never zero, so a recording tells which frames sounded and where it jumps.
// cut() makes the next take_cut() say so.
class CountingDac : public DacPull {
public:
    size_t pull(int16_t* lr, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            const uint32_t v = next_++;
            lr[2 * i] = static_cast<int16_t>(v % kSpan + 1);
            lr[2 * i + 1] = static_cast<int16_t>(v / kSpan + 1);
        }
        pulled_.fetch_add(frames);
        return frames;
    }
    bool take_cut() override { return cut_.exchange(false); }
    void cut() { cut_.store(true); }
    size_t pulled() const { return pulled_.load(); }

private:
    uint32_t next_ = 0;  // the sink's thread only
    std::atomic<size_t> pulled_{0};
    std::atomic<bool> cut_{false};
};

// The frame numbers that sounded, in order.
std::vector<int64_t> counted(const std::vector<int16_t>& pcm) {
    std::vector<int64_t> v;
    for (size_t f = 0; f + 1 < pcm.size(); f += 2)
        if (pcm[f] != 0) v.push_back(static_cast<int64_t>(pcm[f] - 1) + static_cast<int64_t>(pcm[f + 1] - 1) * kSpan);
    return v;
}

struct Jump {
    size_t at;       // index in the sounded frames
    int64_t frames;  // how many frames were skipped (negative: repeated)
};

std::vector<Jump> jumps(const std::vector<int64_t>& v) {
    std::vector<Jump> j;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != v[i - 1] + 1) j.push_back({i, v[i] - v[i - 1] - 1});
    return j;
}

std::string describe(const std::vector<Jump>& j, const std::vector<int64_t>& v) {
    std::string s = std::to_string(j.size()) + " jump(s)";
    for (const Jump& x : j) s += "; after frame " + std::to_string(v[x.at - 1]) + " by " + std::to_string(x.frames);
    return s;
}

class SinkOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.failure();
        ASSERT_TRUE(rec.wait_started()) << "parec recorded nothing";
        ASSERT_TRUE(sink.prepare(kRate)) << sink.failure();
        sink.open(kRate);
    }
    PrivatePulse server{kRate};
    TempDir dir;
    static constexpr int kCaptureLatencyMs = 10;
    MonitorRecorder rec{kRate, dir.file("rec.raw"), kCaptureLatencyMs};
    CountingDac dac;
    RealtimeSink sink{dac};
};

TEST_F(SinkOnPulse, PlaysEveryFrameInOrderAndNamesTheServer) {
    EXPECT_EQ(sink.describe(), "PulseAudio (" + server.server() + ")");
    std::this_thread::sleep_for(1500ms);
    sink.drain();
    std::this_thread::sleep_for(200ms);
    std::vector<int64_t> v = counted(rec.stop());
    ASSERT_GT(v.size(), static_cast<size_t>(kRate));
    EXPECT_EQ(v.front(), 0);
    EXPECT_TRUE(jumps(v).empty()) << describe(jumps(v), v);
    EXPECT_EQ(static_cast<size_t>(v.back() + 1), dac.pulled()) << "drain did not play out what was pulled";
}

TEST_F(SinkOnPulse, ACutDropsWhatTheServerHoldsAndPlayGoesOn) {
    std::this_thread::sleep_for(1000ms);
    dac.cut();
    sink.flush();
    std::this_thread::sleep_for(1000ms);
    sink.drop();
    std::vector<int64_t> v = counted(rec.stop());
    std::vector<Jump> j = jumps(v);
    ASSERT_EQ(j.size(), 1u) << "the cut should make exactly one jump: " << describe(j, v);
    // What the server held: most of its quarter second.
    EXPECT_GT(j[0].frames, kRate / 10) << "only " << j[0].frames << " frames dropped";
    EXPECT_LT(j[0].frames, kRate) << j[0].frames << " frames dropped";
    // Play went on after it.
    EXPECT_GT(v.size() - j[0].at, static_cast<size_t>(kRate) / 2);
}

enum class Stall { suspended_sink, frozen_server };

class SinkStall : public SinkOnPulse, public ::testing::WithParamInterface<Stall> {
protected:
    void stall(bool on) {
        if (GetParam() == Stall::suspended_sink) ASSERT_TRUE(server.suspend(on));
        else server.freeze(on);
    }
};

// While the server takes nothing the DAC holds (it is pulled no more than
// the server had room for), and every frame sounds once it takes frames
// again: nothing lost, nothing twice.
TEST_P(SinkStall, HoldsTheDacAndLosesNothing) {
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(stall(true));
    std::this_thread::sleep_for(200ms);
    const size_t before = dac.pulled();
    std::this_thread::sleep_for(2000ms);
    const size_t during = dac.pulled() - before;
    ASSERT_NO_FATAL_FAILURE(stall(false));
    EXPECT_LT(during, static_cast<size_t>(kRate) / 2) << "the DAC played on while the server took nothing";
    std::this_thread::sleep_for(1000ms);
    sink.drain();
    std::this_thread::sleep_for(200ms);
    std::vector<int64_t> v = counted(rec.stop());
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front(), 0);
    std::vector<Jump> j = jumps(v);
    // A suspended sink suspends its monitor too, which drops what it had not
    // yet handed to the recorder: at most the recorder's latency, there.
    if (GetParam() == Stall::suspended_sink && j.size() == 1 && j[0].frames > 0 &&
        j[0].frames <= kRate * kCaptureLatencyMs / 1000)
        j.clear();
    EXPECT_TRUE(j.empty()) << describe(jumps(v), v);
    EXPECT_EQ(static_cast<size_t>(v.back() + 1), dac.pulled());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SinkStall, ::testing::Values(Stall::suspended_sink, Stall::frozen_server),
                         [](const ::testing::TestParamInfo<Stall>& p) {
                             return std::string(p.param == Stall::suspended_sink ? "SuspendedSink" : "FrozenServer");
                         });

TEST_F(SinkOnPulse, DropReturnsWhileTheServerIsFrozen) {
    std::this_thread::sleep_for(500ms);
    server.freeze(true);
    std::this_thread::sleep_for(100ms);
    auto dropped = std::async(std::launch::async, [&] { sink.drop(); });
    const bool ended = dropped.wait_for(5s) == std::future_status::ready;
    server.freeze(false);
    EXPECT_TRUE(ended) << "drop waited for the frozen server";
    dropped.wait();
}

// The server killed and started again: the sink opens it again and plays
// on from about where the old one's sound stopped (what the old server
// still held is written again), with no failure.
TEST_F(SinkOnPulse, AServerThatComesBackGetsTheStreamFromWhereItsSoundStopped) {
    std::this_thread::sleep_for(1000ms);
    server.kill_now();
    const std::vector<int64_t> first = counted(rec.stop());
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(server.start_again()) << server.failure();
    MonitorRecorder again(kRate, dir.file("again.raw"));
    ASSERT_TRUE(again.wait_started()) << "parec recorded nothing";
    // Wait for the sound to come back, then a second of it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && first_sound_frame(read_samples(dir.file("again.raw"))) ==
                                                              std::string::npos)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(sink.failure(), nullptr) << sink.failure();
    sink.drain();
    const std::vector<int64_t> second = counted(again.stop());
    ASSERT_FALSE(second.empty()) << "no sound from the server started again";
    EXPECT_TRUE(jumps(second).empty()) << describe(jumps(second), second);
    // The old server's last frames may not have reached its recorder; what
    // the new one starts with lies within a tenth of a second of them.
    const int64_t gap = second.front() - (first.back() + 1);
    EXPECT_LE(gap, kRate / 10) << gap << " frames lost between the servers";
    EXPECT_GE(gap, -kRate / 10) << -gap << " frames played twice";
}

// ALSA's null device takes frames as fast as they come: the wall clock sets
// the pace, at most kPaceMargin faster than the rate after the reserve.
TEST(SinkWithoutAClock, IsPacedByTheWallClock) {
    TempDir dir;
    ScopedEnv pulse("PULSE_SERVER", "unix:" + dir.file("no-server"));
    ScopedEnv home("HOME", dir.path());
    write_asoundrc(dir.path(), "type null");
    reload_alsa_config();
    CountingDac dac;
    RealtimeSink sink(dac);
    ASSERT_TRUE(sink.prepare(kRate)) << sink.failure();
    ASSERT_EQ(sink.describe().rfind("ALSA (", 0), 0u) << sink.describe();
    const auto t0 = std::chrono::steady_clock::now();
    sink.open(kRate);
    std::this_thread::sleep_for(1000ms);
    sink.drop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double most = seconds * kRate * RealtimeSink::kPaceMargin + kRate * RealtimeSink::kReserveMs / 1000.0;
    EXPECT_LE(static_cast<double>(dac.pulled()), most) << "faster than the clock allows";
    EXPECT_GE(static_cast<double>(dac.pulled()), seconds * kRate / 2) << "the sink hardly played";
    reload_alsa_config();
}

}  // namespace
