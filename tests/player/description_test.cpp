// The stream description printed at the first frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "decode/frame.h"
#include "bitwriter.h"
#include "player/stream_description.h"

using namespace harlune;
using bitwriter::make_header;

namespace {

// Runs one case: fills a FrameInfo with the given header, lets describe_stream print, and returns
// everything it wrote to stdout as one string. From the divisor only 2 matters: it sets the
// half-rate flag, any other value clears it.
std::string describe(const FrameHeader& h, int play_rate, int divisor) {
    FrameInfo info;
    info.header = h;
    // Google Test allows one stdout capture at a time, so each call must reach GetCapturedStdout
    // below before the next one starts.
    testing::internal::CaptureStdout();
    describe_stream(info, play_rate, divisor == 2);
    // Pushes text still held in the stdio buffer out to the capture before it is read back.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Covers the wording of each layer, mode and CRC flag, and when the "playing in" line appears. A
// small gap in rate counts as equal: 44500 against 44100 Hz prints no such line. A stream rate of
// 0 gets the line but no percentage, as there is nothing to compare with.
TEST(StreamDescription, LayerModeRateAndPlayingRate) {
    struct Case {
        // The rows show the argument order: layer, bit rate index, sample rate index (0 is 44100,
        // 1 is 48000, 2 is 32000, 3 is reserved), then mode (0 stereo, 1 joint, 2 dual, 3 single).
        FrameHeader header;
        // play_rate is the output rate after any halving, so the percentage compares play_rate *
        // divisor with the stream: 44100 * 2 against 44100 gives 100.0 % faster.
        int play_rate, divisor;
        const char* expected;
    } cases[] = {
        {make_header(2, 10, 0, 1), 44100, 1, "  music specs: layerII, joint-stereo, 192kbps, 44100Hz\n"},
        {make_header(1, 12, 1, 0, 0, true), 44100, 1,
         "  music specs: layerI, stereo, 384kbps, 48000Hz, CRC-check\n  playing in : 44100Hz\n"
         "  (8.1 % slower than the stream; -XN plays at its own rate)\n"},
        {make_header(2, 4, 2, 3), 33080, 1,
         "  music specs: layerII, single-channel, 64kbps, 32000Hz\n  playing in : 33080Hz\n"
         "  (3.4 % faster than the stream; -XN plays at its own rate)\n"},
        {make_header(3, 9, 0, 2), 44500, 1, "  music specs: layerIII, dual-channel, 128kbps, 44100Hz\n"},
        {make_header(2, 8, 0, 0), 22050, 2,
         "  music specs: layerII, stereo, 128kbps, 44100Hz\n  playing in : 22050Hz (half-rate decode)\n"},
        {make_header(2, 8, 0, 0), 44100, 2,
         "  music specs: layerII, stereo, 128kbps, 44100Hz\n  playing in : 44100Hz (half-rate decode)\n"
         "  (100.0 % faster than the stream; -XN plays at its own rate)\n"},
        // Reserved values: layer "?", bit rate 0, rate 0 (always "differs").
        {make_header(4, 8, 0, 0), 44100, 1, "  music specs: layer?, stereo, 0kbps, 44100Hz\n"},
        {make_header(3, 15, 0, 0), 44100, 1, "  music specs: layerIII, stereo, 0kbps, 44100Hz\n"},
        {make_header(2, 8, 3, 0), 44100, 1,
         "  music specs: layerII, stereo, 128kbps,     0Hz\n  playing in : 44100Hz\n"},
        {make_header(1, 1, 2, 0), 8000, 1,
         "  music specs: layerI, stereo, 32kbps, 32000Hz\n  playing in :  8000Hz\n"
         "  (75.0 % slower than the stream; -XN plays at its own rate)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.header, c.play_rate, c.divisor), c.expected);
}

// The hint after the "playing in" line: how much slower or faster the board
// plays than the stream (halved with -H); none when it plays the stream's own
// rate (44.1 kHz, or any rate with -XN, where the device reports it).
TEST(StreamDescription, HintAtTheBoardsRateOnly) {
    struct Case {
        FrameHeader header;
        // With divisor 2, 16540 * 2 = 33080 against 32000 gives 3.4 % faster, the same hint as at
        // full rate. 24000 * 2 matches 48000, so the "playing in" line stands without a hint.
        int play_rate, divisor;
        const char* expected;
    } cases[] = {
        {make_header(2, 10, 1, 0), 44100, 1,
         "  music specs: layerII, stereo, 192kbps, 48000Hz\n  playing in : 44100Hz\n"
         "  (8.1 % slower than the stream; -XN plays at its own rate)\n"},
        {make_header(2, 10, 2, 0), 33080, 1,
         "  music specs: layerII, stereo, 192kbps, 32000Hz\n  playing in : 33080Hz\n"
         "  (3.4 % faster than the stream; -XN plays at its own rate)\n"},
        {make_header(2, 10, 1, 0), 22050, 2,
         "  music specs: layerII, stereo, 192kbps, 48000Hz\n  playing in : 22050Hz (half-rate decode)\n"
         "  (8.1 % slower than the stream; -XN plays at its own rate)\n"},
        {make_header(2, 10, 2, 0), 16540, 2,
         "  music specs: layerII, stereo, 192kbps, 32000Hz\n  playing in : 16540Hz (half-rate decode)\n"
         "  (3.4 % faster than the stream; -XN plays at its own rate)\n"},
        // 44.1 kHz at the board's 44100 Hz, and -XN: no hint.
        {make_header(2, 10, 0, 0), 44100, 1, "  music specs: layerII, stereo, 192kbps, 44100Hz\n"},
        {make_header(2, 10, 0, 0), 22050, 2,
         "  music specs: layerII, stereo, 192kbps, 44100Hz\n  playing in : 22050Hz (half-rate decode)\n"},
        {make_header(2, 10, 1, 0), 48000, 1, "  music specs: layerII, stereo, 192kbps, 48000Hz\n"},
        {make_header(2, 10, 2, 0), 32000, 1, "  music specs: layerII, stereo, 192kbps, 32000Hz\n"},
        {make_header(2, 10, 1, 0), 24000, 2,
         "  music specs: layerII, stereo, 192kbps, 48000Hz\n  playing in : 24000Hz (half-rate decode)\n"},
    };
    // The whole text is compared, so an unwanted hint fails a row just as a missing one does;
    // later rows still run after a failure.
    for (const Case& c : cases) EXPECT_EQ(describe(c.header, c.play_rate, c.divisor), c.expected);
}
