// The rewind arithmetic and the key actions on the frame loop's state, with
// a recording stand-in for the device.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <string>
#include <vector>

#include "common/output_device.h"
#include "common/globals.h"
#include "common/types.h"
#include "player/playback.h"
#include "run_process.h"
#include "stream/bitstream.h"

namespace {

std::vector<std::string> device_calls;

// Records the calls the keys make; no other operation may be reached.
class RecordingDevice : public harlune::OutputDevice {
public:
    void init(const std::vector<std::string>&) override { device_calls.push_back("init"); }
    const char* name() override { return "recording"; }
    const char* usage() override { return ""; }
    void open(int, int) override { device_calls.push_back("open"); }
    int rate() override { return 44100; }
    void volume(int) override { device_calls.push_back("volume"); }
    void write(int, const int16_t*, const int16_t*) override { device_calls.push_back("write"); }
    void flush() override { device_calls.push_back("flush"); }
    void close() override { device_calls.push_back("close"); }
    void abort() override { device_calls.push_back("abort"); }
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
        RewindCase{2097200, 191, 1152, 44100, 2097009, 2097008, 54778, 43416}));

class KeyActions : public ::testing::Test {
protected:
    void SetUp() override {
        device_calls.clear();
        resync_pending = false;
        // A file of 64 KB whose byte at offset k is k mod 251, so the reader's
        // position after a seek can be read back from the data.
        std::string data(65536, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
        write_file(dir.file("f"), data);
        bs_open(bs, dir.file("f").c_str());
        s.first_frame_pending = false;
        s.samples_per_frame = 1152;
        s.stream_rate = 44100;
        s.seconds_per_frame = 1152.0 / 44100;
        s.rewind_frames = 191;
    }
    void TearDown() override { bs_close(bs); }
    TempDir dir;
    BitStream bs;
    PlaybackState s;
    SeekIndex index;
    RecordingDevice device;
};

TEST_F(KeyActions, RewindSeeksToTheIndexedFrame) {
    index.position[19] = 40000;
    s.frame_number = 500;
    s.skip_synthesis = true;
    handle_key('B', s, index, bs, device);
    EXPECT_EQ(s.frame_number, 304);
    EXPECT_EQ(s.start_frame, 309);
    EXPECT_FALSE(s.skip_synthesis);
    EXPECT_TRUE(resync_pending);
    EXPECT_EQ(getbits(bs, 8), 40000u % 251);
    EXPECT_TRUE(device_calls.empty());
}

TEST_F(KeyActions, FastForwardTogglesAndFlushes) {
    s.start_frame = 77;
    handle_key('f', s, index, bs, device);
    EXPECT_TRUE(s.skip_synthesis);
    EXPECT_EQ(s.start_frame, 0);
    handle_key('F', s, index, bs, device);
    EXPECT_FALSE(s.skip_synthesis);
    EXPECT_EQ(device_calls, (std::vector<std::string>{"flush", "flush"}));
}

TEST_F(KeyActions, StopKeysAbortAndOthersAreIgnored) {
    for (int key : std::initializer_list<int>{0, 'a', 'q', 13, 255}) handle_key(key, s, index, bs, device);
    EXPECT_TRUE(device_calls.empty());
    EXPECT_FALSE(s.stop_requested);
    handle_key(' ', s, index, bs, device);
    EXPECT_TRUE(s.stop_requested);
    EXPECT_EQ(device_calls, std::vector<std::string>{"abort"});
}

// A key source with one key waiting, or none.
class OneKey : public harlune::KeySource {
public:
    explicit OneKey(int key) : key_(key) {}
    int key_ready() override { return key_ >= 0; }
    int key_read() override {
        ++reads;
        const int k = key_;
        key_ = -1;
        return k;
    }
    int reads = 0;

private:
    int key_;
};

TEST_F(KeyActions, PollReadsOnlyAWaitingKeyAndActsOnIt) {
    OneKey none(-1);
    poll_keys(s, index, bs, device, none);
    EXPECT_EQ(none.reads, 0);
    EXPECT_TRUE(device_calls.empty());
    OneKey esc(27);
    poll_keys(s, index, bs, device, esc);
    poll_keys(s, index, bs, device, esc);  // one key, acted on once
    EXPECT_EQ(esc.reads, 1);
    EXPECT_TRUE(s.stop_requested);
    EXPECT_EQ(device_calls, std::vector<std::string>{"abort"});
}

TEST_F(KeyActions, TabRequestsArePacedByLayer) {
    FrameHeader h;
    for (int layer : {1, 2}) {
        s.tab_pending = false;
        s.resync_delay = 0;
        std::vector<int> issued;
        for (int pass = 0; pass < 40; ++pass) {
            if (pass < 5) handle_key(9, s, index, bs, device);  // Tab in five consecutive passes
            resync_pending = false;
            h.layer = layer;
            update_resync_delay(s, h);
            if (resync_pending) issued.push_back(pass);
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
