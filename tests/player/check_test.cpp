// --check: streams damaged in known places (CRC words flipped, junk put in,
// a frame's header wiped, the last frame cut, the format changed, tags in
// front and behind), each checked as text and as JSON: every fault at its
// frame, time and byte, and the result; the exit statuses; the command lines
// a check refuses; --jobs gives the same reports in the same order; a full
// check counts the clipped samples -D shows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "param_names.h"
#include "player_run.h"
#include "tag_builder.h"

namespace {

const std::string kSchema = std::string(HARLUNE_SOURCE_DIR) + "/doc/check.schema.json";
const std::string kJsonReader = std::string(HARLUNE_SOURCE_DIR) + "/tests/player/check_json.py";

// Layer II, 48 kHz, with a CRC: stereo at 160 kbit/s (480 bytes a frame) or
// one channel at 64 kbit/s (192 bytes); 24 ms a frame. Frame k carries a
// tone whose codes depend on k, with allocations in several subbands, so
// that the CRC covers more than the header.
std::string frame48(size_t k, bool mono = false) {
    bitwriter::Layer2Frame f;
    f.header = mono ? bitwriter::make_header(2, 4, 1, 3, 0, true) : bitwriter::make_header(2, 9, 1, 0, 0, true);
    const int channels = mono ? 1 : 2;
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < 4; ++sb) {
            f.allocation[ch][sb] = static_cast<uint8_t>(1 + (sb + ch + k) % 3);
            f.scfsi[ch][sb] = static_cast<uint8_t>((sb + k) % 4);
            for (int part = 0; part < 3; ++part) f.scalefactor[ch][part][sb] = static_cast<uint8_t>(10 + sb + part);
            for (int g = 0; g < 12; ++g)
                for (int row = 0; row < 3; ++row) f.sample[g][ch][row][sb] = static_cast<uint16_t>((g + row + k) % 3);
        }
    const std::vector<uint8_t> b = bitwriter::build_layer2_frame(f).bytes;
    return std::string(b.begin(), b.end());
}

std::string stereo(size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) s += frame48(k);
    return s;
}
std::string mono(size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) s += frame48(k, true);
    return s;
}

constexpr size_t kStereo = 480;

// Frame k of `s` (stereo frames) with its stored CRC word changed.
std::string crc_flipped(std::string s, std::initializer_list<size_t> frames) {
    for (size_t k : frames) s[k * kStereo + 4] = static_cast<char>(s[k * kStereo + 4] ^ 0x01);
    return s;
}

// An ID3v2 tag in front of the stream, an APEv2 and an ID3v1 tag behind it.
std::string tagged() {
    const std::string id3v2 = tags::id3v2_tag({{"TIT2", tags::text_body(tags::Encoding::latin1, "Song")}});
    return id3v2 + stereo(0, 30) + tags::ape_tag({{"Artist", "Someone"}}) + tags::id3v1_tag("Song", "", "", "1999", 1);
}

