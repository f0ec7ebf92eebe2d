// The player end to end with -XW: what the board played, compared with the
// decoder's PCM, for both layers, mono and stereo, full and half rate, and
// the switches that change what is played.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>

#include "player_run.h"
#include "param_names.h"

namespace {

// One run of the player and what it must show. `playing_rate` is the rate in the WAV header, which
// need not be the stream's: a 48000 Hz stream is recorded at 44100. `specs` is looked for anywhere
// in standard output, so a row may give part of the "music specs" line or the "playing in" line.
struct RecordCase {
    const char* file;
    bool half;
    int playing_rate;
    const char* specs;  // the stream description line
};
// GoogleTest shows a failing case through this; the -H mark tells apart the two rows that share a
// file.
inline void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.file << (c.half ? " -H" : ""); }

class Recorded : public ::testing::TestWithParam<RecordCase> {};

// The same switches go to the player and to decode-speed. With -H on one side only, the two would
// differ in length and the comparison would mean nothing.
TEST_P(Recorded, HoldsExactlyTheDecodedPcm) {
    const RecordCase c = GetParam();
    const std::string stream = kFixtures + "/" + c.file;
    const std::vector<std::string> extra = c.half ? std::vector<std::string>{"-H"} : std::vector<std::string>{};
    const Recording r = record(stream, extra);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out;
    EXPECT_NE(r.run.out.find(c.specs), std::string::npos) << r.run.out;
    // A recording plays through no sound system: no line names one.
    EXPECT_EQ(r.run.out.find("  sound      :"), std::string::npos) << r.run.out;
    // Only the rate label may differ from the stream. The sample check below still demands the
    // decoder's exact PCM, so a 48000 Hz stream is played slower at 44100, not resampled.
    EXPECT_EQ(r.wav.rate, c.playing_rate);
    expect_recording_holds(r.wav, decoded(stream, extra));
    EXPECT_NE(r.run.out.find("finished.\n"), std::string::npos);
}

// Streams at 44100 and 48000 Hz are expected at 44100, and 32000 Hz ones at 33080. With -H these
// halve to 22050 and 16540. The rows differ in which output line they check, so that both the
// description and the rate line are covered.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Recorded,
    ::testing::Values(
        RecordCase{"sample.mp2", false, 44100, "  music specs: layerII, stereo, 192kbps, 44100Hz\n"},
        RecordCase{"sample.mp2", true, 22050, "  playing in : 22050Hz (half-rate decode)\n"},
        RecordCase{"l2_44k_joint_128_crc.mp2", false, 44100,
                   "  music specs: layerII, joint-stereo, 128kbps, 44100Hz, CRC-check\n"},
        RecordCase{"l2_48k_mono_64.mp2", false, 44100, "  playing in : 44100Hz\n"},
        RecordCase{"l2_48k_mono_64.mp2", true, 22050, "single-channel, 64kbps, 48000Hz\n"},
        RecordCase{"l2_32k_joint_96.mp2", false, 33080, "  playing in : 33080Hz\n"},
        RecordCase{"l2_32k_joint_96.mp2", true, 16540, "  playing in : 16540Hz (half-rate decode)\n"},
        RecordCase{"l1_44k_stereo_384_crc.mp1", false, 44100, "  music specs: layerI, stereo, 384kbps, 44100Hz"},
        RecordCase{"l1_44k_stereo_384_crc.mp1", true, 22050, "(half-rate decode)"},
        RecordCase{"l1_48k_joint_384_crc.mp1", false, 44100, "layerI, joint-stereo, 384kbps, 48000Hz, CRC-check"},
        RecordCase{"l1_32k_mono_192.mp1", false, 33080, "layerI, single-channel, 192kbps, 32000Hz\n"},
        RecordCase{"l1_32k_mono_192.mp1", true, 16540, "(half-rate decode)"}),
    PrintedName());

