// The rewind arithmetic and the key actions on the frame loop's state, with
// a recording stand-in for the device.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "pcm86/output_device.h"
#include "stream/header.h"
#include "decode/decoder.h"
#include "player/playback.h"

using namespace harlune;

namespace {

// A device that notes the calls the keys make.
class RecordingDevice : public OutputDevice {
public:
    std::vector<std::string> calls;
    void init(const std::vector<std::string>&) override {}
    const char* name() override { return "recording"; }
    const char* usage() override { return ""; }
    void open(int, int) override { calls.push_back("open"); }
    int rate() override { return 44100; }
    void volume(int) override {}
    void write(int, const int16_t*, const int16_t*) override { calls.push_back("write"); }
    void flush() override { calls.push_back("flush"); }
    void close() override { calls.push_back("close"); }
    void abort() override { calls.push_back("abort"); }
};

struct RewindCase {
    int frame_number;
    int rewind_frames;
    int samples_per_frame;
    int stream_rate;
    int target, aligned, seconds, accumulator;
};
inline void PrintTo(const RewindCase& c, std::ostream* os) {
    *os << "after " << c.frame_number << " frames back " << c.rewind_frames;
}

class Rewind : public ::testing::TestWithParam<RewindCase> {};

TEST_P(Rewind, Plan) {
    const RewindCase c = GetParam();
    const double spf = static_cast<double>(c.samples_per_frame) / c.stream_rate;
    const RewindPlan p = plan_rewind(c.frame_number, c.rewind_frames, spf, c.samples_per_frame, c.stream_rate);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.aligned, c.aligned);
    EXPECT_EQ(p.seconds, c.seconds);
    EXPECT_EQ(p.sample_accumulator, c.accumulator);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewind,
    ::testing::Values(
        // 44.1 kHz Layer II: 191 frames back.
        RewindCase{100, 191, 1152, 44100, 0, 0, 0, 0}, RewindCase{500, 191, 1152, 44100, 309, 304, 7, 41508},
        RewindCase{207, 191, 1152, 44100, 16, 16, 0, 18432},
        // 48 kHz Layer I: 625 frames back.
        RewindCase{1000, 625, 384, 48000, 375, 368, 2, 45312},
        // Beyond the index: decoding resumes at its last entry, 2097136. Its
        // sample count, 2097136 x 1152, is beyond 32 bits.
        RewindCase{3000000, 191, 1152, 44100, 2999809, 2097136, 54782, 14472},
        RewindCase{2097200, 191, 1152, 44100, 2097009, 2097008, 54778, 43416}),
    [](const auto& p) {
        return "After" + std::to_string(p.param.frame_number) + "FramesBack" + std::to_string(p.param.rewind_frames);
    });

// 64 KB with frames at 0 and at 40000, and between them bytes k mod
// 251 (never 0xFF, so never a sync word), so where the decoder finds its next
// frame tells where it was sent.
std::vector<uint8_t> two_frames() {
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    // Two frames back to back at each place: a frame in junk is one when the
    // next begins where it ends.
    const std::vector<uint8_t> frame = bitwriter::build_raw_frame(bitwriter::make_header(2, 8, 0, 0));
    for (size_t at : {size_t{0}, frame.size(), size_t{40000}, 40000 + frame.size()})
        std::copy(frame.begin(), frame.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    return data;
}

class KeyActions : public ::testing::Test {
protected:
    void SetUp() override {
        s.first_frame_pending = false;
        s.samples_per_frame = 1152;
        s.stream_rate = 44100;
        s.seconds_per_frame = 1152.0 / 44100;
        s.rewind_frames = 191;
    }
    void key(int code) { handle_key(code, s, index, KeyTargets{decoder, device}); }
    const std::vector<std::string>& device_calls() const { return device.calls; }
    Decoder decoder{std::make_unique<MemorySource>(two_frames())};
    RecordingDevice device;
    PlaybackState s;
    SeekIndex index;
};

TEST_F(KeyActions, RewindSeeksToTheIndexedFrame) {
    index.position[19] = 40000;
    s.frame_number = 500;
    s.skip_synthesis = true;
    key('B');
    EXPECT_EQ(s.frame_number, 304);
    EXPECT_EQ(s.start_frame, 309);
    EXPECT_FALSE(s.skip_synthesis);
    EXPECT_TRUE(s.resync_pending);
    ASSERT_TRUE(decoder.read_header());
    EXPECT_EQ(decoder.frame_position(), 40000);
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(KeyActions, FastForwardTogglesAndFlushes) {
    s.start_frame = 77;
    key('f');
    EXPECT_TRUE(s.skip_synthesis);
    EXPECT_EQ(s.start_frame, 0);
    key('F');
    EXPECT_FALSE(s.skip_synthesis);
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"flush", "flush"}));
    // The decoder was not moved.
    ASSERT_TRUE(decoder.read_header());
    EXPECT_EQ(decoder.frame_position(), 0);
}