struct CheckCase {
    const char* name;
    std::string bytes;
    // The block's lines after the input file line, and what the JSON says
    // (as check_json.py prints it, after its file line).
    std::vector<std::string> text;
    std::vector<std::string> json;
    int status;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const std::string kThirtyFrames = "  format     : layerII, 2ch, 160kbps, 48000Hz: frames 0-29";
const std::string kThirtyFormat = "format 0+30 at 0: mpeg1 layer2 48000Hz 2ch 160-160kbps crc=30";

std::vector<CheckCase> check_cases() {
    std::vector<CheckCase> cases;
    cases.push_back({"clean",
                     stereo(0, 30),
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  result     : clean"},
                     {"result clean clean=true problems=0 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "clipped null"},
                     0});
    cases.push_back({"crc flips",
                     crc_flipped(stereo(0, 30), {3, 17}),
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  crc error  : frame 3 (0:00.072), 480 bytes at byte 1440, muted",
                      "  crc error  : frame 17 (0:00.408), 480 bytes at byte 8160, muted", "  result     : 2 problems"},
                     {"result problems clean=false problems=2 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "crc 3 0.072 1440+480", "crc 17 0.408 8160+480", "clipped null"},
                     1});
    // 37 bytes of no header before frame 5; before frame 20 a header of
    // 44.1 kHz that no frame follows, in 44 bytes.
    const std::string false_header = std::string(20, '\0') + std::string("\xFF\xFD\x90\x00", 4) + std::string(20, '\0');
    cases.push_back({"junk runs",
                     stereo(0, 5) + std::string(37, '\x11') + stereo(5, 20) + false_header + stereo(20, 30),
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  junk       : 37 bytes at byte 2400, before frame 5 (0:00.120)",
                      "  junk       : 44 bytes at byte 9637, before frame 20 (0:00.480)",
                      "  rejected   : a header at byte 9657: too few frames confirm it", "  result     : 2 problems"},
                     {"result problems clean=false problems=2 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "junk 5 0.12 2400+37", "junk 20 0.48 9637+44 rejected 9657:unconfirmed", "clipped null"},
                     1});
    // Frame 12's header wiped: its room is a damaged frame.
    std::string wiped = stereo(0, 30);
    wiped.replace(12 * kStereo, 4, 4, '\0');
    cases.push_back({"damaged frame",
                     wiped,
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  damaged    : frame 12 (0:00.288), 480 bytes at byte 5760 that hold no frame, muted",
                      "  result     : 1 problem"},
                     {"result problems clean=false problems=1 error=None", "frames 30 seconds 0.72",
                      "format 0+30 at 0: mpeg1 layer2 48000Hz 2ch 160-160kbps crc=29", "lost 12 0.288 5760+480",
                      "clipped null"},
                     1});
    cases.push_back({"cut last frame",
                     stereo(0, 30).substr(0, 29 * kStereo + 200),
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  cut frame  : frame 29 (0:00.696), 200 of 480 bytes at byte 13920", "  result     : 1 problem"},
                     {"result problems clean=false problems=1 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "truncated 29 0.696 13920+200/480", "clipped null"},
                     1});
    cases.push_back({"trailing junk",
                     stereo(0, 30) + std::string(50, 'U'),
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  junk       : 50 bytes at byte 14400, after the last frame (0:00.720)",
                      "  result     : 1 problem"},
                     {"result problems clean=false problems=1 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "junk end 0.72 14400+50", "clipped null"},
                     1});
    // One channel from frame 10 to 19.
    cases.push_back({"format change",
                     stereo(0, 10) + mono(10, 20) + stereo(20, 30),
                     {"  format     : layerII, 2ch, 160kbps, 48000Hz: frames 0-9",
                      "  format     : layerII, 1ch, 64kbps, 48000Hz: frames 10-19",
                      "  format     : layerII, 2ch, 160kbps, 48000Hz: frames 20-29", "  frames     : 30",
                      "  length     : 0:00.720", "  crc        : every frame",
                      "  new format : frame 10 (0:00.240): layerII, 1ch, 64kbps, 48000Hz",
                      "  new format : frame 20 (0:00.480): layerII, 2ch, 160kbps, 48000Hz", "  result     : 2 problems"},
                     {"result problems clean=false problems=2 error=None", "frames 30 seconds 0.72",
                      "format 0+10 at 0: mpeg1 layer2 48000Hz 2ch 160-160kbps crc=10",
                      "format 10+10 at 0.24: mpeg1 layer2 48000Hz 1ch 64-64kbps crc=10",
                      "format 20+10 at 0.48: mpeg1 layer2 48000Hz 2ch 160-160kbps crc=10", "change 10 0.24 format=1",
                      "change 20 0.48 format=2", "clipped null"},
                     1});
    const std::string t = tagged();
    const size_t id3v2 = t.size() - 30 * kStereo - 128 - tags::ape_tag({{"Artist", "Someone"}}).size();
    const size_t ape = tags::ape_tag({{"Artist", "Someone"}}).size();
    cases.push_back({"tags in front and behind",
                     t,
                     {kThirtyFrames, "  frames     : 30", "  length     : 0:00.720", "  crc        : every frame",
                      "  tag        : ID3v2, " + std::to_string(id3v2) + " bytes at byte 0",
                      "  tag        : APEv2, " + std::to_string(ape) + " bytes at byte " +
                          std::to_string(id3v2 + 30 * kStereo),
                      "  tag        : ID3v1, 128 bytes at byte " + std::to_string(id3v2 + 30 * kStereo + ape),
                      "  result     : clean"},
                     {"result clean clean=true problems=0 error=None", "frames 30 seconds 0.72", kThirtyFormat,
                      "tag ID3v2 0+" + std::to_string(id3v2),
                      "tag APEv2 " + std::to_string(id3v2 + 30 * kStereo) + "+" + std::to_string(ape),
                      "tag ID3v1 " + std::to_string(id3v2 + 30 * kStereo + ape) + "+128", "clipped null"},
                     0});
    cases.push_back({"no audio",
                     std::string(3000, '\0'),
                     {"  frames     : 0", "  length     : 0:00.000",
                      "  junk       : 3000 bytes at byte 0, no frame found", "  result     : no Layer I or II audio"},
                     {"result no audio clean=false problems=1 error=no Layer I or II audio in it",
                      "frames 0 seconds 0", "junk end 0 0+3000", "clipped null"},
                     1});
    return cases;
}

// The report of one input: the block without the banner.
std::string block(const std::string& name, const std::vector<std::string>& lines) {
    std::string out = "  input file : " + name + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// What check_json.py makes of --check=json's output; fails the test when a
// line is no JSON object the schema holds valid.
std::string read_json(const std::string& json) {
    ProcessOptions o;
    o.stdin_data = json;
    const ProcessResult r = run_process({"python3", kJsonReader, kSchema}, o);
    EXPECT_EQ(r.exit_code, 0) << "python3 with jsonschema is needed for this test: " << r.err << json;
    return r.out;
}

std::string json_summary(const std::string& name, const std::vector<std::string>& lines) {
    std::string out = "file " + name + "\n";
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, TextAndJsonNameEveryFault) {
    const CheckCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.mp2");
    write_file(in, c.bytes);
    const ProcessResult text = run_process({kPlayer, "--check", in});
    EXPECT_EQ(text.exit_code, c.status) << text.err;
    EXPECT_EQ(text.out, "HARLUNE ver1.0\n" + block(in, c.text));
    const ProcessResult json = run_process({kPlayer, "--check=json", in});
    EXPECT_EQ(json.exit_code, c.status) << json.err;
    EXPECT_EQ(read_json(json.out), json_summary(in, c.json));
    // Only an input without audio is named on standard error.
    EXPECT_EQ(text.err, c.name == std::string("no audio") ? "harlune: " + in + ": no Layer I or II audio in it\n" : "");
}

INSTANTIATE_TEST_SUITE_P(DamagedStreams, Check, ::testing::ValuesIn(check_cases()), PrintedName());

// Several inputs checked 4 at a time give the reports of one at a time, in
// the order given: each case's block, then the count.
TEST(Check, JobsReportInTheOrderGiven) {
    TempDir dir;
    const std::vector<CheckCase> cases = check_cases();
    std::vector<std::string> args = {kPlayer, "--check"};
    std::string want = "HARLUNE ver1.0\n";
    // The cases twice over, so that there are more inputs than jobs.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string in = dir.file(std::to_string(round) + "-" + std::to_string(i) + ".mp2");
            write_file(in, cases[i].bytes);
            args.push_back(in);
            want += block(in, cases[i].text);
        }
    }
    args.push_back(dir.file("missing.mp2"));
    want += block(dir.file("missing.mp2"), {"  result     : not opened"});
    const size_t inputs = 2 * cases.size() + 1;
    want += "  checked    : " + std::to_string(inputs) + " inputs, 4 clean, " + std::to_string(inputs - 4) +
            " not clean\n";
    const ProcessResult one = run_process(args);
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_EQ(one.out, want);
    args.insert(args.begin() + 2, "--jobs=4");
    const ProcessResult four = run_process(args);
    EXPECT_EQ(four.exit_code, 1);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);
    args[1] = "--check=json";
    const ProcessResult json_four = run_process(args);
    args.erase(args.begin() + 2);
    const ProcessResult json_one = run_process(args);
    EXPECT_EQ(json_four.out, json_one.out);
    std::string want_json;
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < cases.size(); ++i)
            want_json += json_summary(dir.file(std::to_string(round) + "-" + std::to_string(i) + ".mp2"), cases[i].json);
    want_json += json_summary(dir.file("missing.mp2"), {"result not opened clean=false problems=0 "
                                                        "error=No such file or directory",
                                                        "frames 0 seconds 0", "clipped null"});
    EXPECT_EQ(read_json(json_four.out), want_json);
}

