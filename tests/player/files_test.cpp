// Several input files in one run, end to end with -XW: while the rate and
// channel count stay the same the board stays open and the files follow each
// other without a break; a change closes and opens it again. Files that cannot
// be played are reported and skipped; N moves on to the next file, ESC, space
// and Q end the run.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "param_names.h"
#include "player_run.h"

namespace {

constexpr size_t kFrame = 1152;  // sample frames per Layer II frame

std::string fixture(const std::string& name) { return kFixtures + "/" + name; }

// The player on several files, recording; the files are fixture names or
// paths (anything starting with "/").
Recording record_files(const std::vector<std::string>& files, const std::vector<std::string>& extra = {},
                       const ProcessOptions& options = {}) {
    std::vector<std::string> args;
    for (const auto& f : files) args.push_back(f[0] == '/' ? f : fixture(f));
    args.insert(args.end(), extra.begin(), extra.end());
    return record_with(args, options);
}

Samples joined(const std::vector<Samples>& parts) {
    Samples out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string names(const std::vector<std::string>& files) {
    std::string s;
    for (const auto& f : files) s += f + " ";
    return s;
}

struct FilesCase {
    std::vector<std::string> files;
    std::vector<std::string> extra;
    int rate;  // the recording's
};
inline void PrintTo(const FilesCase& c, std::ostream* os) { *os << names(c.files) << names(c.extra); }

// Same rate and channel count: one start-up silence, then every file's PCM
// straight after the one before, then silence.
class SameFormat : public ::testing::TestWithParam<FilesCase> {};

TEST_P(SameFormat, RecordingIsThePcmOfEachFileInTurn) {
    const FilesCase& c = GetParam();
    const Recording r = record_files(c.files, c.extra);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    EXPECT_EQ(r.wav.rate, c.rate);
    std::vector<Samples> parts;
    for (const auto& f : c.files) parts.push_back(decoded(fixture(f), c.extra));
    expect_recording_holds(r.wav, joined(parts));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SameFormat,
    ::testing::Values(FilesCase{{"sample.mp2", "l2_44k_stereo_192_crc.mp2"}, {}, 44100},
                      FilesCase{{"sample.mp2", "l2_44k_joint_128_crc.mp2", "sample.mp2"}, {}, 44100},
                      // Layer I then Layer II at the same rate.
                      FilesCase{{"l1_44k_stereo_384_crc.mp1", "sample.mp2"}, {}, 44100},
                      FilesCase{{"sample.mp2", "l2_44k_stereo_192_crc.mp2"}, {"-H"}, 22050},
                      FilesCase{{"l2_48k_mono_64.mp2", "l2_48k_mono_48_crc.mp2"}, {}, 44100}),
    PrintedName());

// Another rate or channel count: the board plays out and stops, then starts
// again, so the recording is each file's own recording in turn (the WAV file
// keeps the first rate).
class FormatChange : public ::testing::TestWithParam<FilesCase> {};

TEST_P(FormatChange, RecordingIsEachFilesRecordingInTurn) {
    const FilesCase& c = GetParam();
    const Recording r = record_files(c.files, c.extra);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    ASSERT_TRUE(r.wav.valid);
    EXPECT_EQ(r.wav.rate, c.rate);
    std::vector<Samples> alone;
    for (const auto& f : c.files) {
        const Recording one = record_files({f}, c.extra);
        ASSERT_TRUE(one.wav.valid);
        alone.push_back(one.wav.data);
    }
    const Samples expected = joined(alone);
    ASSERT_EQ(r.wav.data.size(), expected.size());
    EXPECT_TRUE(r.wav.data == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FormatChange,
    ::testing::Values(FilesCase{{"sample.mp2", "l2_32k_joint_96.mp2"}, {}, 44100},
                      // Only the channel count changes.
                      FilesCase{{"l2_32k_joint_96.mp2", "l1_32k_mono_192.mp1"}, {}, 33080},
                      // 48000 Hz plays at 44100 Hz too, but it is another rate asked for.
                      FilesCase{{"sample.mp2", "l2_48k_mono_64.mp2"}, {}, 44100},
                      FilesCase{{"l2_32k_joint_96.mp2", "sample.mp2", "l2_32k_joint_96.mp2"}, {"-H"}, 16540}),
    PrintedName());

TEST(Files, EachFileHasItsLinesAndTotals) {
    const Recording r = record_files({"sample.mp2", "l2_32k_joint_96.mp2"});
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.out,
              "HARLUNE ver1.0\n"
              "  input file : " + fixture("sample.mp2") + "\n"
              "  file       : 1 of 2\n"
              "  output     : 86PCM driver ver1.0 (Buffer:128KB)\n"
              "  music specs: layerII, stereo, 192kbps, 44100Hz\n"
              "  length     : 0:03 (115 frames)\n"
              "  total frame:    115      \n"
              "  total time :      3.0sec \n"
              "  input file : " + fixture("l2_32k_joint_96.mp2") + "\n"
              "  file       : 2 of 2\n"
              "  music specs: layerII, stereo, 96kbps, 32000Hz\n"
              "  playing in : 33080Hz\n"
              "  (3.4 % faster than the stream; -XN plays at its own rate)\n"
              "  length     : 0:01 (28 frames)\n"
              "  total frame:     28      \n"
              "  total time :      1.0sec \n"
              "finished.\n");
    // Standard error is no terminal: no progress line.
    EXPECT_EQ(r.run.err, "");
    // On a terminal the progress line starts again for every file, and is
    // taken off before each file's totals.
    const Recording t = record_files({"sample.mp2", "l2_32k_joint_96.mp2"}, {}, on_terminal());
    EXPECT_EQ(t.run.err, kCursorHide + progress_line(0, 0, 3) + progress_line(39, 1, 2) + progress_line(77, 2, 1) +
                             kLineOff + progress_line(0, 0, 1) + kLineOff + kCursorShow);
}

// Files that cannot be played among good ones: each is reported and skipped,
// the good ones play on the board that stayed open, and the status is 1.
struct FailureCase {
    const char* name;
    std::string path;     // the bad file, between sample.mp2 and l2_44k_stereo_192_crc.mp2
    std::string out;      // what standard output says about it after its input line
    std::string err;      // its line on standard error, after "harlune: PATH: "
};
inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BadFileAmongGoodOnes : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BadFileAmongGoodOnes, ReportedSkippedAndStatusOne) {
    const FailureCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("junk.mp2"), std::string(5000, '\x12'));
    const std::string bad = c.path == "junk" ? dir.file("junk.mp2") : c.path;
    const Recording r = record_files({"sample.mp2", bad, "l2_44k_stereo_192_crc.mp2"});
    EXPECT_EQ(r.run.exit_code, 1) << r.run.out << r.run.err;
    EXPECT_NE(r.run.out.find("  input file : " + bad + "\n  file       : 2 of 3\n" + c.out + "  input file : "),
              std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.err, "harlune: " + bad + ": " + c.err + "\n") << r.run.err;
    EXPECT_NE(r.run.out.find("  total frame:     46      \n  total time :      1.2sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
    expect_recording_holds(r.wav, joined({decoded(fixture("sample.mp2")),
                                          decoded(fixture("l2_44k_stereo_192_crc.mp2"))}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileAmongGoodOnes,
    ::testing::Values(
        FailureCase{"missing", "/nonexistent/none.mp2", "File could not open...\n", "No such file or directory"},
        FailureCase{"directory", HARLUNE_FIXTURES, "File could not open...\n", "Is a directory"},
        FailureCase{"no_frame", "junk", "  total frame:      0      \n  total time :      0.0sec \n",
                    "no Layer I or II audio in it"},
        // Layer III at the same rate: counted, described, nothing played.
        FailureCase{"layer3", fixture("l3_44k_128.mp3"),
                    "  music specs: layerIII, joint-stereo, 128kbps, 44100Hz\n"
                    "  length     : 0:01 (47 frames)\n"
                    "  total frame:     47      \n  total time :      1.2sec \n",
                    "no Layer I or II audio in it (47 Layer III frames, not played)"}),
    PrintedName());

// ---------------------------------------------------------------- keys

// Keys from a key file (-XK), one per pass of the frame loop, the
// passes counted on across the files; 'x' is ignored.
std::string keys_at(std::vector<std::pair<size_t, char>> at) {
    std::sort(at.begin(), at.end());
    std::string keys(at.back().first + 1, 'x');
    for (auto [pass, key] : at) keys[pass] = key;
    return keys;
}

Recording play_with_keys(const std::vector<std::string>& files, const std::string& keys) {
    TempDir dir;
    write_file(dir.file("keys"), keys);
    Recording r = record_files(files, {"-XK" + dir.file("keys")});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    return r;
}

std::vector<std::string> totals_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("  total frame:"); at != std::string::npos; at = out.find("  total frame:", at + 1))
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
}

TEST(FilesKeys, NextFileDropsTheRestAndPlaysTheNextFromItsStart) {
    // N at pass 49 of the first file: it ends after 50 frames; what was queued
    // of it is dropped, and the second file follows at once, whole.
    const Recording r = play_with_keys({"sample.mp2", "l2_44k_stereo_192_crc.mp2"}, keys_at({{49, 'N'}}));
    EXPECT_EQ(totals_lines(r.run.out),
              (std::vector<std::string>{"  total frame:     50      ", "  total frame:     46      "}));
    ASSERT_TRUE(r.wav.valid);
    const Samples a = decoded(fixture("sample.mp2"));
    const Samples b = decoded(fixture("l2_44k_stereo_192_crc.mp2"));
    const Samples& rec = r.wav.data;
    const size_t lead = kLeadFrames * 2;
    ASSERT_GE(rec.size(), lead + b.size());
    size_t prefix = 0;
    while (lead + prefix < rec.size() && prefix < a.size() && rec[lead + prefix] == a[prefix]) ++prefix;
    EXPECT_GT(prefix, 0u);
    EXPECT_LE(prefix, 50 * kFrame * 2);
    ASSERT_GE(rec.size(), lead + prefix + b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), rec.begin() + static_cast<long>(lead + prefix)));
    EXPECT_TRUE(std::all_of(rec.begin() + static_cast<long>(lead + prefix + b.size()), rec.end(),
                            [](int16_t v) { return v == 0; }));
}

