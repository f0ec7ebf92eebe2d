// Captures played whole: transport and program streams that ffmpeg writes
// (video beside the audio, two audio streams, two programs, 192-byte
// packets; Video CD, MPEG-1 and DVD program streams), a 204-byte form and a
// Video CD .dat file written here. Each recording holds exactly what the
// audio stream ffmpeg takes out of the capture decodes to; packets dropped
// or damaged cost exactly their bytes of that stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../player/player_run.h"
#include "param_names.h"

namespace {

const std::string kMusic = kFixtures + "/sample.mp2";           // 192 kbit/s stereo, 3 s
const std::string kSecond = kFixtures + "/l2_44k_joint_128_crc.mp2";  // another stream

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << "ffmpeg is needed on PATH for this test: " << r.err;
}

// A small moving picture beside the audio.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25"};

// The audio stream `map` of a capture as ffmpeg takes it out, as a file.
std::string extracted(const TempDir& dir, const std::string& capture, const std::string& map) {
    const std::string out = dir.file("extracted.mp2");
    ffmpeg({"-i", capture, "-map", map, "-c", "copy", "-f", "mp2", out});
    return out;
}

// 188-byte packets with 16 bytes of parity after each.
std::string with_parity(const std::string& ts) {
    std::string out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) out += ts.substr(at, 188) + std::string(16, '\xA5');
    return out;
}

// A Video CD's .dat file: RIFF CDXA, then raw 2352-byte Mode 2 sectors whose
// 2324 data bytes hold the program stream (the last filled with zeros).
std::string cdxa(const std::string& ps) {
    const size_t sectors = (ps.size() + 2323) / 2324;
    auto le32 = [](size_t v) {
        std::string s;
        for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
        return s;
    };
    std::string dat = "RIFF" + le32(4 + 24 + 8 + sectors * 2352) + "CDXA" + "fmt " + le32(16) +
                      std::string("\0\0\0\0\x11\x11UXA\x01\0\0\0\0\0\0", 16) + "data" + le32(sectors * 2352);
    for (size_t k = 0; k < sectors; ++k) {
        std::string data = ps.substr(k * 2324, 2324);
        data.resize(2324, '\0');
        dat += std::string("\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 12);
        dat += std::string("\0\x02\x00\x02", 4);                    // address, mode 2
        dat += std::string("\x01\x01\x62\x0F\x01\x01\x62\x0F", 8);  // subheader: form 2 audio/video
        dat += data + std::string(4, '\0');                         // data, EDC
    }
    return dat;
}

struct CaptureCase {
    const char* name;
    // Writes the capture into the folder; its path.
    std::function<std::string(const TempDir&)> make;
    std::string map;  // the audio stream, as ffmpeg names it
    std::vector<std::string> args;
    std::string line;  // the stream line
    bool from_stdin = false;
};
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

std::string ts_with_video(const TempDir& dir) {
    const std::string out = dir.file("video.ts");
    std::vector<std::string> a = kVideo;
    a.insert(a.end(), {"-i", kMusic, "-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "copy", "-t", "3",
                       "-f", "mpegts", out});
    ffmpeg(a);
    return out;
}

std::string ts_two_audio(const TempDir& dir, bool programs) {
    const std::string out = dir.file("two.ts");
    std::vector<std::string> a = {"-i", kMusic, "-i", kSecond, "-map", "0:a", "-map", "1:a", "-c", "copy"};
    if (programs) a.insert(a.end(), {"-program", "title=one:st=0", "-program", "title=two:st=1"});
    a.insert(a.end(), {"-f", "mpegts", out});
    ffmpeg(a);
    return out;
}

std::string program_stream(const TempDir& dir, const std::string& format, const std::string& video,
                           const std::vector<std::string>& extra = {}) {
    const std::string out = dir.file("capture." + format);
    std::vector<std::string> a = kVideo;
    a.insert(a.end(), {"-i", kMusic, "-map", "0:v", "-map", "1:a", "-c:v", video, "-c:a", "copy", "-t", "3"});
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-f", format, out});
    ffmpeg(a);
    return out;
}

class Captures : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Captures, PlayExactlyTheAudioStreamTakenOut) {
    const CaptureCase& c = GetParam();
    TempDir dir;
    const std::string capture = c.make(dir);
    ASSERT_FALSE(HasFatalFailure());
    const Samples want = decoded(extracted(dir, capture, c.map));
    ASSERT_FALSE(want.empty());
    ProcessOptions options;
    std::string input = capture;
    if (c.from_stdin) {
        options.stdin_path = capture;
        input = "-";
    }
    const Recording r = record(input, c.args, options);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, want);
    // The stream line comes before the stream's description.
    EXPECT_NE(r.run.out.find("  stream     : " + c.line + "\n  music specs: "), std::string::npos) << r.run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Player, Captures,
    ::testing::Values(
        CaptureCase{"ts with video", ts_with_video, "0:a:0", {}, "MPEG-TS, PID 257 (program 1)"},
        CaptureCase{"ts on standard input", ts_with_video, "0:a:0", {}, "MPEG-TS, PID 257 (program 1)", true},
        CaptureCase{"ts two audio streams", [](const TempDir& d) { return ts_two_audio(d, false); }, "0:a:0", {},
                    "MPEG-TS, PID 256 (program 1)"},
        CaptureCase{"ts second audio by pid", [](const TempDir& d) { return ts_two_audio(d, false); }, "0:a:1",
                    {"--pid=0x101"}, "MPEG-TS, PID 257 (program 1)"},
        CaptureCase{"ts second program", [](const TempDir& d) { return ts_two_audio(d, true); }, "0:p:2:a:0",
                    {"--program=2"}, "MPEG-TS, PID 257 (program 2)"},
        CaptureCase{"m2ts 192 byte packets",
                    [](const TempDir& d) {
                        const std::string out = d.file("capture.m2ts");
                        std::vector<std::string> a = kVideo;
                        a.insert(a.end(), {"-i", kMusic, "-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a",
                                           "copy", "-t", "3", "-mpegts_m2ts_mode", "1", "-f", "mpegts", out});
                        ffmpeg(a);
                        return out;
                    },
                    // Its audio is marked as private data, the PES packets say MPEG audio.
                    "0:a:0", {}, "MPEG-TS, PID 4352 (program 1)"},
        CaptureCase{"ts 204 byte packets",
                    [](const TempDir& d) {
                        // Named as a plain file: the packets are told by their bytes.
                        const std::string ts = ts_with_video(d);
                        write_file(d.file("capture.bin"), with_parity(read_file(ts)));
                        return d.file("capture.bin");
                    },
                    "0:a:0", {}, "MPEG-TS, PID 257 (program 1)"},
        CaptureCase{"vcd", [](const TempDir& d) { return program_stream(d, "vcd", "mpeg1video"); }, "0:a:0", {},
                    "MPEG-PS, audio stream 0xC0"},
        CaptureCase{"mpeg 1 system stream",
                    [](const TempDir& d) { return program_stream(d, "mpeg", "mpeg1video"); }, "0:a:0", {},
                    "MPEG-PS, audio stream 0xC0"},
        CaptureCase{"dvd", [](const TempDir& d) { return program_stream(d, "dvd", "mpeg2video"); }, "0:a:0", {},
                    "MPEG-PS, audio stream 0xC0"},
        CaptureCase{"video cd dat file",
                    [](const TempDir& d) {
                        const std::string ps = program_stream(d, "vcd", "mpeg1video", {"-packetsize", "2324"});
                        write_file(d.file("AVSEQ01.DAT"), cdxa(read_file(ps)));
                        return d.file("AVSEQ01.DAT");
                    },
                    "0:a:0", {}, "MPEG-PS, audio stream 0xC0"}),
    PrintedName());