TEST(Record, ProgressAndTotals) {
    const Recording r = record(kFixtures + "/sample.mp2", {}, on_terminal());
    ASSERT_EQ(r.run.exit_code, 0);
    // 39 frames of 1152 samples make the first second at 44100 Hz; the
    // length is 115 frames, 3 whole seconds.
    EXPECT_EQ(r.run.err, kCursorHide + progress_line(0, 0, 3) + progress_line(39, 1, 2) + progress_line(77, 2, 1) +
                             kLineOff + kCursorShow);
    EXPECT_NE(r.run.out.find("  length     : 0:03 (115 frames)\n  total frame:    115      \n"
                             "  total time :      3.0sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
}

// Lines of the form "Frame:%7d %4d samples clipped".
int clip_report_lines(const std::string& out) {
    int lines = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // A last line without a newline is still examined; `at` then becomes size + 1 and the loop
        // ends.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        int frame = -1, count = -1, used = 0;
        // `%n` stores how many characters were consumed and does not add to the return value,
        // hence the 2. It is reached only if the words after the count match, so `used` stays 0
        // for any other ending, and comparing it with the line's length rejects trailing text.
        if (std::sscanf(line.c_str(), "Frame:%7d %4d samples clipped%n", &frame, &count, &used) == 2 &&
            static_cast<size_t>(used) == line.size() && frame >= 0 && count > 0)
            ++lines;
        at = end + 1;
    }
    return lines;
}

// The same loud stream is run twice, so the -D switch alone accounts for the reports.
TEST(Record, ClipReportsOnlyWithErrorDisplay) {
    const std::string stream = kFixtures + "/l2_44k_loud_384.mp2";
    const Recording quiet = record(stream);
    EXPECT_EQ(clip_report_lines(quiet.run.out), 0);
    const Recording loud = record(stream, {"-D"});
    ASSERT_EQ(loud.run.exit_code, 0);
    EXPECT_GT(clip_report_lines(loud.run.out), 5);
    // Frames are numbered from 0 in a field seven wide, so this matches frame 0 and not, say,
    // frame 10.
    EXPECT_NE(loud.run.out.find("Frame:      0 "), std::string::npos) << loud.run.out;
}

// Damages one stored checksum and checks three things: the report with its frame number, silence
// of exactly one frame's length, and unchanged sound before it.
TEST(Record, CrcMismatchMutesThatFrameOnly) {
    TempDir dir;
    std::string bytes = read_file(kFixtures + "/l2_44k_stereo_192_crc.mp2");
    // The offsets are taken while the stream is intact. The damage leaves the headers alone, so
    // the frames stay where they are.
    const std::vector<size_t> frames = frame_offsets(bytes);
    ASSERT_GT(frames.size(), 10u);
    // The header takes bytes 0 to 3 and the CRC word follows, so offset 4 is its first byte. XOR
    // with a nonzero value is certain to change it. Index 5 is the sixth frame, reported as number
    // 5.
    bytes[frames[5] + 4] = static_cast<char>(bytes[frames[5] + 4] ^ 0x5A);  // the stored CRC word
    const std::string stream = dir.file("bad.mp2");
    write_file(stream, bytes);

    const Recording r = record(stream, {"-D"});
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_NE(r.run.out.find("Frame:      5  !!CRC error!! Mute thies Frame.\n"), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.out.find("CRC error!! Mute thies Frame.\nFrame:"), std::string::npos);  // one report

    const Samples pcm = decoded(stream);
    // A muted frame keeps its place in the output. If it were dropped, the total would be 2304
    // samples short and all later sound would move forward.
    ASSERT_EQ(pcm.size(), frames.size() * 1152 * 2);
    // Frame 5 covers samples 11520 up to but not including 13824, counting both channels.
    for (size_t i = 5 * 1152 * 2; i < 6 * 1152 * 2; ++i) ASSERT_EQ(pcm[i], 0);
    expect_recording_holds(r.wav, pcm);
    // The frames around the muted one still sound.
    const Samples clean = decoded(kFixtures + "/l2_44k_stereo_192_crc.mp2");
    // This compares the 11520 samples of frames 0 to 4, which come before the damage.
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 5 * 1152 * 2, clean.begin()));
}