// The inputs of a check are those of playing: standard input, playlists,
// files of names; a file that cannot be opened fails the check.
TEST(Check, InputsAsForPlaying) {
    TempDir dir;
    const std::vector<CheckCase> cases = check_cases();
    write_file(dir.file("clean.mp2"), cases[0].bytes);
    write_file(dir.file("crc.mp2"), cases[1].bytes);
    write_file(dir.file("list.m3u"), "#EXTM3U\nclean.mp2\ncrc.mp2\n");
    ProcessOptions o;
    o.stdin_data = cases[1].bytes;
    const ProcessResult r = run_process({kPlayer, "--check", "-", dir.file("list.m3u")}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "HARLUNE ver1.0\n" + block("-", cases[1].text) + block(dir.file("clean.mp2"), cases[0].text) +
                         block(dir.file("crc.mp2"), cases[1].text) +
                         "  checked    : 3 inputs, 1 clean, 2 not clean\n");
    // Names from standard input.
    o.stdin_data = dir.file("clean.mp2") + "\n";
    const ProcessResult names = run_process({kPlayer, "--check", "-@-"}, o);
    EXPECT_EQ(names.exit_code, 0) << names.err;
    EXPECT_EQ(names.out, "HARLUNE ver1.0\n" + block(dir.file("clean.mp2"), cases[0].text));
    const ProcessResult missing = run_process({kPlayer, "--check", dir.file("clean.mp2"), dir.file("none.mp2")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "harlune: " + dir.file("none.mp2") + ": No such file or directory\n");
    // --quiet: the status alone.
    const ProcessResult quiet = run_process({kPlayer, "--check", "--quiet", dir.file("crc.mp2")});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.out, "");
}

