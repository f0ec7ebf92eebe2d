// The real-time sink against a private PulseAudio server: a flush drops what
// the server holds, a server that takes nothing does not stop the DAC, and
// stopping waits for neither.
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
    size_t pulled() const { return pulled_.load(); }

private:
    uint32_t next_ = 0;  // the sink's thread only
    std::atomic<size_t> pulled_{0};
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
    int64_t frames;  // how many frames were skipped
};

std::vector<Jump> jumps(const std::vector<int64_t>& v) {
    std::vector<Jump> j;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != v[i - 1] + 1) j.push_back({i, v[i] - v[i - 1] - 1});
    return j;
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
    MonitorRecorder rec{kRate, dir.file("rec.raw")};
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
    EXPECT_TRUE(jumps(v).empty()) << jumps(v).size() << " gaps, the first after frame " << v[jumps(v)[0].at - 1];
    EXPECT_EQ(static_cast<size_t>(v.back() + 1), dac.pulled()) << "drain did not play out what was pulled";
}

TEST_F(SinkOnPulse, FlushDropsWhatTheServerHoldsAndPlayGoesOn) {
    std::this_thread::sleep_for(1000ms);
    sink.flush();
    std::this_thread::sleep_for(1000ms);
    sink.drop();
    std::vector<int64_t> v = counted(rec.stop());
    std::vector<Jump> j = jumps(v);
    ASSERT_EQ(j.size(), 1u) << "the flush should make exactly one jump";
    // What the server held: most of its quarter second.
    EXPECT_GT(j[0].frames, kRate / 10) << "only " << j[0].frames << " frames dropped";
    EXPECT_LT(j[0].frames, kRate) << j[0].frames << " frames dropped";
    // Play went on after it.
    EXPECT_GT(v.size() - j[0].at, static_cast<size_t>(kRate) / 2);
}

TEST_F(SinkOnPulse, ASuspendedSinkDoesNotStopTheDac) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.suspend(true));
    std::this_thread::sleep_for(200ms);
    const size_t before = dac.pulled();
    std::this_thread::sleep_for(2000ms);
    const size_t during = dac.pulled() - before;
    server.suspend(false);
    // Two seconds of wall clock, less the time before the stall counts.
    EXPECT_GT(during, static_cast<size_t>(kRate) / 2) << "the DAC stood still while the sink was suspended";
    EXPECT_LT(during, static_cast<size_t>(kRate) * 3) << "the DAC ran faster than the clock";
}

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

}  // namespace