// A frame whose bit-rate field is damaged is no frame, but the bytes up to
// the next one are just a frame's: it keeps its time, as one frame of silence.
TEST(Record, DamagedFrameKeepsItsPlaceAsSilence) {
    TempDir dir;
    const std::string clean_stream = kFixtures + "/l2_44k_stereo_192_crc.mp2";
    std::string bytes = read_file(clean_stream);
    const std::vector<size_t> frames = frame_offsets(bytes);
    ASSERT_GT(frames.size(), 10u);
    bytes[frames[5] + 2] = static_cast<char>(bytes[frames[5] + 2] | 0xF0);  // bit-rate index 15
    const std::string stream = dir.file("damaged.mp2");
    write_file(stream, bytes);

    const Recording r = record(stream, {"-D"});
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_NE(r.run.out.find("Frame:      5  !!damaged frame!! Muted in its place.\n"), std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.out.find("damaged frame!! Muted in its place.\nFrame:"), std::string::npos);  // one report
    EXPECT_NE(r.run.out.find("  total frame:" + std::string(7 - std::to_string(frames.size()).size(), ' ') +
                             std::to_string(frames.size()) + " "),
              std::string::npos)
        << r.run.out;

    const Samples pcm = decoded(stream);
    ASSERT_EQ(pcm.size(), frames.size() * 1152 * 2);
    for (size_t i = 5 * 1152 * 2; i < 6 * 1152 * 2; ++i) ASSERT_EQ(pcm[i], 0);
    expect_recording_holds(r.wav, pcm);
    const Samples clean = decoded(clean_stream);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 5 * 1152 * 2, clean.begin()));
}

// A start position skips synthesis until its frame, so the history is still
// empty there: the output equals a fresh decode from that frame's byte.
struct StartCase {
    std::vector<std::string> args;
    // Counted from 0, as an index into the result of `frame_offsets`.
    int first_frame;
};
inline void PrintTo(const StartCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

class StartPosition : public ::testing::TestWithParam<StartCase> {};

// The expected sound comes from a second file, cut from the fixture at the start frame's byte and
// decoded from its beginning.
TEST_P(StartPosition, PlaysFromTheStartFrame) {
    const StartCase c = GetParam();
    const std::string bytes = read_file(kFixtures + "/sample.mp2");
    const std::vector<size_t> frames = frame_offsets(bytes);
    // The start frame must exist, since its number indexes `frames` just below.
    ASSERT_GT(frames.size(), static_cast<size_t>(c.first_frame));
    TempDir dir;
    write_file(dir.file("tail.mp2"), bytes.substr(frames[static_cast<size_t>(c.first_frame)]));

    const Recording r = record(kFixtures + "/sample.mp2", c.args);
    ASSERT_EQ(r.run.exit_code, 0);
    // Skipped frames are still counted: the total stays 115 wherever playing starts.
    EXPECT_NE(r.run.out.find("  total frame:    115      \n"), std::string::npos) << r.run.out;
    expect_recording_holds(r.wav, decoded(dir.file("tail.mp2")));
}

// -S takes a frame number and -SS takes seconds, at 44100 / 1152 = 38.28125 frames each. The
// product is cut to a whole number: 2.5 seconds give 95.7, so frame 95. When both switches are
// given the later one wins, as the two mixed rows show in either order.
INSTANTIATE_TEST_SUITE_P(Switches, StartPosition,
                         ::testing::Values(StartCase{{"-S10"}, 10}, StartCase{{"-S0"}, 0},
                                           StartCase{{"-SS1"}, 38},  // 1 x 38.28125
                                           StartCase{{"-SS2.5"}, 95}, StartCase{{"-SS1", "-S0"}, 0},
                                           StartCase{{"-S5", "-SS1"}, 38}),
                         PrintedName());

// Not an error: the status is 0 and a valid recording is made. With an empty `pcm` the helper
// demands the start-up silence and nothing but zeros after it.
TEST(Record, StartBeyondTheEndPlaysNothing) {
    const Recording r = record(kFixtures + "/sample.mp2", {"-S100000"});
    ASSERT_EQ(r.run.exit_code, 0);
    expect_recording_holds(r.wav, {});
}

// The exact volume curve is left open. Each sample may only shrink from full to -V50 to -V0, and
// the summed squares must fall as well. -V0 is required to be quieter than -V50, not to be silent.
TEST(Record, VolumeAttenuatesTheBoardOutput) {
    const std::string stream = kFixtures + "/sample.mp2";
    const Samples pcm = decoded(stream);
    const Recording half = record(stream, {"-V50"});
    const Recording none = record(stream, {"-V0"});
    ASSERT_TRUE(half.wav.valid && none.wav.valid);
    ASSERT_GE(half.wav.data.size(), kLeadFrames * 2 + pcm.size());
    // Sums of squares of 16-bit samples over a whole stream outgrow a 32-bit integer, so they are
    // kept as doubles.
    double e_full = 0, e_half = 0, e_none = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const int h = half.wav.data[kLeadFrames * 2 + i], n = none.wav.data[kLeadFrames * 2 + i];
        ASSERT_LE(std::abs(h), std::abs(pcm[i]));
        ASSERT_LE(std::abs(n), std::abs(h));
        e_full += double(pcm[i]) * pcm[i];
        e_half += double(h) * h;
        e_none += double(n) * n;
    }
    // Less than half the energy means an RMS amplitude below about 0.71 of the full one.
    EXPECT_LT(e_half, e_full * 0.5);
    EXPECT_LT(e_none, e_half);
}