// Any file name is a JSON string: bytes that are no UTF-8 as U+FFFD, control
// characters escaped, UTF-8 as it is.
TEST(Check, JsonTakesAnyFileName) {
    TempDir dir;
    const std::string name = dir.file("b\xFF\x01\"\\\xC3\xA9.mp2");
    write_file(name, check_cases()[0].bytes);
    const ProcessResult r = run_process({kPlayer, "--check=json", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("b\\ufffd\\u0001\\\"\\\\\xC3\xA9.mp2\""), std::string::npos) << r.out;
    EXPECT_EQ(read_json(r.out), json_summary(dir.file("b\xEF\xBF\xBD\x01\"\\\xC3\xA9.mp2"), check_cases()[0].json));
}

struct UsageCase {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
    int status;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

class CheckUsage : public ::testing::TestWithParam<UsageCase> {};

// A bad command line for a check ends with status 2 and the reason on
// standard error, nothing on standard output; --jobs without a check is a
// playing command line's error.
TEST_P(CheckUsage, IsRefusedWithStatus2) {
    const UsageCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.mp2"), stereo(0, 30));
    std::vector<std::string> argv = {kPlayer};
    for (const std::string& a : c.args) argv.push_back(a == "IN" ? dir.file("in.mp2") : a);
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message + "\n") << r.err;
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CheckUsage,
    ::testing::Values(UsageCase{{"--check"}, "harlune: no input file", 2},
                      UsageCase{{"--check", "-V50", "IN"}, "harlune: -V50 is for playing, not for --check", 2},
                      UsageCase{{"IN", "-XWout.wav", "--check"}, "harlune: -XWout.wav is for playing, not for --check",
                                2},
                      UsageCase{{"--check", "-D", "IN"}, "harlune: -D is for playing, not for --check", 2},
                      UsageCase{{"--check", "-SS10", "IN"}, "harlune: -SS10 is for playing, not for --check", 2},
                      UsageCase{{"--check", "--repeat", "IN"}, "harlune: --repeat is for playing, not for --check", 2},
                      UsageCase{{"--check=json", "-H", "IN"},
                                "harlune: -H is for playing and --check=full, not for --check", 2},
                      UsageCase{{"--check=xml", "IN"}, "harlune: bad value in --check=xml (json, full or json,full)", 2},
                      UsageCase{{"--check", "--jobs=0", "IN"}, "harlune: jobs out of range in --jobs=0 (1 to 256)", 2},
                      UsageCase{{"--check", "--jobs", "IN"}, "harlune: --jobs needs a number: --jobs=4", 2},
                      UsageCase{{"-Q", "--check", "IN"}, "harlune: unknown switch -Q", 2},
                      UsageCase{{"--jobs=4", "IN"}, "harlune: --jobs is for --check", 1}),
    PrintedName());

// What is accepted: the switches a full check decodes with, and the
// defaults of HARLUNE that only playing uses, which a check leaves unused.
TEST(Check, TakesDecodingSwitchesAndLeavesPlayingDefaults) {
    TempDir dir;
    write_file(dir.file("in.mp2"), stereo(0, 30));
    const ProcessResult full = run_process({kPlayer, "--check=full", "-H", "-L50", dir.file("in.mp2")});
    EXPECT_EQ(full.exit_code, 0) << full.err;
    ProcessOptions o;
    o.env = {"HARLUNE=-V50 -XN -D --shuffle"};
    const ProcessResult defaults = run_process({kPlayer, "--check", dir.file("in.mp2")}, o);
    EXPECT_EQ(defaults.exit_code, 0) << defaults.err;
    EXPECT_EQ(defaults.out, "HARLUNE ver1.0\n" + block(dir.file("in.mp2"), check_cases()[0].text));
}

// A check opens no sound device: where there is none, playing fails and the
// check does not, and the sound libraries are never loaded.
TEST(Check, OpensNoSoundDevice) {
    TempDir dir;
    write_file(dir.file("in.mp2"), stereo(0, 30));
    write_file(dir.file(".asoundrc"), "pcm.!default { type hw card 99 }\n");
    ProcessOptions o;
    o.env = {"PULSE_SERVER=unix:" + dir.file("no-server"), "HOME=" + dir.path()};
    const ProcessResult play = run_process({kPlayer, dir.file("in.mp2")}, o);
    EXPECT_EQ(play.exit_code, 1) << play.err;
    o.env.push_back("LD_DEBUG=files");
    const ProcessResult check = run_process({kPlayer, "--check", dir.file("in.mp2")}, o);
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.err.find("libpulse"), std::string::npos);
    EXPECT_EQ(check.err.find("libasound"), std::string::npos);
    EXPECT_EQ(check.out.find("sound"), std::string::npos);
}

