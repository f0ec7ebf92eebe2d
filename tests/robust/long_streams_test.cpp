// Long clean streams from two encoders (twolame and ffmpeg's mp2), made here
// from sox signals of steady tones, sweeps and noise (a steady tone repeats
// its side information at the same place in frame after frame): every frame
// is found where the headers' lengths place it, the PCM is that of the same
// frames decoded one by one at those places, and it is within 1 LSB of
// mpg123's; a free-format stream's is that of the same frames with the fixed
// bit-rate index of their length written in (the allocation table of their
// actual bit rate).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "decode/decoder.h"
#include "param_names.h"
#include "pcm_compare.h"
#include "run_process.h"
#include "temp_dir.h"

using namespace harlune;

namespace {

struct LongCase {
    const char* name;
    bool twolame;       // else ffmpeg
    int rate;
    int channels;
    int kbps;
    bool crc;           // twolame only
    const char* extra;  // twolame's further switches
    int free_length;    // bytes of a free-format frame; 0: the header's length
    int fixed_index;    // free format: the bit-rate index of frames that long
};
inline void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

constexpr int kSeconds = 180;

// The signal, 30 s of each: a steady tone, a sweep, pink noise, a square
// wave, brown noise, a softer tone.
std::string make_signal(const TempDir& dir, int rate, int channels) {
    const std::string wav = dir.file("signal.wav");
    const ProcessResult r = run_process(
        {"sox", "-R", "-n", "-b", "16", "-r", std::to_string(rate), "-c", std::to_string(channels), wav, "synth", "30",
         "sine", "440", ":", "synth", "30", "sine", "200-8000", ":", "synth", "30", "pinknoise", ":", "synth", "30",
         "square", "300", ":", "synth", "30", "brownnoise", ":", "synth", "30", "sine", "3000", "vol", "0.5"});
    EXPECT_EQ(r.exit_code, 0) << "sox is needed on PATH for this test: " << r.err;
    return wav;
}

std::string encode(const TempDir& dir, const LongCase& c, const std::string& wav) {
    const std::string out = dir.file("stream.mp2");
    std::vector<std::string> argv;
    if (c.twolame) {
        argv = {"twolame", "--quiet", "-b", std::to_string(c.kbps), "-m", c.channels == 1 ? "m" : "j"};
        if (c.crc) argv.push_back("-p");
        if (c.extra[0] != '\0') argv.push_back(c.extra);
        argv.insert(argv.end(), {wav, out});
    } else {
        argv = {"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "mp2", "-b:a", std::to_string(c.kbps) + "k", "-f",
                "mp2", out};
    }
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << " is needed on PATH for this test: " << r.err;
    return out;
}

// The frames' places: each frame follows the one before by its header's
// length (or the free-format length).
std::vector<int64_t> walk(const std::string& s, int free_length) {
    std::vector<int64_t> out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
        FrameHeader h;
        h.id = (b(1) >> 3) & 1;
        h.layer = 4 - ((b(1) >> 1) & 3);
        h.bitrate_index = b(2) >> 4;
        h.sampling_index = (b(2) >> 2) & 3;
        h.padding = (b(2) >> 1) & 1;
        const int length = h.bitrate_index == 0 ? free_length + h.padding : bitwriter::header_frame_bytes(h);
        if (length <= 0) break;
        out.push_back(static_cast<int64_t>(at));
        at += static_cast<size_t>(length);
    }
    return out;
}

void append(Samples& pcm, const FrameResult& r) {
    for (int i = 0; i < r.frames; ++i) {
        pcm.push_back(r.left[i]);
        pcm.push_back(r.right[i]);
    }
}

Samples decode_all(const std::string& path) {
    Samples pcm;
    Decoder d(open_file_source(path));
    for (FrameResult r = d.next(); r.status != FrameStatus::end_of_data; r = d.next()) append(pcm, r);
    return pcm;
}

