// The WAV format's 4 GiB size limit: a recording that reaches it stops with a
// clear message and keeps a valid file of exactly the limit, instead of
// header sizes that wrap. The limit is made small here so the tests are cheap.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "host/wav_writer.h"
#include "pcm_compare.h"
#include "player/pc98_output.h"
#include "run_process.h"

using namespace harlune;

namespace {

class WavLimit : public ::testing::Test {
protected:
    void TearDown() override { WavWriter::set_data_limit(0); }
    TempDir dir;
};

std::vector<int16_t> frames_of(size_t n, int from) {
    std::vector<int16_t> lr(2 * n);
    for (size_t i = 0; i < lr.size(); ++i) lr[i] = static_cast<int16_t>(from + static_cast<int>(i));
    return lr;
}

TEST_F(WavLimit, HeaderOfTheLargestDataDoesNotWrap) {
    uint8_t h[44];
    for (uint64_t bytes : {WavWriter::kMaxDataBytes, WavWriter::kMaxDataBytes + 4, uint64_t{1} << 33}) {
        WavWriter::make_header(h, 44100, bytes);
        const std::string s(reinterpret_cast<const char*>(h), 44);
        EXPECT_EQ(le32(s, 40), WavWriter::kMaxDataBytes);
        EXPECT_EQ(le32(s, 4), WavWriter::kMaxDataBytes + 36);
    }
    EXPECT_EQ(WavWriter::kMaxDataBytes % 4, 0u);
    EXPECT_LE(WavWriter::kMaxDataBytes + 36, 0xFFFFFFFFull);
}

// Writes that cross the limit keep the frames that fit, then fail with the
// message; later writes add nothing; the file is valid at exactly the limit.
TEST_F(WavLimit, WriterStopsAtTheLimitWithAValidFile) {
    constexpr uint64_t kLimit = 100000;  // 25000 frames
    WavWriter::set_data_limit(kLimit);
    const std::string path = dir.file("w.wav");
    WavWriter w;
    ASSERT_TRUE(w.create(path));
    ASSERT_TRUE(w.start(44100));
    const std::vector<int16_t> a = frames_of(24000, 0);
    ASSERT_TRUE(w.write(a.data(), 24000));
    const std::vector<int16_t> b = frames_of(5000, 100);
    EXPECT_FALSE(w.write(b.data(), 5000));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error(), "WAV file " + path + " reached the 4 GiB limit of the format; recording stopped");
    EXPECT_FALSE(w.write(b.data(), 1));
    EXPECT_FALSE(w.close());

    const WavFile f = parse_wav(read_file(path));
    ASSERT_TRUE(f.valid) << "sizes match the file";
    EXPECT_EQ(f.data_size, kLimit);
    ASSERT_EQ(f.data.size(), kLimit / 2);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), f.data.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 2 * 1000, f.data.begin() + static_cast<long>(a.size())));
}

// Through the device: the player's recording ends with the fatal exit and the
// message, and the board is stopped first.
TEST_F(WavLimit, RecordingThroughTheBoardEndsWithTheMessage) {
    constexpr uint64_t kLimit = 16384 * 5;
    WavWriter::set_data_limit(kLimit);
    auto output = std::make_unique<harlune::Pc98Output>();
    const std::string path = dir.file("board.wav");
    output->init({"W" + path});
    output->open(44100, 2);
    output->volume(100);
    const std::vector<int16_t> lr = frames_of(4096, 7);
    std::vector<int16_t> l(4096), r(4096);
    for (size_t i = 0; i < 4096; ++i) {
        l[i] = lr[2 * i];
        r[i] = lr[2 * i + 1];
    }
    std::string message;
    try {
        for (int i = 0; i < 100; ++i) output->write(4096, l.data(), r.data());
    } catch (const harlune::FatalError& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "WAV file " + path + " reached the 4 GiB limit of the format; recording stopped");
    EXPECT_FALSE(output->machine().board().fifo_ctrl & 0x80) << "play is off";
    EXPECT_EQ(output->machine().callbacks_outstanding(), 0);
    output.reset();  // closes the recording
    const WavFile f = parse_wav(read_file(path));
    ASSERT_TRUE(f.valid);
    EXPECT_EQ(f.data_size, kLimit);
}

}  // namespace
