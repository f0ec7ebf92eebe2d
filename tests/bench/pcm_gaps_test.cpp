// bench/pcm_gaps.py on made-up captures: raw PCM and WAV files alike (a
// WAV header is not taken for sound), silence inserted, jumps forward and
// back by their length, frames from nowhere, and a capture gone wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "run_process.h"
#include "temp_dir.h"

namespace {

// Runs a Python script as a child process on synthetic stereo captures and compares its one-line
// report with the expected text. Each table entry builds a capture from a reference of seeded
// noise by cutting, repeating or padding frames. The parameterised test writes both, raw or
// wrapped in a WAV header, and passes their paths to the script. A separate test covers raw input
// given without a rate.
constexpr int kRate = 44100;
const std::string kScript = std::string(HARLUNE_SOURCE_DIR) + "/bench/pcm_gaps.py";

// n frames of noise, never zero, as raw s16le stereo.
std::string noise(size_t n, uint32_t seed) {
    // The seed fixes the bytes, so expected reports stay valid between runs; another seed gives
    // frames foreign to the reference.
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; i < 2 * n; ++i) {
        // The magnitude is 1 to 30000, so no sample can be mistaken for inserted silence.
        int v = static_cast<int>(rng() % 30000) + 1;
        if (rng() & 1) v = -v;
        // Going through unsigned gives the two's complement bytes: -2 becomes 0xFFFE, stored as FE
        // FF.
        const auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Half-open range in frames of 4 bytes; substr throws if `from` lies past the end.
std::string frames(const std::string& pcm, size_t from, size_t to) { return pcm.substr(4 * from, 4 * (to - from)); }
std::string silence(size_t n) { return std::string(4 * n, '\0'); }

std::string wav(const std::string& data) {
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return s;
    };
    // The RIFF size leaves out its own 8 bytes: 44 header bytes less 8 gives 36, plus the data.
    return "RIFF" + le(static_cast<uint32_t>(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
           le(kRate, 4) + le(kRate * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) +
           data;
}

struct GapsCase {
    const char* name;
    bool capture_as_wav;
    bool pcm_as_wav;
    // A plain function pointer, so the table's lambdas cannot capture anything.
    std::string (*capture)(const std::string& pcm);
    const char* line;  // what the script prints
};

// At 44100 frames a second, 441 frames are 10 ms. In BackwardJumpAfterSilence the jump comes at
// frame 66150 (1500 ms), after which 882 zero frames give 20 ms, and resuming at 22050 goes back
// 44100 frames (1000 ms). Replayed frames count again, so matched is 66150 + 66150 = 132300, more
// than the reference holds.
const GapsCase kCases[] = {
    {"SameAfterLeadingSilence", false, false,
     [](const std::string& p) { return silence(300) + p + silence(100); },
     "gaps=0 zeros_ms=0.0 lost_ms=0.0 back_ms=0.0 foreign_ms=0.0 wrong=0 matched=88200 of=88200"},
    {"WavHeaderIsNoSound", true, true, [](const std::string& p) { return p; },
     "gaps=0 zeros_ms=0.0 lost_ms=0.0 back_ms=0.0 foreign_ms=0.0 wrong=0 matched=88200 of=88200"},
    {"SilenceInsertedThenOn", true, false,
     [](const std::string& p) { return frames(p, 0, 44100) + silence(441) + frames(p, 44100, 88200); },
     "gaps=1 zeros_ms=10.0 lost_ms=0.0 back_ms=0.0 foreign_ms=0.0 wrong=0 matched=88200 of=88200 1000ms:+10.0>0.0"},
    {"ForwardJump", false, true,
     [](const std::string& p) { return frames(p, 0, 22050) + frames(p, 44100, 88200); },
     "gaps=1 zeros_ms=0.0 lost_ms=500.0 back_ms=0.0 foreign_ms=0.0 wrong=0 matched=66150 of=88200 500ms:+0.0>500.0"},
    {"BackwardJumpAfterSilence", true, true,
     [](const std::string& p) { return frames(p, 0, 66150) + silence(882) + frames(p, 22050, 88200); },
     "gaps=1 zeros_ms=20.0 lost_ms=0.0 back_ms=1000.0 foreign_ms=0.0 wrong=0 matched=132300 of=88200 "
     "1500ms:+20.0<1000.0"},
    {"ForeignFramesAtAJump", false, false,
     [](const std::string& p) { return frames(p, 0, 44100) + noise(441, 99) + frames(p, 66150, 88200); },
     "gaps=1 zeros_ms=0.0 lost_ms=500.0 back_ms=0.0 foreign_ms=10.0 wrong=0 matched=66150 of=88200 "
     "1000ms:+0.0>500.0~10.0"},
    {"WrongForGood", false, false, [](const std::string& p) { return frames(p, 0, 44100) + noise(44100, 7); },
     "gaps=0 zeros_ms=0.0 lost_ms=0.0 back_ms=0.0 foreign_ms=0.0 wrong=1 matched=44100 of=88200"},
};

class PcmGaps : public ::testing::TestWithParam<GapsCase> {};

TEST_P(PcmGaps, DescribesTheCapture) {
    const GapsCase& c = GetParam();
    TempDir dir;
    // Two seconds of sound; the `of=88200` in the expected lines depends on this length.
    const std::string pcm = noise(88200, 1);
    const std::string capture = c.capture(pcm);
    const std::string cap_path = dir.file(c.capture_as_wav ? "capture.wav" : "capture.raw");
    const std::string pcm_path = dir.file(c.pcm_as_wav ? "pcm.wav" : "pcm.raw");
    write_file(cap_path, c.capture_as_wav ? wav(capture) : capture);
    write_file(pcm_path, c.pcm_as_wav ? wav(pcm) : pcm);
    std::vector<std::string> argv = {"python3", kScript, cap_path, pcm_path};
    // The rate is needed only when neither file is a WAV file.
    if (!c.capture_as_wav && !c.pcm_as_wav) argv.push_back(std::to_string(kRate));
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Captures, PcmGaps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GapsCase>& p) { return std::string(p.param.name); });

TEST(PcmGapsUsage, RawFilesWithoutARateAreRefused) {
    TempDir dir;
    write_file(dir.file("a.raw"), noise(100, 1));
    const ProcessResult r = run_process({"python3", kScript, dir.file("a.raw"), dir.file("a.raw")});
    EXPECT_NE(r.exit_code, 0);
    // Checking the message keeps an unrelated failure, such as a script that cannot start, from
    // passing as the refusal.
    EXPECT_NE(r.err.find("RATE is needed"), std::string::npos) << r.err;
}

}  // namespace
