// Playlists and files of names, end to end with -XW: an M3U, M3U8 or PLS
// input is replaced by the files it lists (relative names from its own
// folder), -@ lists names as the command line would; what cannot be played
// is reported and skipped. --shuffle plays each input once in another
// order, --repeat plays the list again, and < and > move between the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>

#include "param_names.h"
#include "player/playlist.h"
#include "player_run.h"

namespace {

// Fixtures of one format (44100 Hz stereo), so that the recording of any
// order of them is their PCM in turn.
const std::map<char, std::string> kFixture = {{'A', "sample.mp2"},
                                              {'B', "l2_44k_stereo_192_crc.mp2"},
                                              {'C', "l2_44k_joint_128_crc.mp2"},
                                              {'D', "l1_44k_stereo_384_crc.mp1"},
                                              {'E', "l2_44k_stereo_lr_128.mp2"}};

const Samples& pcm_of(char f) {
    static std::map<char, Samples> cache;
    auto it = cache.find(f);
    if (it == cache.end()) it = cache.emplace(f, decoded(kFixtures + "/" + kFixture.at(f))).first;
    return it->second;
}

Samples pcm_in_turn(const std::string& files) {
    Samples out;
    for (char f : files) out.insert(out.end(), pcm_of(f).begin(), pcm_of(f).end());
    return out;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The names of the "input file" lines, in order.
std::vector<std::string> input_lines(const std::string& out) {
    std::vector<std::string> names;
    const std::string tag = "  input file : ";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
        names.push_back(out.substr(at + tag.size(), out.find('\n', at) - at - tag.size()));
    return names;
}

// The player's own lines on standard error ("harlune: ..."), in order.
std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (size_t at = err.find("harlune: "); at != std::string::npos; at = err.find("harlune: ", at + 1))
        lines.push_back(err.substr(at + 9, err.find('\n', at) - at - 9));
    return lines;
}

// A folder of music under names of every kind and of playlists beside it:
// music/täst ✓.mp2 (A), music/b.mp2 (B), music/sub/c.mp2 (C).
class Library {
public:
    Library() {
        std::filesystem::create_directories(dir_.file("music/sub"));
        std::filesystem::create_directories(dir_.file("lists/inner"));
        copy('A', "music/t\xC3\xA4st \xE2\x9C\x93.mp2");
        copy('B', "music/b.mp2");
        copy('C', "music/sub/c.mp2");
    }
    // "$DIR" in a text is the library's folder.
    std::string path(const std::string& text) const { return replaced(text, "$DIR", dir_.path()); }
    void write(const std::string& name, const std::string& text) const { write_file(path("$DIR/" + name), path(text)); }
    const TempDir& dir() const { return dir_; }

private:
    void copy(char f, const std::string& name) const { write_file(dir_.file(name), read_file(kFixtures + "/" + kFixture.at(f))); }
    TempDir dir_;
};

struct ListCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lists;  // files under the library: name, text
    std::string input;                  // the argument ($DIR: the library)
    std::vector<std::string> inputs;    // the "input file" lines
    std::string played;                 // the fixtures the recording holds, in turn
    std::vector<std::string> errors;    // lines on standard error
};
inline void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Playlists : public ::testing::TestWithParam<ListCase> {};

TEST_P(Playlists, ReplacedByTheFilesTheyList) {
    const ListCase& c = GetParam();
    Library lib;
    for (const auto& [name, text] : c.lists) lib.write(name, text);
    TempDir out;
    const ProcessResult r = run_process({kPlayer, lib.path(c.input), "-XW" + out.file("out.wav")});
    EXPECT_EQ(r.exit_code, c.errors.empty() ? 0 : 1) << r.out << r.err;
    std::vector<std::string> inputs;
    for (const std::string& i : c.inputs) inputs.push_back(lib.path(i));
    EXPECT_EQ(input_lines(r.out), inputs) << r.out;
    std::vector<std::string> errors;
    for (const std::string& e : c.errors) errors.push_back(lib.path(e));
    EXPECT_EQ(error_lines(r.err), errors) << r.err;
    expect_recording_holds(parse_wav(read_file(out.file("out.wav"))), pcm_in_turn(c.played));
}