// "frame count" of each line that the scanf format (of a frame and a count)
// reads: -D's "Frame:%7d %4d samples clipped", the full check's clipped lines.
std::vector<std::string> clipped_lines(const std::string& out, const char* format) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        int frame = 0, count = 0;
        if (std::sscanf(out.c_str() + at, format, &frame, &count) == 2)
            lines.push_back(std::to_string(frame) + " " + std::to_string(count));
    }
    return lines;
}
constexpr const char* kDisplayClipped = "Frame:%7d %4d samples clipped";
constexpr const char* kCheckClipped = "  clipped    : frame %d (%*[^)]), %d sample";

// A full check decodes every frame as playing does: the clipped samples of
// each frame are those -D shows (at full and at half rate), a clip is no
// problem, and the faults are those of the quick check.
TEST(Check, FullCountsTheClippedSamplesOfDisplay) {
    const std::string loud = kFixtures + "/l2_44k_loud_384.mp2";
    for (const bool half : {false, true}) {
        std::vector<std::string> extra = {"-D"};
        if (half) extra.push_back("-H");
        const Recording played = record(loud, extra);
        const std::vector<std::string> shown = clipped_lines(played.run.out, kDisplayClipped);
        ASSERT_FALSE(shown.empty()) << played.run.out;
        std::vector<std::string> args = {kPlayer, "--check=full", loud};
        if (half) args.push_back("-H");
        const ProcessResult full = run_process(args);
        EXPECT_EQ(full.exit_code, 0) << full.out;
        EXPECT_EQ(clipped_lines(full.out, kCheckClipped), shown);
        EXPECT_NE(full.out.find("  result     : clean\n"), std::string::npos) << full.out;
    }
    TempDir dir;
    write_file(dir.file("in.mp2"), check_cases()[1].bytes);
    const ProcessResult quick = run_process({kPlayer, "--check", dir.file("in.mp2")});
    const ProcessResult full = run_process({kPlayer, "--check=full", dir.file("in.mp2")});
    EXPECT_EQ(full.out, quick.out);
    const ProcessResult json = run_process({kPlayer, "--check=json,full", dir.file("in.mp2")});
    // Its last line, "clipped null", goes: the list of clipped frames is empty.
    std::vector<std::string> want = check_cases()[1].json;
    want.pop_back();
    EXPECT_EQ(read_json(json.out), json_summary(dir.file("in.mp2"), want));
}

}  // namespace
