// Keys while playing, driven from a key file given with -XK (one key taken per
// pass of the frame loop) into the player recording with -XW, so every case
// is deterministic. The recording is matched against the decoder's PCM.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "player_run.h"

namespace {

constexpr size_t kFrame = 1152;  // sample frames per Layer II frame

// A 15-second 44.1 kHz stereo 192 kbit/s Layer II stream (575 frames) of
// sweeping tones, so no stretch of it repeats another.
const std::string& long_stream() {
    static TempDir dir;
    static const std::string path = [] {
        const ProcessResult s = run_process({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16",
                                             dir.file("long.wav"), "synth", "15.0", "sine", "150-4000", "sine",
                                             "900-120", "gain", "-6"});
        EXPECT_EQ(s.exit_code, 0) << "sox is needed on PATH: " << s.err;
        const ProcessResult t =
            run_process({"twolame", "--quiet", "-b", "192", dir.file("long.wav"), dir.file("long.mp2")});
        EXPECT_EQ(t.exit_code, 0) << "twolame is needed on PATH: " << t.err;
        return dir.file("long.mp2");
    }();
    return path;
}

const Samples& long_pcm() {
    static const Samples pcm = decoded(long_stream());
    return pcm;
}

// Keys that arrive at given passes: pass p (0-based frame index p) takes the
// p-th byte; 'x' is ignored.
std::string keys_at(std::vector<std::pair<size_t, char>> at) {
    std::sort(at.begin(), at.end());
    std::string keys(at.back().first + 1, 'x');
    for (auto [pass, key] : at) keys[pass] = key;
    return keys;
}

Recording play_with_keys(const std::string& keys, const std::vector<std::string>& extra = {}) {
    TempDir dir;
    write_file(dir.file("keys"), keys);
    std::vector<std::string> args = {"-XK" + dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    Recording r = record(long_stream(), args);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out;
    return r;
}

// The recording's samples after the start-up silence, stereo interleaved.
Samples audio_of(const Recording& r) {
    EXPECT_TRUE(r.wav.valid);
    if (r.wav.data.size() < kLeadFrames * 2) return {};
    for (size_t i = 0; i < kLeadFrames * 2; ++i) EXPECT_EQ(r.wav.data[i], 0);
    return Samples(r.wav.data.begin() + kLeadFrames * 2, r.wav.data.end());
}

// Length (in samples) of the prefix of `rec` equal to `pcm` from `from`.
size_t matching_run(const Samples& rec, size_t rec_from, const Samples& pcm, size_t from) {
    size_t n = 0;
    while (rec_from + n < rec.size() && from + n < pcm.size() && rec[rec_from + n] == pcm[from + n]) ++n;
    return n;
}

// Position in `rec`, from `from` on, where `pcm` from frame `frame` on
// appears (one granule of it), or npos.
size_t find_frame(const Samples& rec, size_t from, const Samples& pcm, size_t frame) {
    const size_t at = frame * kFrame * 2;
    const auto it = std::search(rec.begin() + static_cast<long>(from), rec.end(), pcm.begin() + static_cast<long>(at),
                                pcm.begin() + static_cast<long>(at + 96 * 2));
    return it == rec.end() ? std::string::npos : static_cast<size_t>(it - rec.begin());
}

bool only_zeros(const Samples& s, size_t from) {
    return std::all_of(s.begin() + static_cast<long>(std::min(from, s.size())), s.end(),
                       [](int16_t v) { return v == 0; });
}

// After a jump the first frame played mixes the older history in; from the
// frame after it on, the output equals the straight decode again. Checks:
// recording = pcm[0, P) + one frame + pcm[resume + 1 ...] + zeros, and returns P.
size_t expect_jump(const Samples& rec, const Samples& pcm, size_t resume) {
    const size_t prefix = matching_run(rec, 0, pcm, 0);
    const size_t at = find_frame(rec, prefix, pcm, resume + 1);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return prefix;
    EXPECT_EQ(at, prefix + kFrame * 2) << "one frame between the cut and frame " << resume + 1;
    const size_t rest = pcm.size() - (resume + 1) * kFrame * 2;
    EXPECT_EQ(matching_run(rec, at, pcm, (resume + 1) * kFrame * 2), rest);
    EXPECT_TRUE(only_zeros(rec, at + rest));
    return prefix;
}

TEST(Keys, RewindAfter100FramesGoesBackToTheStart) {
    const Recording r = play_with_keys(keys_at({{99, 'B'}}));
    const Samples rec = audio_of(r);
    const size_t prefix = expect_jump(rec, long_pcm(), 0);
    EXPECT_LT(prefix, 100 * kFrame * 2);
    // The progress line goes back to frame 0 and 0 seconds.
    EXPECT_NE(r.run.err.find("Frame:     77 /     2sec\rFrame:      0 /     0sec\r"), std::string::npos);
    EXPECT_NE(r.run.out.find("  total frame:    575      \n"), std::string::npos);
}

TEST(Keys, RewindAfter500FramesLandsOnFrame309) {
    // Target 500 - 191 = 309; decoding resumes at 304 (entry 19) and frames
    // 304..308 pass without output.
    const Recording r = play_with_keys(keys_at({{499, 'b'}}));
    const Samples rec = audio_of(r);
    const size_t prefix = expect_jump(rec, long_pcm(), 309);
    EXPECT_LT(prefix, 500 * kFrame * 2);
    // What was queued when the key came is dropped: at most the ring, the
    // FIFO and the block being filled.
    EXPECT_GT(prefix, (500 * kFrame - 12 * 4096) * 2);
    // seconds = floor(304 x 1152 / 44100) = 7; the accumulator 41508 makes
    // the next second come 3 frames later (41508 + 3 x 1152 >= 44100).
    EXPECT_NE(r.run.err.find("Frame:    304 /     7sec\rFrame:    307 /     8sec\r"), std::string::npos)
        << r.run.err.substr(r.run.err.find("/    13sec"), 120);
}

TEST(Keys, RewindToAMultipleOf16SkipsNothing) {
    // After 207 frames the target is 16 itself.
    const Recording r = play_with_keys(keys_at({{206, 'B'}}));
    const Samples rec = audio_of(r);
    expect_jump(rec, long_pcm(), 16);
    EXPECT_NE(r.run.err.find("Frame:     16 /     0sec\r"), std::string::npos);
}

TEST(Keys, FastForwardTwice) {
    // F at frame 49: output stops (flush); F at frame 69: output resumes with
    // frame 70, after a gap in the history from 49 to 70.
    const Recording r = play_with_keys(keys_at({{49, 'F'}, {69, 'f'}}));
    const Samples rec = audio_of(r);
    const size_t prefix = expect_jump(rec, long_pcm(), 70);
    EXPECT_LE(prefix, 50 * kFrame * 2);
    EXPECT_NE(r.run.out.find("  total frame:    575      \n"), std::string::npos);
}

TEST(Keys, FastForwardDuringStartSkipPlaysAtOnce) {
    // -S300 skips; F at frame 9 cancels the start, so frame 10 is the first
    // played, from an empty history: a fresh decode from frame 10's byte.
    const Recording r = play_with_keys(keys_at({{9, 'F'}}), {"-S300"});
    const std::string bytes = read_file(long_stream());
    const auto frames = frame_offsets(bytes);
    TempDir dir;
    write_file(dir.file("tail.mp2"), bytes.substr(frames[10]));
    expect_recording_holds(r.wav, decoded(dir.file("tail.mp2")));
}

TEST(Keys, TabInFiveConsecutivePassesResyncsTwice) {
    // Tabs at frames 200..204: a resync at the end of pass 200 (the flush
    // comes before frame 201's audio) and the held one 8 passes later
    // (before frame 209's audio); the other presses merge into it. On the
    // recording's virtual clock nothing plays while the ring has room, so
    // the second flush also drops frames 201..208: the sound goes on with
    // frame 209. A resync at any other pass would continue elsewhere.
    const Recording r =
        play_with_keys(keys_at({{200, '\t'}, {201, '\t'}, {202, '\t'}, {203, '\t'}, {204, '\t'}}));
    const Samples rec = audio_of(r);
    const Samples& pcm = long_pcm();
    const size_t first = matching_run(rec, 0, pcm, 0);
    EXPECT_LT(first, 201 * kFrame * 2);
    EXPECT_GT(first, (201 * kFrame - 12 * 4096) * 2);
    const size_t rest = matching_run(rec, first, pcm, 209 * kFrame * 2);
    EXPECT_EQ(rest, pcm.size() - 209 * kFrame * 2);
    EXPECT_TRUE(only_zeros(rec, first + rest));
}

TEST(Keys, SingleTabResyncsAtTheEndOfItsPass) {
    const Recording r = play_with_keys(keys_at({{300, '\t'}}));
    const Samples rec = audio_of(r);
    const Samples& pcm = long_pcm();
    const size_t first = matching_run(rec, 0, pcm, 0);
    EXPECT_LT(first, 301 * kFrame * 2);
    const size_t rest = matching_run(rec, first, pcm, 301 * kFrame * 2);
    EXPECT_EQ(rest, pcm.size() - 301 * kFrame * 2);
    EXPECT_TRUE(only_zeros(rec, first + rest));
}

struct StopCase {
    char key;
};
inline void PrintTo(const StopCase& c, std::ostream* os) { *os << "key " << int(c.key); }
class StopKeys : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopKeys, StopAtOnceAndStillPrintTotals) {
    const Recording r = play_with_keys(keys_at({{29, GetParam().key}}));
    EXPECT_NE(r.run.out.find("  total frame:     30      \n  total time :      0.8sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
    // The board stops at once: the recording is a prefix of the stream and
    // nothing of what was queued follows.
    const Samples rec = audio_of(r);
    EXPECT_EQ(matching_run(rec, 0, long_pcm(), 0), rec.size());
    EXPECT_LT(rec.size(), 30 * kFrame * 2);
}

INSTANTIATE_TEST_SUITE_P(EscAndSpace, StopKeys, ::testing::Values(StopCase{27}, StopCase{' '}),
                         [](const auto& p) { return std::string(p.param.key == 27 ? "Esc" : "Space"); });

TEST(Keys, PipeInputAtItsEndMeansNoKeys) {
    // A key file shorter than the stream: play simply goes on to the end.
    const Recording r = play_with_keys("xyz");
    expect_recording_holds(r.wav, long_pcm());
}

}  // namespace
