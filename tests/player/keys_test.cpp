// Keys while playing, driven from a key file given with -XK (one key taken per
// pass of the frame loop) into the player recording with -XW, so every case
// is deterministic. The recording is matched against the decoder's PCM.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Standard error on a terminal, where the progress line is drawn.
    Recording r = record(long_stream(), args, on_terminal());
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
    // The progress line goes back to frame 0 and 0 seconds (15 left).
    EXPECT_NE(r.run.err.find(progress_line(77, 2, 13) + progress_line(0, 0, 15)), std::string::npos);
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
    EXPECT_NE(r.run.err.find(progress_line(304, 7, 8) + progress_line(307, 8, 7)), std::string::npos)
        << r.run.err.substr(r.run.err.find("/    13sec"), 120);
}

TEST(Keys, RewindToAMultipleOf16SkipsNothing) {
    // After 207 frames the target is 16 itself.
    const Recording r = play_with_keys(keys_at({{206, 'B'}}));
    const Samples rec = audio_of(r);
    expect_jump(rec, long_pcm(), 16);
    EXPECT_NE(r.run.err.find(progress_line(16, 0, 15)), std::string::npos);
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

// ------------------------------------------------- pause, volume, arrows, Q, key files

namespace {

constexpr char kRight = 0x1C, kLeft = 0x1D, kUp = 0x1E, kDown = 0x1F;  // the PC-98's cursor-key codes

// The board's attenuation of one sample: the product with the step's gain,
// truncated toward zero (as the DAC does it).
int16_t attenuated(int16_t s, int step) {
    static const int32_t gains[] = {32768, 23198};  // steps 0 and 1 (-3 dB)
    return static_cast<int16_t>(s * gains[step] / 32768);
}

// Length of the run of `rec` from rec_from that is `pcm` from `from` at
// attenuation step 1.
size_t attenuated_run(const Samples& rec, size_t rec_from, const Samples& pcm, size_t from) {
    size_t n = 0;
    while (rec_from + n < rec.size() && from + n < pcm.size() && rec[rec_from + n] == attenuated(pcm[from + n], 1))
        ++n;
    return n;
}

TEST(PauseVolumeAndArrowKeys, PauseTwiceKeepsTheStreamWhole) {
    // P at pass 100 and at pass 106: while paused the DAC takes nothing and
    // five bytes are read, one per poll; the recording is the whole stream,
    // nothing lost, repeated or added.
    const Recording r = play_with_keys(keys_at({{100, 'P'}, {106, 'p'}}));
    expect_recording_holds(r.wav, long_pcm());
    EXPECT_NE(r.run.err.find("  paused"), std::string::npos);
    EXPECT_NE(r.run.out.find("  total frame:    575      \n"), std::string::npos);
}

TEST(PauseVolumeAndArrowKeys, VolumeWhilePausedIsShownWithThePause) {
    const Recording r = play_with_keys(keys_at({{100, 'P'}, {102, '-'}, {104, 'P'}}));
    // Paused after frame 100: 2 seconds played, 13 left.
    EXPECT_NE(r.run.err.find(progress_line(101, 2, 13, "  paused")), std::string::npos);
    EXPECT_NE(r.run.err.find(progress_line(101, 2, 13, "  paused  volume -3 dB")), std::string::npos);
    EXPECT_NE(r.run.err.find(progress_line(101, 2, 13, "  volume -3 dB")), std::string::npos);
}

TEST(PauseVolumeAndArrowKeys, StopWhilePausedEndsTheRun) {
    const Recording r = play_with_keys(keys_at({{50, 'P'}, {53, 'Q'}}));
    EXPECT_NE(r.run.out.find("  total frame:     51      \n"), std::string::npos) << r.run.out;
    const Samples rec = audio_of(r);
    EXPECT_EQ(matching_run(rec, 0, long_pcm(), 0), rec.size());
}

TEST(PauseVolumeAndArrowKeys, NextFileWhilePausedPlaysOn) {
    // N while paused: play resumes, the run goes on to its end.
    const Recording r = play_with_keys(keys_at({{50, 'P'}, {52, 'N'}}));
    EXPECT_NE(r.run.out.find("finished."), std::string::npos);
    EXPECT_NE(r.run.out.find("  total frame:     51      \n"), std::string::npos) << r.run.out;
}

struct VolumeCase {
    const char* name;
    char softer, louder;
};
inline void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }
class VolumeKeys : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeKeys, OneBoardStepSofterThenLouderAtTheRightPlaces) {
    // Softer at pass 150, louder at pass 400: the recording is the stream at
    // full level, then at step 1 (-3 dB) from a point the DAC had reached
    // when the key came (between the decoded frame, less what the ring and
    // the FIFO held, and the frame itself), then at full level again.
    const Recording r = play_with_keys(keys_at({{150, GetParam().softer}, {400, GetParam().louder}}));
    const Samples rec = audio_of(r);
    const Samples& pcm = long_pcm();
    const size_t lag = (8 + 1 + 2) * 4096 * 2;  // ring, block being filled, FIFO (in samples)
    const size_t first = matching_run(rec, 0, pcm, 0);
    EXPECT_LE(first, 151 * kFrame * 2);
    EXPECT_GE(first + lag, 151 * kFrame * 2);
    const size_t soft = attenuated_run(rec, first, pcm, first);
    const size_t second = first + soft;
    EXPECT_LE(second, 401 * kFrame * 2);
    EXPECT_GE(second + lag, 401 * kFrame * 2);
    const size_t rest = matching_run(rec, second, pcm, second);
    EXPECT_EQ(second + rest, pcm.size());
    EXPECT_TRUE(only_zeros(rec, pcm.size()));
    // Shown on the progress line for a moment, then no more.
    EXPECT_NE(r.run.err.find("  volume -3 dB" + kLineOff + "\r"), std::string::npos) << r.run.err.substr(0, 400);
    const size_t last_note = r.run.err.rfind("  volume 0 dB" + kLineOff + "\r");
    ASSERT_NE(last_note, std::string::npos);
    const size_t next_line = r.run.err.find("Frame:", last_note);
    ASSERT_NE(next_line, std::string::npos);
    EXPECT_EQ(r.run.err.substr(next_line).find("volume"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlusMinusAndArrows, VolumeKeys,
                         ::testing::Values(VolumeCase{"PlusMinus", '-', '+'}, VolumeCase{"Arrows", kDown, kUp}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PauseVolumeAndArrowKeys, LouderAtFullVolumeChangesNothing) {
    const Recording r = play_with_keys(keys_at({{100, '+'}, {101, kUp}}));
    expect_recording_holds(r.wav, long_pcm());
}

TEST(PauseVolumeAndArrowKeys, VolumeStepsFromMinusV) {
    // -V50: attenuation 7; two steps louder give step 5 (-15 dB).
    const Recording r = play_with_keys(keys_at({{10, '+'}, {11, '+'}}), {"-V50"});
    EXPECT_NE(r.run.err.find("volume -18 dB"), std::string::npos);
    EXPECT_NE(r.run.err.find("volume -15 dB"), std::string::npos);
}

TEST(PauseVolumeAndArrowKeys, LeftArrowIsB) {
    const Recording r = play_with_keys(keys_at({{99, kLeft}}));
    const Samples rec = audio_of(r);
    const size_t prefix = expect_jump(rec, long_pcm(), 0);
    EXPECT_LT(prefix, 100 * kFrame * 2);
}

TEST(PauseVolumeAndArrowKeys, RightArrowJumpsFiveSecondsForward) {
    // At pass 99 (100 frames decoded) the target is 100 + 191 = 291: frames
    // 100..290 are decoded without playing, then the sound is resynchronised
    // before frame 291's: what was queued is dropped.
    const Recording r = play_with_keys(keys_at({{99, kRight}}));
    const Samples rec = audio_of(r);
    const Samples& pcm = long_pcm();
    const size_t prefix = matching_run(rec, 0, pcm, 0);
    EXPECT_LT(prefix, 100 * kFrame * 2);
    EXPECT_GT(prefix, (100 * kFrame - 12 * 4096) * 2);
    // Frame 291 follows the cut; its output mixes the history of frame 99
    // in, so from frame 292 on it equals the straight decode.
    const size_t at = find_frame(rec, prefix, pcm, 292);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at, prefix + kFrame * 2);
    EXPECT_EQ(matching_run(rec, at, pcm, 292 * kFrame * 2), pcm.size() - 292 * kFrame * 2);
    EXPECT_NE(r.run.out.find("  total frame:    575      \n"), std::string::npos);
}

TEST(PauseVolumeAndArrowKeys, QStops) {
    const Recording r = play_with_keys(keys_at({{29, 'Q'}}));
    EXPECT_NE(r.run.out.find("  total frame:     30      \n  total time :      0.8sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
}

TEST(PauseVolumeAndArrowKeys, KeyFileEscapeBytesAreSingleKeys) {
    // With -XK, ESC [ C is ESC (a stop) and then nothing: no jump.
    const Recording r = play_with_keys(keys_at({{29, 27}, {30, '['}, {31, 'C'}}));
    EXPECT_NE(r.run.out.find("  total frame:     30      \n"), std::string::npos) << r.run.out;
}

TEST(PauseVolumeAndArrowKeys, StandardInputIsNeverReadForKeys) {
    // A file on standard input (notes, a shell loop's list) is not keys: a
    // space in it stops nothing.
    TempDir dir;
    write_file(dir.file("notes"), "  Q B N\n");
    ProcessOptions o;
    o.stdin_path = dir.file("notes");
    const Recording r = record(long_stream(), {}, o);
    expect_recording_holds(r.wav, long_pcm());
}

TEST(PauseVolumeAndArrowKeys, KeyFileThatCannotBeOpened) {
    const Recording r = record(long_stream(), {"-XK/nonexistent/keys"});
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_EQ(r.run.err, "harlune: Cannot read keys from /nonexistent/keys (No such file or directory).\n");
    EXPECT_EQ(r.run.out.find("Cannot read keys"), std::string::npos) << r.run.out;
}

TEST(PauseVolumeAndArrowKeys, KeysFromAFifo) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("keys").c_str(), 0600), 0);
    // The keys wait in the FIFO before play starts, one taken per pass: the
    // test holds it open for writing (and reading, so the open does not
    // wait) until the player has ended, so its bytes are kept for the player.
    const int fd = open(dir.file("keys").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string keys = keys_at({{29, 'q'}});
    ASSERT_EQ(write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    const Recording r = record(long_stream(), {"-XK" + dir.file("keys")});
    close(fd);
    const size_t at = r.run.out.find("  total frame:");
    ASSERT_NE(at, std::string::npos) << r.run.out;
    EXPECT_EQ(std::stoi(r.run.out.substr(at + 14, 7)), 30);
    EXPECT_NE(r.run.out.find("finished."), std::string::npos);
}

// A key source that ends while play is paused (a key file read to its end, a
// FIFO whose writer has closed it) resumes play: nothing waits for a P that
// cannot come, and the recording is the whole stream.
TEST(Keys, KeySourceEndingWhilePausedResumesPlay) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "file");
        TempDir dir;
        const std::string keys = keys_at({{100, 'P'}});
        std::thread writer;
        if (fifo) {
            // The keys are in the FIFO before the player opens it (a writer
            // that wrote them only once the player had opened it could come
            // after the player had played the whole stream), and its writer
            // closes it as soon as the player has it open.
            const std::string path = dir.file("keys");
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            const int both = open(path.c_str(), O_RDWR | O_CLOEXEC);  // a reader: the next open does not wait
            ASSERT_GE(both, 0);
            ASSERT_EQ(write(both, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
            const int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // not the player's to inherit
            ASSERT_GE(w, 0);
            close(both);  // the writer keeps the FIFO and its bytes
            writer = std::thread([path, w] {
                // The player has it open once a writer's open that does not
                // wait finds a reader; looked at again every millisecond, for
                // as long as the run's own time limit at the most.
                for (int tries = 0; tries < 60'000; ++tries) {
                    const int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (probe >= 0) {
                        close(probe);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                close(w);
            });
        } else {
            write_file(dir.file("keys"), keys);
        }
        ProcessOptions options = on_terminal();
        options.timeout_seconds = 60;
        const Recording r = record(long_stream(), {"-XK" + dir.file("keys")}, options);
        if (writer.joinable()) writer.join();
        EXPECT_FALSE(r.run.timed_out);
        EXPECT_EQ(r.run.exit_code, 0) << r.run.out;
        EXPECT_NE(r.run.err.find("  paused"), std::string::npos);
        expect_recording_holds(r.wav, long_pcm());
    }
}

}  // namespace
