// Hostile and damaged inputs through the built player (recording with -XW)
// and decode-speed: files that cannot be read, empty and random files, cut
// streams, junk between frames, ID3 tags at either end, a Layer III start,
// and recordings that cannot be created or written.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../player/player_run.h"
#include "param_names.h"
#include "robust_support.h"

namespace {

using robust::total_frames;

constexpr int kFrames = 40;

// ------------------------------------------------------------ cannot open

struct UnreadableCase {
    const char* name;
    std::string path;
    std::string reason;  // the system's, on standard error
};
inline void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class Unreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(Unreadable, FileCouldNotOpenAndStatusOne) {
    TempDir dir;
    const ProcessResult r = run_process({kPlayer, GetParam().path, "-XW" + dir.file("out.wav")});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  output     : 86PCM driver ver1.0 (Buffer:128KB)\nFile could not open...\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("total frame"), std::string::npos);
    // Standard error names the file and the system's reason.
    EXPECT_NE(r.err.find("harlune: " + GetParam().path + ": " + GetParam().reason + "\n"), std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Robust, Unreadable,
                         ::testing::Values(UnreadableCase{"missing", "/nonexistent/none.mp2", "No such file or directory"},
                                           UnreadableCase{"directory", HARLUNE_FIXTURES, "Is a directory"}),
                         PrintedName());

// An input that opens but cannot be read (a read error, not the end of the
// data): play ends with the reason and status 1.
TEST(RobustReadError, ReadErrorEndsPlayWithStatusOne) {
    TempDir dir;
    const ProcessResult r = run_process({kPlayer, "/proc/self/mem", "-XW" + dir.file("out.wav")});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("harlune: Read error in /proc/self/mem: Input/output error\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Read error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("finished.\n"), std::string::npos) << r.out;
}

// ------------------------------------------------------- damaged streams

// A damaged stream, and what the player must make of it.
struct DamagedCase {
    const char* name;
    std::function<std::string()> make;
    int frames;          // the totals line; 0: no frame, which ends with status 1
    bool same_as_clean;  // the recording holds exactly the clean stream's PCM
};
inline void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

std::string clean() { return robust::tone_stream(kFrames); }

// ID3v2 tag of `body` bytes (syncsafe size), with a footer when asked.
std::string id3v2(size_t body, bool footer) {
    std::string t = "ID3";
    t += '\x04';
    t += '\x00';
    t += static_cast<char>(footer ? 0x10 : 0x00);
    for (int shift : {21, 14, 7, 0}) t += static_cast<char>((body >> shift) & 0x7F);
    // Frame-like patterns everywhere inside: each would be taken for a sync
    // word (Layer III, Layer II with and without CRC, Layer I).
    static const char pattern[] = "\xFF\xFB\x90\x64\xFF\xFD\x14\xC4\xFF\xFC\x40\x00\xFF\xFE\x10\x00";
    for (size_t i = 0; i < body; ++i) t += pattern[i % 16];
    if (footer) t += std::string("3DI\x04\x00\x10", 6) + t.substr(6, 4);
    return t;
}

// ID3v1 tag: "TAG" and 125 bytes, with sync patterns in its text fields.
std::string id3v1() {
    std::string t = "TAG";
    static const char pattern[] = "\xFF\xFD\x14\xC4\xFF\xFB\x90\x64";
    for (int i = 0; i < 124; ++i) t += pattern[i % 8];
    t += '\xFF';  // genre "none"
    return t;
}

// Junk after every `every`-th frame (a frame in junk is one when the next
// begins where it ends, so junk after every frame leaves none).
std::string with_junk_between_frames(int every) {
    const std::string s = clean();
    std::string out;
    for (int k = 0; k < kFrames; ++k) {
        out += s.substr(static_cast<size_t>(k) * robust::kToneFrameBytes, robust::kToneFrameBytes);
        // No sync word in it: 0xFF only before a byte without four top one-bits.
        if (k % every == every - 1)
            out += std::string("\x12\xFF\x00junk\xFF\x7F", 9) + std::string(static_cast<size_t>(k % 7), 'j');
    }
    return out;
}

// A WAV file: a RIFF header and a second of 16-bit stereo sound whose
// samples hold sync patterns.
std::string wav_file() {
    std::string d = "RIFF";
    const uint32_t data_bytes = 44100 * 4;
    auto le32 = [&d](uint32_t v) {
        for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(36 + data_bytes);
    d += "WAVEfmt ";
    le32(16);
    d += std::string("\x01\x00\x02\x00", 4);
    le32(44100);
    le32(44100 * 4);
    d += std::string("\x04\x00\x10\x00", 4);
    d += "data";
    le32(data_bytes);
    std::mt19937 gen(5);
    for (uint32_t i = 0; i < data_bytes / 2; ++i) {
        // A loud tone with noise: many samples near full scale, 0xFFFx.
        const int v = static_cast<int>(30000.0 * std::sin(i * 0.01)) + static_cast<int>(gen() % 64) - 32;
        d += static_cast<char>(v & 0xFF);
        d += static_cast<char>((v >> 8) & 0xFF);
    }
    return d;
}

std::string layer3_first() {
    const std::vector<uint8_t> l3 = bitwriter::build_raw_frame(bitwriter::make_header(3, 9, 1, 3), {0x12, 0x34});
    return robust::bytes(l3) + clean();
}

class Damaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(Damaged, PlaysTheFramesFoundAndEnds) {
    const DamagedCase c = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.mp2");
    write_file(path, c.make());
    const Recording r = record(path);
    EXPECT_EQ(r.run.exit_code, c.frames == 0 ? 1 : 0) << r.run.out << r.run.err;
    EXPECT_FALSE(r.run.timed_out);
    EXPECT_EQ(total_frames(r.run.out), c.frames) << r.run.out;
    EXPECT_NE(r.run.out.find("finished.\n"), std::string::npos) << r.run.out;
    if (c.frames == 0) {
        EXPECT_NE(r.run.out.find("  total time :      0.0sec \nfinished.\n"), std::string::npos) << r.run.out;
        EXPECT_NE(r.run.err.find("harlune: " + path + ": no Layer I or II audio in it\n"), std::string::npos)
            << r.run.err;
        // Nothing to record: no file is made.
        EXPECT_FALSE(r.wav.valid);
        return;
    }
    EXPECT_EQ(r.run.err.find("no Layer I or II audio"), std::string::npos) << r.run.err;
    ASSERT_TRUE(r.wav.valid);
    if (c.same_as_clean) {
        write_file(dir.file("clean.mp2"), clean());
        expect_recording_holds(r.wav, decoded(dir.file("clean.mp2")));
    } else {
        expect_recording_holds(r.wav, decoded(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Robust, Damaged,
    ::testing::Values(
        DamagedCase{"empty", [] { return std::string(); }, 0, false},
        DamagedCase{"junk_between_frames", [] { return with_junk_between_frames(3); }, kFrames, true},
        DamagedCase{"junk_between_some_frames", [] { return with_junk_between_frames(10); }, kFrames, true},
        // No frame is followed by one of its kind: none is a frame.
        DamagedCase{"junk_after_every_frame", [] { return with_junk_between_frames(1); }, 0, false},
        DamagedCase{"wav_file", wav_file, 0, false},
        DamagedCase{"id3v2_tag", [] { return id3v2(300, false) + clean(); }, kFrames, true},
        DamagedCase{"id3v2_tag_with_footer", [] { return id3v2(1000, true) + clean(); }, kFrames, true},
        DamagedCase{"id3v2_tag_larger_than_a_block", [] { return id3v2(40000, false) + clean(); }, kFrames, true},
        DamagedCase{"id3v1_tag", [] { return clean() + id3v1(); }, kFrames, true},
        DamagedCase{"both_tags", [] { return id3v2(64, true) + clean() + id3v1(); }, kFrames, true},
        // A lone Layer III frame before the Layer II frames: no frame of its
        // kind follows it, so it is junk.
        DamagedCase{"layer3_first", layer3_first, kFrames, true}),
    PrintedName());

// The last frame loses its last 60 bytes: it is decoded from one-bits where
// its data are missing, the frames before it are untouched, and the player
// ends without waiting for more.
TEST(RobustTruncated, LastFrameDecodedFromOneBits) {
    TempDir dir;
    const std::string s = clean();
    const std::string cut = s.substr(0, s.size() - 60);
    write_file(dir.file("cut.mp2"), cut);
    write_file(dir.file("head.mp2"), s.substr(0, s.size() - robust::kToneFrameBytes));
    const Recording r = record(dir.file("cut.mp2"));
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out;
    EXPECT_FALSE(r.run.timed_out);
    EXPECT_EQ(total_frames(r.run.out), kFrames);
    const Samples pcm = decoded(dir.file("cut.mp2"));
    ASSERT_EQ(pcm.size(), static_cast<size_t>(kFrames) * 1152 * 2);
    const Samples head = decoded(dir.file("head.mp2"));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), pcm.begin()));
    expect_recording_holds(r.wav, pcm);
}

// The last frame cut short with an ID3v1 tag right after it: the tag is not
// the rest of the frame. The frame's missing bytes read as the end of the
// data, as when the file ends there, so decode-speed's PCM (full and half
// rate) and frame count, and the player's recording and totals, equal those
// of the same cut stream without the tag. The same 128 bytes without the
// "TAG" mark are frame data and change the PCM: the comparison sees them.
struct CutBeforeTagCase {
    const char* name;
    std::function<std::string()> make;  // the whole stream
    size_t kept;                        // bytes of its last frame left
};
inline void PrintTo(const CutBeforeTagCase& c, std::ostream* os) { *os << c.name; }

std::string fixture(const char* name) { return read_file(kFixtures + "/" + name); }

class CutBeforeTag : public ::testing::TestWithParam<CutBeforeTagCase> {};

TEST_P(CutBeforeTag, TagBytesNeverBecomeAudio) {
    const CutBeforeTagCase c = GetParam();
    const std::string whole = c.make();
    const std::vector<size_t> frames = frame_offsets(whole);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LT(frames.back() + c.kept, whole.size()) << "the last frame must lose bytes";
    const std::string cut = whole.substr(0, frames.back() + c.kept);
    const std::string tag = id3v1();
    ASSERT_EQ(tag.size(), 128u);
    TempDir dir;
    write_file(dir.file("cut.mp2"), cut);
    write_file(dir.file("tagged.mp2"), cut + tag);
    write_file(dir.file("untagged.mp2"), cut + "X" + tag.substr(1));

    const ProcessResult plain = run_process({kDecodeSpeed, dir.file("cut.mp2")});
    const ProcessResult tagged = run_process({kDecodeSpeed, dir.file("tagged.mp2")});
    ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    ASSERT_EQ(tagged.exit_code, 0) << tagged.out << tagged.err;
    const long count = robust::decode_speed_frames(plain.out);
    EXPECT_EQ(robust::decode_speed_frames(tagged.out), count) << tagged.out;

    const Samples expected = decoded(dir.file("cut.mp2"));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(decoded(dir.file("tagged.mp2")) == expected) << "the tag entered the PCM";
    EXPECT_TRUE(decoded(dir.file("tagged.mp2"), {"-H"}) == decoded(dir.file("cut.mp2"), {"-H"}))
        << "the tag entered the half-rate PCM";
    EXPECT_FALSE(decoded(dir.file("untagged.mp2")) == expected) << "bytes that are no tag must count as data";

    const Recording without = record(dir.file("cut.mp2"));
    const Recording with = record(dir.file("tagged.mp2"));
    ASSERT_EQ(with.run.exit_code, 0) << with.run.out << with.run.err;
    EXPECT_EQ(total_frames(with.run.out), count) << with.run.out;
    ASSERT_TRUE(with.wav.valid);
    EXPECT_TRUE(with.wav.data == without.wav.data) << "the tag entered the recording";
}

INSTANTIATE_TEST_SUITE_P(
    Robust, CutBeforeTag,
    ::testing::Values(CutBeforeTagCase{"tone_one_byte_short", clean, robust::kToneFrameBytes - 1},
                      CutBeforeTagCase{"tone_20_bytes_left", clean, 20},
                      CutBeforeTagCase{"tone_header_only", clean, 4},
                      CutBeforeTagCase{"tone_half_a_header", clean, 2},
                      CutBeforeTagCase{"layer2_mono_fixture", [] { return fixture("l2_48k_mono_64.mp2"); }, 100},
                      CutBeforeTagCase{"layer2_stereo_crc_fixture",
                                       [] { return fixture("l2_44k_stereo_192_crc.mp2"); }, 300},
                      CutBeforeTagCase{"layer1_stereo_crc_fixture",
                                       [] { return fixture("l1_44k_stereo_384_crc.mp1"); }, 100}),
    PrintedName());

// Random bytes hold no frame: the totals show none, and the status is 1.
TEST(RobustRandom, RandomBytesPlayNothing) {
    TempDir dir;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 gen(seed);
        std::string data(30000, '\0');
        for (char& ch : data) ch = static_cast<char>(gen() & 0xFF);
        write_file(dir.file("random.bin"), data);
        const Recording r = record(dir.file("random.bin"));
        EXPECT_EQ(r.run.exit_code, 1) << r.run.out << r.run.err;
        EXPECT_NE(r.run.err.find(": no Layer I or II audio in it\n"), std::string::npos) << r.run.err;
        EXPECT_EQ(total_frames(r.run.out), 0);
        const ProcessResult d = run_process({kDecodeSpeed, dir.file("random.bin")});
        EXPECT_EQ(robust::decode_speed_frames(d.out), 0) << d.out;
        // No frame: the recording is never made.
        EXPECT_FALSE(r.wav.valid);
    }
}

// Layer III frames are counted, not played: the end says so.
TEST(RobustLayer3, OnlyLayer3FramesEndWithTheirCount) {
    const Recording r = record(kFixtures + "/l3_44k_128.mp3");
    EXPECT_EQ(r.run.exit_code, 1) << r.run.out;
    const int frames = total_frames(r.run.out);
    EXPECT_GT(frames, 0);
    EXPECT_NE(r.run.err.find(": no Layer I or II audio in it (" + std::to_string(frames) +
                             " Layer III frames, not played)\n"),
              std::string::npos)
        << r.run.err;
}

// ----------------------------------------------------------- recordings

struct RecordPathCase {
    const char* name;
    const char* path;
    const char* message;
};
inline void PrintTo(const RecordPathCase& c, std::ostream* os) { *os << c.name; }

class BadRecording : public ::testing::TestWithParam<RecordPathCase> {};

TEST_P(BadRecording, ClearMessageAndStatusOne) {
    const RecordPathCase c = GetParam();
    const ProcessResult r = run_process({kPlayer, kFixtures + "/sample.mp2", std::string("-XW") + c.path});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // On standard error only: standard output may be the data's pipe.
    EXPECT_NE(r.err.find("harlune: " + std::string(c.message) + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("finished."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Robust, BadRecording,
    ::testing::Values(RecordPathCase{"cannot_create", "/nonexistent/dir/x.wav",
                                     "Cannot create WAV file /nonexistent/dir/x.wav: No such file or directory"},
                      RecordPathCase{"device_full", "/dev/full",
                                     "Failed to write WAV file /dev/full: No space left on device"}),
    PrintedName());

}  // namespace
