// A change of rate or channel count within one input: the board opens again
// at the new format only when it holds for 3 frames in a row; a shorter run
// plays in the format the board has open (a one-channel frame on both
// channels, a frame of another rate as it is), and -D notes each such frame.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "param_names.h"
#include "player_run.h"

namespace {

// Frames [from, to) of a fixture.
std::string frames_of(const std::string& name, size_t from, size_t to) {
    const std::string bytes = read_file(kFixtures + "/" + name);
    const std::vector<size_t> at = frame_offsets(bytes);
    EXPECT_LE(to, at.size());
    const size_t end = to < at.size() ? at[to] : bytes.size();
    return bytes.substr(at[from], end - at[from]);
}

// 44.1 kHz stereo (sample.mp2), and 48 kHz mono (l2_48k_mono_64.mp2).
std::string stereo(size_t from, size_t to) { return frames_of("sample.mp2", from, to); }
std::string mono(size_t from, size_t to) { return frames_of("l2_48k_mono_64.mp2", from, to); }

// 48 kHz stereo Layer II frames, 160 kbit/s, of a tone: [from, to) of it.
std::string stereo48(size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) {
        bitwriter::Layer2Frame f;
        f.header = bitwriter::make_header(2, 10, 1, 0);
        for (int ch = 0; ch < 2; ++ch) {
            f.allocation[ch][1] = 4;
            for (int part = 0; part < 3; ++part) f.scalefactor[ch][part][1] = static_cast<uint8_t>(9 + ch);
            for (int g = 0; g < 12; ++g)
                for (int row = 0; row < 3; ++row)
                    f.sample[g][ch][row][1] = static_cast<uint16_t>((3 * g + row + k + ch) % 15);
        }
        const std::vector<uint8_t> b = bitwriter::build_layer2_frame(f).bytes;
        s.append(b.begin(), b.end());
    }
    return s;
}

// Lines the -D display writes for frames played in the board's format.
int held_frame_lines(const std::string& out) {
    int n = 0;
    for (size_t at = 0; (at = out.find(" frame played as ", at)) != std::string::npos; ++at) ++n;
    return n;
}

struct ShortRunCase {
    const char* name;
    std::string stream;
    int held;  // frames of the other format
};
inline void PrintTo(const ShortRunCase& c, std::ostream* os) { *os << c.name; }

// A channel mode that flips at every frame (a frame of another rate alone
// is not confirmed by a frame of its kind, so it is no frame).
std::string flipping() {
    std::string s = stereo48(0, 10);
    for (size_t k = 0; k < 10; ++k) s += mono(k, k + 1) + stereo48(10 + k, 11 + k);
    return s + stereo48(20, 30);
}

class ShortFormatRun : public ::testing::TestWithParam<ShortRunCase> {};

// The board stays open: the recording is the start-up silence and the
// stream's PCM, each frame as decoded, without a break.
TEST_P(ShortFormatRun, PlaysInTheBoardsFormat) {
    const ShortRunCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.mp2"), c.stream);
    const Recording r = record(dir.file("in.mp2"), {"-D"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, decoded(dir.file("in.mp2")));
    EXPECT_EQ(held_frame_lines(r.run.out), c.held) << r.run.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, ShortFormatRun,
                         ::testing::Values(ShortRunCase{"one_frame", stereo48(0, 10) + mono(0, 1) + stereo48(10, 20), 1},
                                           ShortRunCase{"two_frames", stereo(0, 10) + mono(0, 2) + stereo(10, 20), 2},
                                           ShortRunCase{"at_the_end", stereo(0, 10) + mono(0, 2), 2},
                                           ShortRunCase{"every_other_frame", flipping(), 10}),
                         PrintedName());

// Three frames of the new format: the board plays out and starts again at
// it, with its start-up silence, and again when the first format comes back.
TEST(FormatRun, OfThreeFramesOpensTheBoardAgain) {
    TempDir dir;
    write_file(dir.file("in.mp2"), stereo(0, 10) + mono(0, 3) + stereo(10, 20));
    const Recording r = record(dir.file("in.mp2"), {"-D"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    EXPECT_EQ(held_frame_lines(r.run.out), 0) << r.run.out;
    ASSERT_TRUE(r.wav.valid);
    // Two starts more than in one format: their silences lengthen the recording.
    write_file(dir.file("one.mp2"), stereo(0, 23));
    const Recording one = record(dir.file("one.mp2"));
    ASSERT_TRUE(one.wav.valid);
    EXPECT_GE(r.wav.data.size(), one.wav.data.size() + 2 * 2 * kLeadFrames);
}

}  // namespace