TEST_F(KeyActions, StopKeysAbortAndOthersAreIgnored) {
    for (int code : std::initializer_list<int>{0, 'a', 'z', 'x', 13, 255}) key(code);
    EXPECT_TRUE(device_calls().empty());
    EXPECT_FALSE(s.stop_requested);
    EXPECT_FALSE(s.next_requested);
    // ESC, space and Q in either case stop the run.
    for (int code : std::initializer_list<int>{' ', 27, 'Q', 'q'}) {
        s.stop_requested = false;
        device.calls.clear();
        key(code);
        EXPECT_TRUE(s.stop_requested) << code;
        EXPECT_FALSE(s.next_requested) << code;
        EXPECT_EQ(device_calls(), std::vector<std::string>{"abort"}) << code;
    }
}

// Keys in a queue, counting the reads.
class QueuedKeys : public KeySource {
public:
    std::vector<int> keys;
    int reads = 0;
    int key_ready() override { return keys.empty() ? 0 : 255; }
    int key_read() override {
        ++reads;
        const int k = keys.front();
        keys.erase(keys.begin());
        return k;
    }
};

// While the device waits for room a key is taken ahead, one at a time, and
// handled by the next poll as if read there; only a stop key ends the wait.
TEST_F(KeyActions, KeyTakenWhileWaitingIsHandledByTheNextPoll) {
    QueuedKeys keys;
    EXPECT_FALSE(take_key_while_waiting(keys, s));  // nothing there
    keys.keys = {'p', 27};
    EXPECT_FALSE(take_key_while_waiting(keys, s));
    EXPECT_FALSE(take_key_while_waiting(keys, s));  // 'p' waits; ESC is not read past it
    EXPECT_EQ(keys.reads, 1);
    EXPECT_TRUE(device_calls().empty());
    poll_keys(keys, s, index, KeyTargets{decoder, device});
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(keys.reads, 1);  // the poll took the waiting 'p', not the next key
    EXPECT_TRUE(take_key_while_waiting(keys, s));
    EXPECT_TRUE(take_key_while_waiting(keys, s));  // still the stop key, until polled
    EXPECT_FALSE(s.stop_requested);
    poll_keys(keys, s, index, KeyTargets{decoder, device});
    EXPECT_TRUE(s.stop_requested);
    EXPECT_EQ(s.pending_key, -1);
    for (int code : {' ', 'Q', 'q'}) {
        keys.keys = {code};
        EXPECT_TRUE(take_key_while_waiting(keys, s)) << code;
        s.pending_key = -1;
    }
}

TEST_F(KeyActions, NextFileDropsWhatIsQueuedAndKeepsTheDevice) {
    for (int code : {'N', 'n'}) {
        s.next_requested = false;
        device.calls.clear();
        key(code);
        EXPECT_TRUE(s.next_requested) << code;
        EXPECT_FALSE(s.stop_requested) << code;
        EXPECT_EQ(device_calls(), std::vector<std::string>{"flush"}) << code;
    }
    // The decoder was not moved.
    ASSERT_TRUE(decoder.read_header());
    EXPECT_EQ(decoder.frame_position(), 0);
}

TEST_F(KeyActions, TabRequestsArePacedByLayer) {
    FrameHeader h;
    for (int layer : {1, 2}) {
        s.tab_pending = false;
        s.resync_delay = 0;
        std::vector<int> issued;
        for (int pass = 0; pass < 40; ++pass) {
            if (pass < 5) key(9);  // Tab in five consecutive passes
            s.resync_pending = false;
            h.layer = layer;
            update_resync_delay(s, h);
            if (s.resync_pending) issued.push_back(pass);
        }
        const int next = layer == 1 ? 24 : 8;
        EXPECT_EQ(issued, (std::vector<int>{0, next})) << "layer " << layer;
    }
    // A frame of another layer never leaves the delay negative.
    h.layer = 3;
    s.tab_pending = true;
    s.resync_delay = 0;
    update_resync_delay(s, h);
    EXPECT_EQ(s.resync_delay, 0);
}

TEST(SeekIndexRecording, EverySixteenthFrameUpToTheLastEntry) {
    static SeekIndex index;
    seek_record(index, 0, 7);
    seek_record(index, 15, 99);
    seek_record(index, 32, 5000000000LL);  // beyond 4 GiB
    seek_record(index, 2097136, 123);
    seek_record(index, 2097152, 456);      // not recorded
    EXPECT_EQ(index.position[0], 7);
    EXPECT_EQ(index.position[1], 0);
    EXPECT_EQ(index.position[2], 5000000000LL);
    EXPECT_EQ(index.position[131071], 123);
}

}  // namespace