// The transport stream with video, and where in it the audio packets (PID
// 0x101) are that carry 184 bytes of the audio and no PES start.
struct Packets {
    std::string ts;
    std::vector<size_t> plain;  // byte offsets of those packets
};
Packets audio_packets(const std::string& ts) {
    Packets p{ts, {}};
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(ts[at + i]); };
        const int pid = (b(1) & 0x1F) << 8 | b(2);
        if (pid == 0x101 && (b(1) & 0x40) == 0 && (b(3) & 0x30) == 0x10) p.plain.push_back(at);
    }
    return p;
}

// The capture with video, two of its audio packets dropped apart and two
// next to each other damaged (their error flag set, their payload changed),
// in the folder; and the audio stream that is left of it.
struct DamagedCapture {
    std::string path;
    std::string want_es;
};
DamagedCapture damaged_capture(const TempDir& dir) {
    const std::string clean_path = ts_with_video(dir);
    const std::string es = read_file(extracted(dir, clean_path, "0:a:0"));
    const Packets p = audio_packets(read_file(clean_path));
    EXPECT_GT(p.plain.size(), 40u);
    if (p.plain.size() <= 40) return {};
    const std::vector<size_t> dropped = {p.plain[5], p.plain[17]};
    const std::vector<size_t> damaged = {p.plain[30], p.plain[31]};
    std::string ts;
    std::string want_es = es;
    for (size_t at = 0; at < p.ts.size(); at += 188) {
        std::string packet = p.ts.substr(at, 188);
        const bool drop = std::find(dropped.begin(), dropped.end(), at) != dropped.end();
        const bool damage = std::find(damaged.begin(), damaged.end(), at) != damaged.end();
        if (drop || damage) {
            // Its 184 bytes are found once in the stream and go missing there.
            const std::string payload = packet.substr(4);
            const size_t where = want_es.find(payload);
            EXPECT_NE(where, std::string::npos);
            EXPECT_EQ(want_es.find(payload, where + 1), std::string::npos);
            if (where != std::string::npos) want_es.erase(where, payload.size());
        }
        if (drop) continue;
        if (damage) {
            packet[1] = static_cast<char>(packet[1] | 0x80);
            packet[100] = static_cast<char>(packet[100] ^ 0x5A);
        }
        ts += packet;
    }
    write_file(dir.file("damaged.ts"), ts);
    return {dir.file("damaged.ts"), want_es};
}