const std::string kA = "t\xC3\xA4st \xE2\x9C\x93.mp2";

INSTANTIATE_TEST_SUITE_P(
    Lists, Playlists,
    ::testing::Values(
        // Comments, blank lines, CRLF and blanks around a name; relative
        // names from the playlist's folder, absolute ones as they are.
        ListCase{"m3u",
                 {{"lists/list.m3u", "#EXTM3U\r\n#EXTINF:3,A\r\n../music/b.mp2\r\n\r\n  ../music/sub/c.mp2 \r\n"
                                     "$DIR/music/" + kA + "\r\n"}},
                 "$DIR/lists/list.m3u",
                 {"$DIR/lists/../music/b.mp2", "$DIR/lists/../music/sub/c.mp2", "$DIR/music/" + kA},
                 "BCA",
                 {}},
        // UTF-8 names after a byte order mark.
        ListCase{"m3u8_utf8",
                 {{"lists/list.m3u8", "\xEF\xBB\xBF#EXTM3U\n../music/" + kA + "\n../music/b.mp2\n"}},
                 "$DIR/lists/list.m3u8",
                 {"$DIR/lists/../music/" + kA, "$DIR/lists/../music/b.mp2"},
                 "AB",
                 {}},
        // Known by its first line whatever its name.
        ListCase{"m3u_by_content",
                 {{"lists/favourites.txt", "#EXTM3U\n../music/sub/c.mp2\n"}},
                 "$DIR/lists/favourites.txt",
                 {"$DIR/lists/../music/sub/c.mp2"},
                 "C",
                 {}},
        // PLS: the FileN entries in the order of N; titles and lengths passed over.
        ListCase{"pls",
                 {{"lists/radio.pls", "[playlist]\nFile2=../music/b.mp2\nTitle2=B\nFile1=$DIR/music/" + kA +
                                          "\nLength1=3\nNumberOfEntries=2\nVersion=2\n"}},
                 "$DIR/lists/radio.pls",
                 {"$DIR/music/" + kA, "$DIR/lists/../music/b.mp2"},
                 "AB",
                 {}},
        ListCase{"pls_by_content",
                 {{"lists/radio.ini", "[Playlist]\r\nfile1=../music/sub/c.mp2\r\n"}},
                 "$DIR/lists/radio.ini",
                 {"$DIR/lists/../music/sub/c.mp2"},
                 "C",
                 {}},
        // A file:// URL of this machine is the file it names.
        ListCase{"file_url",
                 {{"lists/list.m3u", "file://$DIR/music/t%C3%A4st%20%E2%9C%93.mp2\n"}},
                 "$DIR/lists/list.m3u",
                 {"$DIR/music/" + kA},
                 "A",
                 {}},
        // One level of nesting, names from each list's own folder; a list
        // deeper than that is reported.
        ListCase{"nested",
                 {{"lists/outer.m3u", "inner/inner.pls\n../music/b.mp2\n"},
                  {"lists/inner/inner.pls", "[playlist]\nFile1=../../music/sub/c.mp2\nFile2=deeper.m3u\n"},
                  {"lists/inner/deeper.m3u", "../../music/b.mp2\n"}},
                 "$DIR/lists/outer.m3u",
                 {"$DIR/lists/inner/../../music/sub/c.mp2", "$DIR/lists/../music/b.mp2"},
                 "CB",
                 {"$DIR/lists/inner/deeper.m3u: a playlist in a playlist in a playlist, not read"}},
        // A missing entry is a missing file; a URL that is not http:// or
        // https:// is not played.
        ListCase{"missing_entry",
                 {{"lists/list.m3u", "../music/none.mp2\n../music/b.mp2\n"}},
                 "$DIR/lists/list.m3u",
                 {"$DIR/lists/../music/none.mp2", "$DIR/lists/../music/b.mp2"},
                 "B",
                 {"$DIR/lists/../music/none.mp2: No such file or directory"}},
        ListCase{"url_entry",
                 {{"lists/list.m3u", "rtp://239.0.0.1:5004/\n../music/b.mp2\n"}},
                 "$DIR/lists/list.m3u",
                 {"rtp://239.0.0.1:5004/", "$DIR/lists/../music/b.mp2"},
                 "B",
                 {"rtp://239.0.0.1:5004/: a URL, not playable"}}),
    PrintedName());