TEST(FilesKeys, NextFileTwiceInThreeFiles) {
    // Pass 10 of the first file, then pass 10 of the second (pass 21 of the run).
    const Recording r =
        play_with_keys({"sample.mp2", "sample.mp2", "l2_32k_joint_96.mp2"}, keys_at({{10, 'n'}, {21, 'N'}}));
    EXPECT_EQ(totals_lines(r.run.out), (std::vector<std::string>{"  total frame:     11      ",
                                                                 "  total frame:     11      ",
                                                                 "  total frame:     28      "}));
    EXPECT_NE(r.run.out.find("finished.\n"), std::string::npos);
}

class StopKeysEndTheRun : public ::testing::TestWithParam<char> {};

TEST_P(StopKeysEndTheRun, LaterFilesAreNotPlayed) {
    const Recording r = play_with_keys({"sample.mp2", "l2_44k_stereo_192_crc.mp2"}, keys_at({{29, GetParam()}}));
    EXPECT_EQ(r.run.out.find("  input file : " + fixture("l2_44k_stereo_192_crc.mp2")), std::string::npos)
        << r.run.out;
    EXPECT_NE(r.run.out.find("  total frame:     30      \n  total time :      0.8sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
    // The board stopped at once: the recording is the start of what it played
    // of the first file (on the virtual clock, maybe not even all of the
    // start-up silence).
    ASSERT_TRUE(r.wav.valid);
    const Samples played = joined({Samples(kLeadFrames * 2, 0), decoded(fixture("sample.mp2"))});
    const Samples& rec = r.wav.data;
    EXPECT_LT(rec.size(), (kLeadFrames + 30 * kFrame) * 2);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), played.begin()));
}