TEST(Captures, DroppedAndDamagedPacketsCostTheirBytes) {
    TempDir dir;
    const DamagedCapture capture = damaged_capture(dir);
    ASSERT_FALSE(HasFailure());
    const std::string& want_es = capture.want_es;
    write_file(dir.file("want.mp2"), want_es);
    const Samples want = decoded(dir.file("want.mp2"));
    const Recording r = record(capture.path, {"-D"});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, want);
    // -D lists each gap once, at the frame after it.
    const auto count = [&r](const std::string& text) {
        size_t n = 0;
        for (size_t at = r.run.out.find(text); at != std::string::npos; at = r.run.out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("  gap in the stream: 1 packet lost (PID 257)\n"), 2u) << r.run.out;
    EXPECT_EQ(count("  gap in the stream: 2 damaged packets (PID 257)\n"), 1u) << r.run.out;
    EXPECT_EQ(count("gap in the stream"), 3u);
    // Without -D the gaps are not listed.
    const Recording quiet = record(capture.path);
    EXPECT_EQ(quiet.run.out.find("gap"), std::string::npos);
}

// A check of the capture names its stream and lists each gap at the frame
// -D shows it at.
TEST(Captures, CheckListsTheGapsWhereDisplayDoes) {
    TempDir dir;
    const DamagedCapture capture = damaged_capture(dir);
    ASSERT_FALSE(HasFailure());
    const Recording played = record(capture.path, {"-D"});
    const ProcessResult checked = run_process({kPlayer, "--check", capture.path});
    EXPECT_EQ(checked.exit_code, 1) << checked.out;
    EXPECT_NE(checked.out.find("\n  stream     : MPEG-TS, PID 257 (program 1)\n"), std::string::npos) << checked.out;
    // "frame TEXT" of each gap line.
    const auto gaps = [](const std::string& out, const char* format) {
        std::vector<std::string> found;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            int frame = 0;
            char text[128] = {};
            if (std::sscanf(out.substr(at, end - at).c_str(), format, &frame, text) == 2)
                found.push_back(std::to_string(frame) + " " + text);
        }
        return found;
    };
    const std::vector<std::string> shown = gaps(played.run.out, "Frame:%7d  gap in the stream: %127[^\n]");
    EXPECT_EQ(shown.size(), 3u) << played.run.out;
    EXPECT_EQ(gaps(checked.out, "  gap        : frame %d (%*[^)]): %127[^\n]"), shown) << checked.out;
}

struct NoAudioCase {
    const char* name;
    bool with_audio;  // the capture has an audio stream (that the switches miss)
    std::vector<std::string> args;
};
void PrintTo(const NoAudioCase& c, std::ostream* os) { *os << c.name; }

class CapturesWithoutAudio : public ::testing::TestWithParam<NoAudioCase> {};

TEST_P(CapturesWithoutAudio, SayNoAudioAndFail) {
    const NoAudioCase& c = GetParam();
    TempDir dir;
    const std::string capture = dir.file("capture.ts");
    std::vector<std::string> a = kVideo;
    if (c.with_audio) a.insert(a.end(), {"-i", kMusic, "-map", "0:v", "-map", "1:a", "-c:a", "copy"});
    a.insert(a.end(), {"-c:v", "mpeg2video", "-t", "1", "-f", "mpegts", capture});
    ffmpeg(a);
    ASSERT_FALSE(HasFatalFailure());
    const Recording r = record(capture, c.args);
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_NE(r.run.out.find("  total frame:      0      \n"), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.err.find("harlune: " + capture + ": no Layer I or II audio in it\n"), 0u) << r.run.err;
}

INSTANTIATE_TEST_SUITE_P(Player, CapturesWithoutAudio,
                         ::testing::Values(NoAudioCase{"video only", false, {}},
                                           NoAudioCase{"program not there", true, {"--program=9"}},
                                           NoAudioCase{"pid not there", true, {"--pid=4000"}}),
                         PrintedName());

}  // namespace