// Playlists that give nothing: reported, status 1, no recording made.
TEST(Playlists, MissingOrEmptyListIsReported) {
    Library lib;
    lib.write("lists/empty.m3u", "#EXTM3U\n# nothing\n");
    TempDir out;
    const ProcessResult r = run_process({kPlayer, lib.path("$DIR/lists/gone.m3u"), lib.path("$DIR/lists/empty.m3u"),
                                         "-XW" + out.file("out.wav")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(error_lines(r.err),
              (std::vector<std::string>{lib.path("$DIR/lists/gone.m3u: No such file or directory"),
                                        lib.path("$DIR/lists/empty.m3u: no names in the list"),
                                        out.file("out.wav") + ": not written, no frame to record"}));
    EXPECT_FALSE(std::filesystem::exists(out.file("out.wav")));
}

// -@: names one a line, as on the command line (relative ones from the
// current folder), from a file or from standard input; they may be
// playlists.
TEST(NameLists, FromAFileAndFromStandardInput) {
    Library lib;
    lib.write("lists/list.m3u", "../music/b.mp2\n");
    lib.write("names.txt", "# to play\nb.mp2\n\nsub/c.mp2\n../lists/list.m3u\n");
    TempDir out;
    const ProcessResult r = run_process(
        {"/bin/sh", "-c", "cd '" + lib.path("$DIR/music") + "' && '" + kPlayer + "' -@../names.txt -XW" + out.file("out.wav")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(input_lines(r.out), (std::vector<std::string>{"b.mp2", "sub/c.mp2", "../lists/../music/b.mp2"}));
    expect_recording_holds(parse_wav(read_file(out.file("out.wav"))), pcm_in_turn("BCB"));

    ProcessOptions names;
    names.stdin_data = lib.path("$DIR/music/sub/c.mp2\n$DIR/music/" + kA + "\n");
    const ProcessResult s =
        run_process({kPlayer, lib.path("$DIR/music/b.mp2"), "--list=-", "-XW" + out.file("stdin.wav")}, names);
    EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
    EXPECT_EQ(input_lines(s.out), (std::vector<std::string>{lib.path("$DIR/music/b.mp2"), lib.path("$DIR/music/sub/c.mp2"),
                                                             lib.path("$DIR/music/" + kA)}));
    expect_recording_holds(parse_wav(read_file(out.file("stdin.wav"))), pcm_in_turn("BCA"));
}

// ---------------------------------------------------------------- shuffle and repeat

std::string fixture_path(char f) { return kFixtures + "/" + kFixture.at(f); }

// The fixtures played, by their "input file" lines.
std::string played_order(const std::string& out) {
    std::string order;
    for (const std::string& name : input_lines(out))
        for (const auto& [f, file] : kFixture)
            if (name == kFixtures + "/" + file) order += f;
    return order;
}

Recording record_files(const std::string& files, const std::vector<std::string>& extra,
                       const ProcessOptions& options = {}) {
    std::vector<std::string> args;
    for (char f : files) args.push_back(fixture_path(f));
    args.insert(args.end(), extra.begin(), extra.end());
    return record_with(args, options);
}

bool is_permutation_of(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

// Each seed gives an order in which every file plays once, and the
// recording is the files' PCM in that order; the seeds do not all give the
// order of the command line, nor all one order.
TEST(Shuffle, EveryFileOnceInTheOrderTheSeedGives) {
    std::vector<std::string> orders;
    for (int seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ProcessOptions options;
        options.env = {"HARLUNE_SHUFFLE_SEED=" + std::to_string(seed)};
        const Recording r = record_files("ABCDE", {"--shuffle"}, options);
        ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
        const std::string order = played_order(r.run.out);
        EXPECT_TRUE(is_permutation_of(order, "ABCDE")) << order;
        expect_recording_holds(r.wav, pcm_in_turn(order));
        // The same seed, the same order.
        EXPECT_EQ(played_order(record_files("ABCDE", {"--shuffle"}, options).run.out), order);
        orders.push_back(order);
    }
    EXPECT_TRUE(std::any_of(orders.begin(), orders.end(), [](const std::string& o) { return o != "ABCDE"; }));
    EXPECT_TRUE(std::any_of(orders.begin(), orders.end(), [&](const std::string& o) { return o != orders[0]; }));
}

TEST(Shuffle, EachRoundOfARepeatIsShuffledAnew) {
    ProcessOptions options;
    options.env = {"HARLUNE_SHUFFLE_SEED=3"};
    const Recording r = record_files("ABCDE", {"--shuffle", "--repeat=3"}, options);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    const std::string order = played_order(r.run.out);
    ASSERT_EQ(order.size(), 15u) << order;
    for (size_t round = 0; round < 3; ++round)
        EXPECT_TRUE(is_permutation_of(order.substr(5 * round, 5), "ABCDE")) << order;
    EXPECT_TRUE(order.substr(0, 5) != order.substr(5, 5) || order.substr(5, 5) != order.substr(10, 5)) << order;
    expect_recording_holds(r.wav, pcm_in_turn(order));
}

// Repeat twice: the recording is the list's PCM twice over, without a break.
TEST(Repeat, TwiceGivesTheRecordingTwiceOver) {
    const Recording r = record_files("AB", {"--repeat=2"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    EXPECT_EQ(played_order(r.run.out), "ABAB");
    expect_recording_holds(r.wav, pcm_in_turn("ABAB"));
}

// Without a count the list plays until a stop key (here after 300 passes:
// two rounds of A's 115 frames and part of a third) ...
TEST(Repeat, WithoutACountUntilStopped) {
    TempDir dir;
    write_file(dir.file("keys"), std::string(299, 'x') + "\x1b");
    const Recording r = record_files("A", {"--repeat", "-XK" + dir.file("keys")});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.run.err;
    EXPECT_EQ(played_order(r.run.out), "AAA");
}

// ... or until a whole round plays nothing: inputs that cannot be played
// do not repeat for ever.
TEST(Repeat, ARoundWithoutAudioEndsIt) {
    TempDir dir;
    write_file(dir.file("junk.mp2"), std::string(3000, '\x12'));
    ProcessOptions options;
    options.timeout_seconds = 30;
    const ProcessResult r = run_process({kPlayer, dir.file("none.mp2"), dir.file("junk.mp2"), "--repeat"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(input_lines(r.out), (std::vector<std::string>{dir.file("none.mp2"), dir.file("junk.mp2")}));
}

// ---------------------------------------------------------------- < and >

std::string keys_at(std::vector<std::pair<size_t, char>> at) {
    std::sort(at.begin(), at.end());
    std::string keys(at.back().first + 1, 'x');
    for (auto [pass, key] : at) keys[pass] = key;
    return keys;
}

std::vector<int> frame_totals(const std::string& out) {
    std::vector<int> totals;
    for (size_t at = out.find("  total frame:"); at != std::string::npos; at = out.find("  total frame:", at + 1))
        totals.push_back(std::atoi(out.c_str() + at + 14));
    return totals;
}

// Keys one a pass across the files: > moves on as N does; < within the
// first 3 seconds goes back a file, later it starts the file again, and at
// the first file it starts that one again. After the keys the files play
// whole, one after the other.
TEST(FileKeys, PreviousAndNext) {
    TempDir dir;
    // L: A three times over, 345 frames (9 s).
    const std::string l = dir.file("long.mp2");
    write_file(l, read_file(fixture_path('A')) + read_file(fixture_path('A')) + read_file(fixture_path('A')));
    const Samples l_pcm = decoded(l);
    // Pass 9: > in L (10 frames); pass 20: < at B's frame 10 (0.3 s) goes
    // back to L; pass 220: < at L's frame 199 (5.2 s) starts L again, which
    // then plays whole, and B and C after it.
    write_file(dir.file("keys"), keys_at({{9, '>'}, {20, '<'}, {220, '<'}}));
    const ProcessResult r = run_process({kPlayer, l, fixture_path('B'), fixture_path('C'), "-XW" + dir.file("out.wav"),
                                         "-XK" + dir.file("keys")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(input_lines(r.out), (std::vector<std::string>{l, fixture_path('B'), l, l, fixture_path('B'),
                                                             fixture_path('C')}));
    const std::vector<int> totals = frame_totals(r.out);
    ASSERT_EQ(totals.size(), 6u);
    EXPECT_EQ((std::vector<int>(totals.begin(), totals.begin() + 4)), (std::vector<int>{10, 11, 200, 345}));
    // The recording ends with L, B and C whole, then silence.
    const WavFile w = parse_wav(read_file(dir.file("out.wav")));
    ASSERT_TRUE(w.valid);
    Samples tail = l_pcm;
    const Samples bc = pcm_in_turn("BC");
    tail.insert(tail.end(), bc.begin(), bc.end());
    auto end = w.data.end();
    while (end != w.data.begin() && *(end - 1) == 0) --end;
    ASSERT_GE(end - w.data.begin(), static_cast<long>(tail.size()));
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), std::make_reverse_iterator(end)));
}

TEST(FileKeys, PreviousAtTheFirstFileStartsItAgain) {
    TempDir dir;
    write_file(dir.file("keys"), keys_at({{5, '<'}}));
    const ProcessResult r = run_process(
        {kPlayer, fixture_path('B'), fixture_path('C'), "-XW" + dir.file("out.wav"), "-XK" + dir.file("keys")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(input_lines(r.out), (std::vector<std::string>{fixture_path('B'), fixture_path('B'), fixture_path('C')}));
    EXPECT_EQ(frame_totals(r.out).front(), 6);
}

// ---------------------------------------------------------------- the order itself

// Going back with < across the start of a round finds the round before,
// shuffled as it was played.
TEST(PlayOrder, BackAcrossARoundKeepsItsOrder) {
    harlune::PlayOrder order(4, true, 0, 7);
    std::vector<size_t> seen;
    for (size_t p = 0; p < 12; ++p) {
        ASSERT_TRUE(order.has(p));
        seen.push_back(order.at(p));
    }
    for (size_t p = 11; p >= 4; --p) {
        ASSERT_TRUE(order.has(p));
        EXPECT_EQ(order.at(p), seen[p]) << p;
    }
    harlune::PlayOrder twice(3, false, 2, 0);
    EXPECT_TRUE(twice.has(5));
    EXPECT_EQ(twice.at(4), 1u);
    EXPECT_FALSE(twice.has(6));
    EXPECT_FALSE(harlune::PlayOrder(0, false, 0, 0).has(0));
}

TEST(InputNames, UrlsAreToldFromFileNames) {
    for (const char* url : {"http://host/a.mp2", "https://h/x", "rtp://239.0.0.1:5004", "svn+ssh://h/p"})
        EXPECT_TRUE(harlune::input_is_url(url)) << url;
    for (const char* name : {"a.mp2", "/music/a.mp2", "dir/http://x", "://x", "1http://x", "C:\\music\\a.mp2", "-"})
        EXPECT_FALSE(harlune::input_is_url(name)) << name;
}

}  // namespace