INSTANTIATE_TEST_SUITE_P(Keys, StopKeysEndTheRun, ::testing::Values('\x1b', ' ', 'Q', 'q'),
                         [](const ::testing::TestParamInfo<char>& p) {
                             return p.param == '\x1b' ? std::string("Esc")
                                    : p.param == ' '   ? std::string("Space")
                                                       : std::string(1, p.param);
                         });

// ---------------------------------------------------------------- one input, two formats

// One input whose frames change rate or channel count part way (streams
// joined into one file): the board plays the first part out and opens again
// at the second part's format, as between files. So the recording is the
// first part's own recording, then the second part's, whose PCM is what the
// decoder gives for it within the joined stream (its synthesis goes on from
// the first part).
std::string format_change_name(const ::testing::TestParamInfo<FilesCase>& p) {
    static const char* const kNames[] = {"MonoThenStereo", "StereoThenMono", "Rate48000Then32000",
                                         "Rate48000Then32000HalfRate"};
    return kNames[p.index];
}

class FormatChangeInOneInput : public ::testing::TestWithParam<FilesCase> {};

TEST_P(FormatChangeInOneInput, EachPartRecordedAtItsOwnFormat) {
    const FilesCase& c = GetParam();
    ASSERT_EQ(c.files.size(), 2u);
    TempDir dir;
    const std::string joined_path = dir.file("joined.mp2");
    write_file(joined_path, read_file(fixture(c.files[0])) + read_file(fixture(c.files[1])));
    const Recording r = record(joined_path, c.extra);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    ASSERT_TRUE(r.wav.valid);
    EXPECT_EQ(r.wav.rate, c.rate);

    const Recording first = record(fixture(c.files[0]), c.extra);
    const Recording second = record(fixture(c.files[1]), c.extra);
    ASSERT_TRUE(first.wav.valid && second.wav.valid);
    ASSERT_EQ(r.wav.data.size(), first.wav.data.size() + second.wav.data.size());
    const auto split = r.wav.data.begin() + static_cast<long>(first.wav.data.size());
    EXPECT_TRUE(std::equal(r.wav.data.begin(), split, first.wav.data.begin())) << "the first part";

    const Samples all = decoded(joined_path, c.extra);
    const Samples first_pcm = decoded(fixture(c.files[0]), c.extra);
    ASSERT_GT(all.size(), first_pcm.size());
    WavFile rest = r.wav;
    rest.data.assign(split, r.wav.data.end());
    expect_recording_holds(rest, Samples(all.begin() + static_cast<long>(first_pcm.size()), all.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FormatChangeInOneInput,
    ::testing::Values(
        // Mono, then stereo at the same rate.
        FilesCase{{"l2_48k_mono_64.mp2", "l1_48k_joint_384_crc.mp1"}, {}, 44100},
        // Stereo, then mono.
        FilesCase{{"l2_32k_joint_96.mp2", "l1_32k_mono_192.mp1"}, {}, 33080},
        // 48000 Hz, then 32000 Hz.
        FilesCase{{"l1_48k_joint_384_crc.mp1", "l2_32k_joint_96.mp2"}, {}, 44100},
        FilesCase{{"l1_48k_joint_384_crc.mp1", "l2_32k_joint_96.mp2"}, {"-H"}, 22050}),
    format_change_name);

}  // namespace