TEST(Record, LayerThreeCountedNotPlayed) {
    const Recording r = record(kFixtures + "/l3_44k_128.mp3");
    // No Layer I/II frame was played: the end says so, with status 1.
    ASSERT_EQ(r.run.exit_code, 1);
    EXPECT_NE(r.run.out.find("  music specs: layerIII, joint-stereo, 128kbps, 44100Hz\n"), std::string::npos) << r.run.out;
    EXPECT_NE(r.run.out.find("  total frame:     47      \n"), std::string::npos) << r.run.out;
    EXPECT_NE(r.run.out.find("  total time :      1.2sec \nfinished.\n"), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.err, "harlune: " + kFixtures +
                             "/l3_44k_128.mp3: no Layer I or II audio in it (47 Layer III frames, not played)\n");
    ASSERT_TRUE(r.wav.valid);
    for (int16_t v : r.wav.data) ASSERT_EQ(v, 0);
}

TEST(Record, NoFrameInTheFile) {
    TempDir dir;
    write_file(dir.file("junk.mp2"), std::string(5000, '\x12'));
    const Recording r = record(dir.file("junk.mp2"));
    // No frame, so no recording: the run failed and says why.
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_EQ(r.run.out.find("music specs"), std::string::npos);
    EXPECT_NE(r.run.out.find("  total frame:      0      \n  total time :      0.0sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.err.find("harlune: " + dir.file("junk.mp2") + ": no Layer I or II audio in it\nharlune: /"), 0u)
        << r.run.err;
    EXPECT_NE(r.run.err.find("out.wav: not written, no frame to record\n"), std::string::npos) << r.run.err;
    EXPECT_FALSE(r.wav.valid);
}

TEST(Record, MissingFile) {
    const Recording r = record("/nonexistent/none.mp2");
    EXPECT_EQ(r.run.exit_code, 1);
    // The message is expected on standard output, not on standard error.
    EXPECT_NE(r.run.out.find("File could not open...\n"), std::string::npos);
    // The recording is made only at the first frame: there is none.
    EXPECT_FALSE(r.wav.valid);
}

}  // namespace

// -XN: the board's DAC runs at the stream's own rate (halved with -H), so the
// recording has that rate and holds exactly the decoded PCM after the
// start-up silence; the "playing in" line and its hint are not printed
// (with -H the half-rate line is, without a hint).
struct NativeCase {
    const char* file;
    bool half;
    // The rate expected in the WAV header: the stream's own, or half of it with -H, as 24000
    // becomes 12000.
    int rate;
};
inline void PrintTo(const NativeCase& c, std::ostream* os) { *os << c.file << (c.half ? " -H" : ""); }
class NativeRate : public ::testing::TestWithParam<NativeCase> {};

TEST_P(NativeRate, RecordsAtTheStreamsRateExactly) {
    const NativeCase c = GetParam();
    const std::string stream = kFixtures + "/" + c.file;
    std::vector<std::string> extra = {"-XN"};
    if (c.half) extra.push_back("-H");
    const Recording r = record(stream, extra);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out;
    EXPECT_EQ(r.wav.rate, c.rate);
    // decode-speed gets -H but not -XN. The match therefore shows that -XN changes the rate only
    // and leaves the samples as they were.
    expect_recording_holds(r.wav, decoded(stream, c.half ? std::vector<std::string>{"-H"} : std::vector<std::string>{}));
    EXPECT_EQ(r.run.out.find("-XN plays at its own rate"), std::string::npos) << r.run.out;
    if (c.half) {
        EXPECT_NE(r.run.out.find("  playing in : " + std::to_string(c.rate) + "Hz (half-rate decode)\n"),
                  std::string::npos)
            << r.run.out;
    } else {
        EXPECT_EQ(r.run.out.find("playing in"), std::string::npos) << r.run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NativeRate,
                         ::testing::Values(NativeCase{"l2_48k_mono_64.mp2", false, 48000},
                                           NativeCase{"l1_48k_joint_384_crc.mp1", false, 48000},
                                           NativeCase{"sample.mp2", false, 44100},
                                           NativeCase{"l2_32k_joint_96.mp2", false, 32000},
                                           NativeCase{"l1_32k_mono_192.mp1", false, 32000},
                                           // MPEG-2's low rates.
                                           NativeCase{"l2_24k_joint_96_crc.mp2", false, 24000},
                                           NativeCase{"l2_22k_stereo_64.mp2", false, 22050},
                                           NativeCase{"l2_16k_mono_32.mp2", false, 16000},
                                           NativeCase{"l2_24k_joint_96_crc.mp2", true, 12000},
                                           NativeCase{"l2_48k_mono_64.mp2", true, 24000},
                                           NativeCase{"l2_32k_joint_96.mp2", true, 16000}),
                         [](const auto& p) {
                             std::string n = p.param.file;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n + (p.param.half ? "_H" : "");
                         });

// Without -XN the hint follows the "playing in" line: 48 and 32 kHz streams.
TEST(NativeRateHint, FollowsThePlayingLineAt48And32kHz) {
    const Recording a = record(kFixtures + "/l2_48k_mono_64.mp2");
    EXPECT_NE(a.run.out.find("  playing in : 44100Hz\n  (8.1 % slower than the stream; -XN plays at its own rate)\n"),
              std::string::npos)
        << a.run.out;
    EXPECT_EQ(a.wav.rate, 44100);
    const Recording b = record(kFixtures + "/l2_32k_joint_96.mp2");
    EXPECT_NE(b.run.out.find("  playing in : 33080Hz\n  (3.4 % faster than the stream; -XN plays at its own rate)\n"),
              std::string::npos)
        << b.run.out;
    const Recording c = record(kFixtures + "/sample.mp2");
    EXPECT_EQ(c.run.out.find("-XN plays"), std::string::npos) << c.run.out;
    // MPEG-2: 24 kHz on the board's 22050 Hz, 16 kHz on its 16540 Hz.
    const Recording d = record(kFixtures + "/l2_24k_joint_96_crc.mp2");
    EXPECT_NE(d.run.out.find("  playing in : 22050Hz\n  (8.1 % slower than the stream; -XN plays at its own rate)\n"),
              std::string::npos)
        << d.run.out;
    const Recording e = record(kFixtures + "/l2_16k_mono_32.mp2");
    EXPECT_NE(e.run.out.find("  playing in : 16540Hz\n  (3.4 % faster than the stream; -XN plays at its own rate)\n"),
              std::string::npos)
        << e.run.out;
}

// Several files with -XN: a change of rate stops the board and starts it at
// the new one; each file keeps its own rate (the WAV has the first's).
TEST(NativeRateFiles, SameRateFilesFollowEachOther) {
    TempDir dir;
    const ProcessResult r = run_process({kPlayer, kFixtures + "/l2_48k_mono_64.mp2", kFixtures + "/l2_48k_mono_48_crc.mp2",
                                         "-XN", "-XW" + dir.file("out.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const WavFile w = parse_wav(read_file(dir.file("out.wav")));
    EXPECT_EQ(w.rate, 48000);
    Samples both = decoded(kFixtures + "/l2_48k_mono_64.mp2");
    const Samples b = decoded(kFixtures + "/l2_48k_mono_48_crc.mp2");
    both.insert(both.end(), b.begin(), b.end());
    // The start-up silence is expected once only, and the second file's PCM must follow the
    // first's directly. Even a single extra sample at the join would shift the rest and fail here.
    expect_recording_holds(w, both);
}

// -XN from the HARLUNE variable is the default of every run: a 48 kHz stream
// is recorded at 48000 Hz, exactly as with -XN on the command line.
TEST(NativeRateDefault, FromTheEnvironment) {
    const std::string stream = kFixtures + "/l2_48k_mono_64.mp2";
    ProcessOptions options;
    options.env = {"HARLUNE=-XN"};
    const Recording r = record(stream, {}, options);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    EXPECT_EQ(r.wav.rate, 48000);
    expect_recording_holds(r.wav, decoded(stream));
}
