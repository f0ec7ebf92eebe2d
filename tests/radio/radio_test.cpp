// Internet radio and files on web servers, against real servers on
// 127.0.0.1: Icecast fed by ezstream, Python's HTTP file server, and a small
// server of the test's own whose answers each test writes (ICY metadata,
// the old "ICY 200 OK", a connection that stalls or drops). Every wait is
// for an event (a line of the player, a server that answers), bounded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../player/player_run.h"
#include "param_names.h"
#include "radio_support.h"

namespace {

const std::string kMusic = kFixtures + "/sample.mp2";  // 192 kbit/s stereo, 3 s

// The player on a URL, recording to out.wav in `dir`, its keys from a FIFO
// the test writes.
struct Listener {
    TempDir& dir;
    int keys = -1;
    LiveProcess* player = nullptr;

    Listener(TempDir& d, const std::string& url, const std::vector<std::string>& extra = {}) : dir(d) {
        mkfifo(dir.file("keys").c_str(), 0600);
        // Held open both ways, so that the player's open does not wait and
        // the keys come only when written.
        keys = open(dir.file("keys").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::vector<std::string> argv = {kPlayer, url, "-XW" + dir.file("out.wav"), "-XK" + dir.file("keys")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        player = new LiveProcess(argv);
    }
    ~Listener() {
        delete player;
        if (keys >= 0) close(keys);
    }
    void press(char key) const { ASSERT_EQ(write(keys, &key, 1), 1); }
    // Waits until the recording holds `frames` frames of the stream.
    bool recorded(size_t frames, double seconds) const {
        const std::string wav = dir.file("out.wav");
        return wait_until([&] { return recorded_frames(wav) >= frames || player->ended(); }, seconds) &&
               recorded_frames(wav) >= frames;
    }
    WavFile recording() const { return parse_wav(read_file(dir.file("out.wav"))); }
};

// How often `text` occurs in `s`.
size_t count(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

// ------------------------------------------------------- HTTP file server

class FileServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed (apt-get install python3)";
        port_ = free_port();
        server_ = std::make_unique<LiveProcess>(std::vector<std::string>{
            "python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", dir_.path()});
        ASSERT_TRUE(wait_for_port(port_, 20)) << server_->err();
    }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<LiveProcess> server_;
};

TEST_F(FileServer, PlaysAFileExactly) {
    write_file(dir_.file("music.mp2"), read_file(kMusic));
    const Recording r = record(url("music.mp2"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, decoded(kMusic));
    EXPECT_NE(r.run.out.find("  input file : " + url("music.mp2") + "\n"), std::string::npos) << r.run.out;
}

TEST_F(FileServer, PlaysACaptureExactly) {
    // A transport stream (which this server calls text/vnd.trolltech.linguist).
    const ProcessResult mux = run_process({"ffmpeg", "-loglevel", "error", "-y", "-i", kMusic, "-c", "copy", "-f",
                                           "mpegts", dir_.file("radio.ts")});
    ASSERT_EQ(mux.exit_code, 0) << "ffmpeg is needed on PATH for this test: " << mux.err;
    const Recording r = record(url("radio.ts"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, decoded(kMusic));
    EXPECT_NE(r.run.out.find("  stream     : MPEG-TS, PID 256 (program 1)\n"), std::string::npos) << r.run.out;
}

struct FailureCase {
    const char* name;
    std::string path;    // on the file server; empty: a URL of its own
    std::string url;
    std::string reason;  // what standard error says after the URL
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public FileServer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, SayWhyAndEndWithStatusOne) {
    const FailureCase& c = GetParam();
    write_file(dir_.file("page.html"), "<html><body>not audio</body></html>");
    std::string target = c.url;
    if (!c.path.empty()) target = url(c.path);
    if (target.find("PORT") != std::string::npos) target.replace(target.find("PORT"), 4, std::to_string(free_port()));
    const Recording r = record(target);
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_NE(r.run.out.find("File could not open...\n"), std::string::npos) << r.run.out;
    EXPECT_NE(r.run.err.find("harlune: " + target + ": " + c.reason), std::string::npos) << r.run.err;
    EXPECT_EQ(r.run.out.find("music specs"), std::string::npos);
}

// (A host that cannot be found goes the same way, with the library's
// reason; how long a resolver takes to say so depends on the machine's
// network, so it has no case here.)
INSTANTIATE_TEST_SUITE_P(
    Radio, Failures,
    ::testing::Values(FailureCase{"no server", "", "http://127.0.0.1:PORT/radio.mp2", "Failed to connect to 127.0.0.1"},
                      FailureCase{"not found", "missing.mp2", "", "HTTP status 404"},
                      FailureCase{"a web page", "page.html", "", "wrong content type text/html (not MPEG audio)"}),
    PrintedName());

// ------------------------------------------------- a server of the test's own

// A body of ICY audio with a metadata block after every `interval` bytes:
// blocks[k] after the k-th interval (an empty text: a block of length 0).
std::string with_metadata(const std::string& audio, size_t interval, const std::vector<std::string>& blocks) {
    std::string out;
    size_t k = 0;
    for (size_t at = 0; at < audio.size(); at += interval) {
        out += audio.substr(at, interval);
        if (at + interval > audio.size()) break;
        const std::string text = k < blocks.size() ? blocks[k] : "";
        ++k;
        const size_t units = (text.size() + 15) / 16;
        out += static_cast<char>(units);
        out += text + std::string(units * 16 - text.size(), '\0');
    }
    return out;
}

TEST(Radio, OldIcyServerWithTitles) {
    // "ICY 200 OK", the station's name and genre, a block every 8000 bytes:
    // a title, nothing, the same title again, one in Latin-1 with an escape
    // sequence in it, an empty one, another; the answer's length ends it.
    const std::string audio = read_file(kMusic);
    const std::string body = with_metadata(
        audio, 8000,
        {"StreamTitle='First';", "", "StreamTitle='First';StreamUrl='x';", "StreamTitle='Caf\xE9 \x1B[31mred';",
         "StreamTitle='';", "StreamTitle='Last';"});
    TestServer server({{"ICY 200 OK\r\nicy-name:Test \x01" "FM\r\nicy-genre:Tones\r\nicy-metaint:8000\r\n"
                        "Content-Type: audio/mpeg\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n",
                        body}});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stream";
    // In a UTF-8 locale, where the title's letters can be shown.
    ProcessOptions utf8;
    utf8.env = {"LC_ALL=C.UTF-8"};
    const Recording r = record(url, {}, utf8);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, decoded(kMusic));
    EXPECT_NE(server.requests().find("Icy-MetaData: 1\r\n"), std::string::npos) << server.requests();
    // The station after the stream's description, then each new title once,
    // made safe to show.
    const std::string& out = r.run.out;
    EXPECT_NE(out.find("  music specs: layerII, stereo, 192kbps, 44100Hz\n  station    : Test ?FM\n"
                       "  genre      : Tones\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "  now playing: "), 3u) << out;
    const size_t first = out.find("  now playing: First\n");
    const size_t second = out.find("  now playing: Caf\xC3\xA9 ?[31mred\n");
    const size_t last = out.find("  now playing: Last\n");
    EXPECT_LT(out.find("  genre      :"), first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, last);
    EXPECT_NE(last, std::string::npos) << out;
    EXPECT_EQ(out.find("reconnect"), std::string::npos) << out;
}

TEST(Radio, UrlsInAPlaylistPlay) {
    // A playlist of a URL and a file: one after the other, without a break.
    const std::string audio = read_file(kMusic);
    TestServer server({{"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                            std::to_string(audio.size()) + "\r\n\r\n",
                        audio}});
    TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/music.mp2";
    const std::string local = kFixtures + "/l2_44k_stereo_192_crc.mp2";
    write_file(dir.file("list.m3u"), "#EXTM3U\n" + url + "\n" + local + "\n");
    const Recording r = record(dir.file("list.m3u"));
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    Samples want = decoded(kMusic);
    const Samples second = decoded(local);
    want.insert(want.end(), second.begin(), second.end());
    expect_recording_holds(r.wav, want);
    EXPECT_NE(r.run.out.find("  input file : " + url + "\n"), std::string::npos) << r.run.out;
}

struct ResumeCase {
    const char* name;
    bool ranges;  // the server answers a range with 206
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, AFileGoesOnWhereItBrokeOff) {
    // The first answer breaks off after 30000 of its bytes; the second gives
    // the rest (206) or, from a server that ignores ranges, all again (200).
    const std::string audio = read_file(kMusic);
    const std::string length = std::to_string(audio.size());
    const std::string second =
        GetParam().ranges ? "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes 30000-" +
                                std::to_string(audio.size() - 1) + "/" + length + "\r\nContent-Length: " +
                                std::to_string(audio.size() - 30000) + "\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + length + "\r\n\r\n";
    TestServer server(
        {{"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + length + "\r\n\r\n", audio.substr(0, 30000)},
         {second, GetParam().ranges ? audio.substr(30000) : audio}});
    const Recording r = record("http://127.0.0.1:" + std::to_string(server.port()) + "/music.mp2");
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    expect_recording_holds(r.wav, decoded(kMusic));
    EXPECT_NE(server.requests().find("Range: bytes=30000-\r\n"), std::string::npos) << server.requests();
    EXPECT_NE(r.run.out.find("; try 1 of 5 in 1 s\n  reconnect  : connected again\n"), std::string::npos) << r.run.out;
    EXPECT_EQ(count(r.run.out, "  reconnect  : "), 2u) << r.run.out;
}

INSTANTIATE_TEST_SUITE_P(Radio, Resume,
                         ::testing::Values(ResumeCase{"range answered", true}, ResumeCase{"range ignored", false}),
                         PrintedName());

// An ICY station that sends `bytes` of audio and then stalls or drops; no
// second connection is taken.
std::vector<TestServer::Answer> station(size_t bytes, bool stall) {
    return {{"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name:Stalling\r\n\r\n", read_file(kMusic).substr(0, bytes),
             stall}};
}

TEST(Radio, KeysWorkWhileTheStreamWaits) {
    // The station sends less than the first look at the data takes, then
    // nothing: only a key read while the player waits can end it.
    TestServer server(station(1000, true));
    TempDir dir;
    Listener l(dir, "http://127.0.0.1:" + std::to_string(server.port()) + "/stream");
    ASSERT_TRUE(l.player->wait_for_out("  output     :", 20)) << l.player->out();
    l.press('q');
    EXPECT_NE(l.player->wait(20), -1) << "the player did not stop: " << l.player->out();
    EXPECT_NE(l.player->out().find("finished.\n"), std::string::npos) << l.player->out();
}

TEST(Radio, KeysWorkWhileWaitingToReconnect) {
    // The station drops after 40000 bytes and is gone: the player waits to
    // try again, and a stop key ends the wait (the five tries would take 31
    // seconds and fail).
    TestServer server(station(40000, false));
    TempDir dir;
    Listener l(dir, "http://127.0.0.1:" + std::to_string(server.port()) + "/stream");
    ASSERT_TRUE(l.player->wait_for_out("  reconnect  : the server closed the stream; try 1 of 5 in 1 s\n", 30))
        << l.player->out();
    l.press('q');
    EXPECT_EQ(l.player->wait(20), 0) << l.player->out() << l.player->err();
    EXPECT_EQ(l.player->out().find("tries to reconnect failed"), std::string::npos) << l.player->out();
}

TEST(Radio, GivesUpAfterFiveTries) {
    TestServer server(station(40000, false));
    TempDir dir;
    Listener l(dir, "http://127.0.0.1:" + std::to_string(server.port()) + "/stream");
    // 1 + 2 + 4 + 8 + 16 seconds of waits.
    EXPECT_EQ(l.player->wait(90), 1) << l.player->out() << l.player->err();
    // What came has played, then the failure is told.
    write_file(dir.file("came.mp2"), read_file(kMusic).substr(0, 40000));
    expect_recording_holds(l.recording(), decoded(dir.file("came.mp2")));
    const std::string out = l.player->out();
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(count(out, "; try " + std::to_string(k) + " of 5 in "), 1u) << out;
    EXPECT_NE(out.find("  reconnect  : Failed to connect to 127.0.0.1 port " + std::to_string(server.port())),
              std::string::npos)
        << out;
    const std::string err = l.player->err();
    EXPECT_NE(err.find("harlune: Read error in http://127.0.0.1:" + std::to_string(server.port()) +
                       "/stream: Failed to connect to 127.0.0.1"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(5 tries to reconnect failed)\n"), std::string::npos) << err;
}

// --------------------------------------------------------------- Icecast

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_program("icecast2").empty() || find_program("ezstream").empty())
            GTEST_SKIP() << "icecast2 and ezstream are not installed (apt-get install icecast2 ezstream)";
        write_file(dir_.file("music.mp2"), read_file(kMusic));
        // A free port can be taken by another program before Icecast listens
        // on it: then Icecast ends and another port is tried.
        std::string why;
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            port_ = free_port();
            icecast_ = std::make_unique<Icecast>(dir_, port_);
            started = icecast_->start(why);
        }
        ASSERT_TRUE(started) << why;
        source_ = std::make_unique<Ezstream>(dir_, dir_.file("music.mp2"), port_, "/radio.mp2");
        ASSERT_TRUE(source_->start(why)) << why;
    }
    void TearDown() override {
        source_.reset();
        icecast_.reset();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/radio.mp2"; }
    TempDir dir_;
    TempDir listener_dir_;
    int port_ = 0;
    std::unique_ptr<Icecast> icecast_;
    std::unique_ptr<Ezstream> source_;
};

// Frames of 1152 stereo samples.
constexpr size_t kFrame = 1152 * 2;

TEST_F(Station, JoinsMidStreamAndShowsTheTitles) {
    ASSERT_TRUE(icecast_->set_title("/radio.mp2", "Before"));
    Listener l(listener_dir_, url());
    // Some seconds of the station, a new title, and then the end.
    ASSERT_TRUE(l.recorded(80, 30)) << l.player->out() << l.player->err();
    ASSERT_TRUE(icecast_->set_title("/radio.mp2", "After"));
    ASSERT_TRUE(l.player->wait_for_out("  now playing: After\n", 30)) << l.player->out();
    l.press('q');
    ASSERT_EQ(l.player->wait(20), 0) << l.player->out() << l.player->err();
    const std::string out = l.player->out();
    EXPECT_NE(out.find("  music specs: layerII, stereo, 192kbps, 44100Hz\n  station    : Test Station\n"
                       "  genre      : Test Tones\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  now playing: Before\n"), std::string::npos) << out;
    EXPECT_LT(out.find("  now playing: Before\n"), out.find("  now playing: After\n"));

    // The station sends the file over and over; the player joined at some
    // frame k of it. Its second frame is frame k + 1 of the file decoded
    // without a break (the synthesis has forgotten the first by then); the
    // whole recording is what the bytes from frame k on decode to.
    const WavFile wav = l.recording();
    ASSERT_TRUE(wav.valid);
    const std::string file = read_file(kMusic);
    write_file(dir_.file("twice.mp2"), file + file);
    const Samples looped = decoded(dir_.file("twice.mp2"));
    const std::vector<size_t> offsets = frame_offsets(file);
    const size_t frames = offsets.size();
    const size_t lead = kLeadFrames * 2;
    ASSERT_GT(wav.data.size(), lead + 3 * kFrame);
    const Samples second(wav.data.begin() + static_cast<ptrdiff_t>(lead + kFrame),
                         wav.data.begin() + static_cast<ptrdiff_t>(lead + 2 * kFrame));
    size_t joined = frames;
    for (size_t k = 1; k < 2 * frames && joined == frames; ++k)
        if (std::equal(second.begin(), second.end(), looped.begin() + static_cast<ptrdiff_t>(k * kFrame)))
            joined = (k - 1) % frames;
    ASSERT_LT(joined, frames) << "the recording's second frame is no frame of the file";
    std::string bytes = file.substr(offsets[joined]);
    while (bytes.size() < 8 * file.size()) bytes += file;
    write_file(dir_.file("joined.mp2"), bytes);
    const Samples want = decoded(dir_.file("joined.mp2"));
    // Up to where the stop key cut it.
    const size_t played = wav.data.size() - lead;
    ASSERT_GT(played, 80 * kFrame);
    ASSERT_LE(played, want.size());
    for (size_t i = 0; i < played; ++i) {
        if (wav.data[lead + i] == want[i]) continue;
        // The recording may end with the board's silence.
        for (size_t j = i; j < played; ++j) ASSERT_EQ(wav.data[lead + j], 0) << "sample " << j << " of " << played;
        EXPECT_GT(i, 80 * kFrame);
        break;
    }
}

TEST_F(Station, ServerRestartedMidPlay) {
    Listener l(listener_dir_, url());
    ASSERT_TRUE(l.recorded(40, 30)) << l.player->out() << l.player->err();
    // The server goes away: the player says so and waits to try again.
    source_->stop();
    icecast_->stop();
    ASSERT_TRUE(l.player->wait_for_out("  reconnect  : ", 30)) << l.player->out();
    std::string why;
    ASSERT_TRUE(icecast_->start(why)) << why;
    ASSERT_TRUE(source_->start(why)) << why;
    ASSERT_TRUE(l.player->wait_for_out("  reconnect  : connected again\n", 60)) << l.player->out();
    // Play goes on: the recording grows by more than the station's first
    // burst.
    const size_t at = recorded_frames(listener_dir_.file("out.wav"));
    ASSERT_TRUE(l.recorded(at + 120, 30)) << l.player->out() << l.player->err();
    l.press('q');
    EXPECT_EQ(l.player->wait(20), 0) << l.player->out() << l.player->err();
    EXPECT_EQ(l.player->err().find("Read error"), std::string::npos) << l.player->err();
}

}  // namespace