class LongCleanStream : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongCleanStream, EveryFrameFoundAndDecodedAsOneByOne) {
    const LongCase& c = GetParam();
    TempDir dir;
    const std::string stream = encode(dir, c, make_signal(dir, c.rate, c.channels));
    const std::vector<int64_t> frames = walk(read_file(stream), c.free_length);
    const int per_second = c.rate / 1152;
    ASSERT_GE(frames.size(), static_cast<size_t>(kSeconds * per_second));

    // The whole stream as the frame search finds it.
    std::vector<int64_t> found;
    Samples pcm;
    {
        Decoder d(open_file_source(stream));
        while (d.read_header()) {
            found.push_back(d.frame_position());
            const FrameResult r = d.decode();
            ASSERT_EQ(r.status, FrameStatus::decoded) << "frame " << found.size() - 1;
            append(pcm, r);
        }
    }
    EXPECT_EQ(found, frames);

    // Each frame at its place.
    Samples one_by_one;
    {
        Decoder d(open_file_source(stream));
        for (const int64_t at : frames) {
            ASSERT_TRUE(d.seek(at));
            const FrameResult r = d.next();
            ASSERT_EQ(d.frame_position(), at);
            append(one_by_one, r);
        }
    }
    EXPECT_TRUE(pcm == one_by_one);

    if (c.free_length > 0) {
        std::string fixed = read_file(stream);
        for (const int64_t at : frames) {
            char& b = fixed[static_cast<size_t>(at) + 2];
            b = static_cast<char>((b & 0x0F) | c.fixed_index << 4);
        }
        write_file(dir.file("fixed.mp2"), fixed);
        EXPECT_TRUE(pcm == decode_all(dir.file("fixed.mp2")));
        return;
    }
    const ProcessResult peer = run_process({"mpg123", "-q", "-s", "-w", dir.file("peer.wav"), stream});
    ASSERT_EQ(peer.exit_code, 0) << "mpg123 is needed on PATH for this test: " << peer.err;
    const WavFile ref = parse_wav(read_file(dir.file("peer.wav")));
    ASSERT_TRUE(ref.valid);
    const Samples ours = c.channels == 1 ? channel_of(pcm, 0) : pcm;
    ASSERT_EQ(ours.size(), ref.data.size());
    EXPECT_LE(difference(ours, 0, ref.data, 0, ours.size()).max, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Robust, LongCleanStream,
    ::testing::Values(LongCase{"twolame_24k_mono_144_crc", true, 24000, 1, 144, true, "", 0, 0},
                      LongCase{"twolame_24k_mono_160", true, 24000, 1, 160, false, "", 0, 0},
                      LongCase{"twolame_24k_stereo_160_crc", true, 24000, 2, 160, true, "", 0, 0},
                      LongCase{"twolame_48k_mono_192_crc", true, 48000, 1, 192, true, "", 0, 0},
                      LongCase{"twolame_48k_stereo_384", true, 48000, 2, 384, false, "", 0, 0},
                      LongCase{"twolame_48k_stereo_384_crc", true, 48000, 2, 384, true, "", 0, 0},
                      LongCase{"twolame_48k_stereo_vbr", true, 48000, 2, 192, false, "-V5", 0, 0},
                      // 192 kbit/s at 48 kHz: 576 bytes a frame, index 10.
                      LongCase{"twolame_48k_stereo_free_format", true, 48000, 2, 192, false, "--freeformat", 576, 10},
                      LongCase{"ffmpeg_24k_mono_144", false, 24000, 1, 144, false, "", 0, 0},
                      LongCase{"ffmpeg_24k_stereo_160", false, 24000, 2, 160, false, "", 0, 0},
                      LongCase{"ffmpeg_48k_mono_224", false, 48000, 1, 224, false, "", 0, 0},
                      LongCase{"ffmpeg_48k_mono_384", false, 48000, 1, 384, false, "", 0, 0},
                      LongCase{"ffmpeg_48k_stereo_384", false, 48000, 2, 384, false, "", 0, 0}),
    [](const ::testing::TestParamInfo<LongCase>& p) { return std::string(p.param.name); });

}  // namespace
