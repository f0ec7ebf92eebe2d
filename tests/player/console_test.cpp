// The console as it reaches a terminal or a log: the progress line on
// terminals of 40 and 120 columns (cut, never wrapped, nothing left of it
// after a note, a stop or the next file), nothing of it in a file; the
// length before play and the time left, exact for constant and variable bit
// rates, none for a pipe; names from outside made safe; every warning and
// error on standard error with the program's name; several files counted;
// --quiet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "param_names.h"
#include "player_run.h"
#include "screen.h"
#include "tag_builder.h"

namespace {

// Keys that arrive at given passes of the frame loop (-XK: one per pass,
// also while paused); 'x' is ignored.
std::string keys_at(std::vector<std::pair<size_t, char>> at) {
    std::sort(at.begin(), at.end());
    std::string keys(at.back().first + 1, 'x');
    for (auto [pass, key] : at) keys[pass] = key;
    return keys;
}

// The progress lines in what was written to a terminal: each text from
// "Frame:" to the clearing that ends it.
std::vector<std::string> drawn_lines(const std::string& terminal) {
    std::vector<std::string> lines;
    for (size_t at = terminal.find("Frame:"); at != std::string::npos; at = terminal.find("Frame:", at + 1)) {
        const size_t end = terminal.find(kLineOff + "\r", at);
        if (end == std::string::npos) break;
        lines.push_back(terminal.substr(at, end - at));
    }
    return lines;
}

// The frame count of the totals line, or -1.
int total_frames(const std::string& out) {
    const size_t at = out.find("  total frame:");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 14, 7));
}

// Where a row equal to `text` is on the screen, or -1.
int row_of(const std::vector<std::string>& rows, const std::string& text) {
    const auto it = std::find(rows.begin(), rows.end(), text);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

// ------------------------------------------------------------ the terminal

struct TerminalCase {
    int columns;
    char end_key;  // Q: the run stops; N: the next file plays
};
inline void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.columns << " columns " << (c.end_key == 'Q' ? "stop" : "next");
}

class ProgressOnTerminal : public ::testing::TestWithParam<TerminalCase> {};

// Paused after frame 40, one volume step, play again (the pause takes four
// keys), then Q or N after frame 56: both standard output and standard error
// on one terminal, as a user sees them.
TEST_P(ProgressOnTerminal, FitsTheWidthAndLeavesNothingBehind) {
    const TerminalCase& c = GetParam();
    TempDir dir;
    // Short names, so that the lines about the file fit in 40 columns.
    write_file(dir.file("a.mp2"), read_file(kFixtures + "/sample.mp2"));
    write_file(dir.file("k"), keys_at({{40, 'P'}, {42, '-'}, {44, 'P'}, {60, c.end_key}}));
    const std::vector<std::string> argv = {kPlayer, dir.file("a.mp2"), dir.file("a.mp2"), "-XW" + dir.file("o.wav"),
                                           "-XK" + dir.file("k")};
    const ProcessResult r = run_process(argv, on_terminal(c.columns, true));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Every progress line fits in the columns less one, so none wraps; the
    // paused one is cut at 40 columns.
    const std::vector<std::string> lines = drawn_lines(r.err);
    ASSERT_GT(lines.size(), 4u) << r.err;
    for (const std::string& l : lines) EXPECT_LT(l.size(), static_cast<size_t>(c.columns)) << l;
    const std::string paused = "Frame:     41 /     1sec  -0:02  paused";
    if (c.columns == 40) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), paused), lines.end()) << r.err;
    } else {
        EXPECT_NE(std::find(lines.begin(), lines.end(), paused + "  volume -3 dB"), lines.end()) << r.err;
    }

    // What the screen shows at the end: the totals whole, no progress line,
    // nothing left of a note.
    Screen screen(static_cast<size_t>(c.columns));
    screen.write(r.err);
    EXPECT_EQ(screen.unknown(), "");
    const std::vector<std::string> rows = screen.rows();
    std::string shown;
    for (const std::string& row : rows) shown += row + "\n";
    for (const char* gone : {"Frame:", "aused", "dB"}) EXPECT_EQ(shown.find(gone), std::string::npos) << shown;
    const int first = row_of(rows, "  total frame:     57");
    ASSERT_GE(first, 0) << shown;
    EXPECT_EQ(rows[static_cast<size_t>(first) + 1], "  total time :      1.5sec") << shown;
    if (c.end_key == 'Q') {
        EXPECT_EQ(rows.back(), "finished.") << shown;
        EXPECT_EQ(rows.size(), static_cast<size_t>(first) + 3) << shown;
    } else {
        const int second = row_of(rows, "  total frame:    115");
        ASSERT_GT(second, first) << shown;
        EXPECT_EQ(row_of(rows, "  file       : 2 of 2"), first + 3) << shown;
        EXPECT_EQ(rows[static_cast<size_t>(second) + 1], "  total time :      3.0sec") << shown;
        EXPECT_EQ(rows.back(), "finished.") << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Console, ProgressOnTerminal,
                         ::testing::Values(TerminalCase{40, 'Q'}, TerminalCase{40, 'N'}, TerminalCase{120, 'Q'},
                                           TerminalCase{120, 'N'}),
                         PrintedName());

// Standard error in a file or a pipe (a log): not one byte of a progress
// line, also with notes shown; the totals and the end as ever.
TEST(ConsoleLog, NoProgressLineInAFile) {
    TempDir dir;
    write_file(dir.file("k"), keys_at({{40, 'P'}, {42, '-'}, {44, 'P'}}));
    const Recording r = record(kFixtures + "/sample.mp2", {"-XK" + dir.file("k")});
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.err, "");
    EXPECT_NE(r.run.out.find("  length     : 0:03 (115 frames)\n  total frame:    115      \n"
                             "  total time :      3.0sec \nfinished.\n"),
              std::string::npos)
        << r.run.out;
    EXPECT_EQ(r.run.out.find('\r'), std::string::npos);
}

// A terminal without a type, or a dumb one, knows no sequences: the line is
// cleared with blanks instead.
TEST(ConsoleDumbTerminal, BlanksInsteadOfSequences) {
    TempDir dir;
    write_file(dir.file("k"), keys_at({{40, 'P'}, {42, 'P'}}));
    ProcessOptions o = on_terminal(120);
    o.env = {"TERM=dumb"};
    const Recording r = record(kFixtures + "/sample.mp2", {"-XK" + dir.file("k")}, o);
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.err.find('\x1b'), std::string::npos) << r.run.err;
    // The line after the pause note blanks it; the last is blanked before the totals.
    EXPECT_NE(r.run.err.find("Frame:     41 /     1sec  -0:02  paused\r"
                             "Frame:     41 /     1sec  -0:02        \r"),
              std::string::npos)
        << r.run.err;
    EXPECT_EQ(r.run.err.substr(r.run.err.size() - 32), std::string(31, ' ') + "\r") << r.run.err;
}

// ------------------------------------------------------------ length

// A stream of variable bit rate (and padding here and there), with an ID3v2
// tag in front, junk between frames and an ID3v1 tag behind: the length
// counts its frames exactly, from neither the size nor the first frame.
std::string variable_rate_stream(int frames) {
    std::string s = tags::id3v2_tag({{"TIT2", tags::text_body(tags::Encoding::latin1, "VBR")}});
    for (int k = 0; k < frames; ++k) {
        bitwriter::Layer2Frame f;
        f.header = bitwriter::make_header(2, 4 + (k * 7) % 11, 0, 0);
        f.header.padding = k % 3 == 0 ? 1 : 0;
        f.allocation[0][0] = f.allocation[1][0] = 3;
        f.scalefactor[0][0][0] = f.scalefactor[1][0][0] = static_cast<uint8_t>(10 + k % 7);
        for (int g = 0; g < 12; ++g) f.sample[g][0][0][0] = static_cast<uint16_t>((g + k) % 7);
        const std::vector<uint8_t> b = bitwriter::build_layer2_frame(f).bytes;
        s.append(b.begin(), b.end());
        if (k % 50 == 49) s += std::string(37, '\x11');
    }
    return s + tags::id3v1_tag("VBR", "", "", "", 0);
}

struct LengthCase {
    const char* name;
    std::string (*make)();
    int frames;
    const char* length;  // M:SS
};
inline void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Length, ExactToTheFrameBeforePlayAndCountedDown) {
    const LengthCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in.mp2"), c.make());
    const Recording r = record(dir.file("in.mp2"), {}, on_terminal());
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const std::string line = "  length     : " + std::string(c.length) + " (" + std::to_string(c.frames) + " frames)\n";
    // Before the first frame plays, and equal to what the totals count.
    EXPECT_NE(r.run.out.find(line), std::string::npos) << r.run.out;
    EXPECT_EQ(total_frames(r.run.out), c.frames) << r.run.out;
    // The time left counts the whole seconds down: with the seconds played
    // it makes the length on every line.
    const std::vector<std::string> lines = drawn_lines(r.run.err);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines.front().substr(24), "  -" + std::string(c.length));
    const int length = std::stoi(std::string(c.length).substr(2));
    for (const std::string& l : lines) {
        ASSERT_EQ(l.size(), 31u) << l;
        EXPECT_EQ(std::stoi(l.substr(16, 6)) + std::stoi(l.substr(29, 2)), length) << l;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Console, Length,
    ::testing::Values(LengthCase{"constant", [] { return read_file(kFixtures + "/sample.mp2"); }, 115, "0:03"},
                      // Five times 60 frames of 384 samples at 48000 Hz: 2.4 s.
                      LengthCase{"layer1",
                                 [] {
                                     std::string s;
                                     for (int i = 0; i < 5; ++i) s += read_file(kFixtures + "/l1_48k_joint_384_crc.mp1");
                                     return s;
                                 },
                                 300, "0:02"},
                      // 300 frames of 1152 samples at 44100 Hz: 7.8 s.
                      LengthCase{"variable", [] { return variable_rate_stream(300); }, 300, "0:07"}),
    PrintedName());

// A stream (standard input) has no length before it ends: no length line,
// no time left.
TEST(LengthOfAPipe, NoneShown) {
    ProcessOptions o = on_terminal();
    o.stdin_data = read_file(kFixtures + "/sample.mp2");
    const Recording r = record("-", {}, o);
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.out.find("length"), std::string::npos) << r.run.out;
    EXPECT_EQ(r.run.err, kCursorHide + progress_line(0, 0) + progress_line(39, 1) + progress_line(77, 2) + kLineOff +
                             kCursorShow);
}

// The count before play reads the whole file; a stop key meanwhile gives it
// up (no length is shown) and ends the run at once, however long the file:
// here the stream, then 256 MB of zeros (a hole, read as zeros), then the
// stream again.
TEST(LengthOfALongFile, StopKeyGivesTheCountUp) {
    TempDir dir;
    const std::string stream = read_file(kFixtures + "/sample.mp2");
    const std::string name = dir.file("long.mp2");
    write_file(name, stream);
    constexpr off_t kHole = off_t{256} << 20;
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(stream.size()) + kHole), 0);
    {
        std::FILE* f = std::fopen(name.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), f), stream.size());
        std::fclose(f);
    }
    write_file(dir.file("k"), "\x1b");
    const Recording r = record(name, {"-XK" + dir.file("k")});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_EQ(r.run.out.find("length"), std::string::npos) << r.run.out;
    EXPECT_NE(r.run.out.find("  total frame:      1      \n"), std::string::npos) << r.run.out;
}

// ------------------------------------------------------------ outside text

// Whether text holds a byte that acts on a terminal: a control byte other
// than the newline (and the carriage return that ends a progress line on a
// terminal), DEL, a C1 control in UTF-8, or invalid UTF-8.
bool acts_on_terminal(const std::string& text, bool terminal) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n' || (terminal && b == '\r')) {
            ++i;
            continue;
        }
        // On a terminal, the player's own sequences.
        const auto own = [&](const std::string& seq) { return terminal && text.compare(i, seq.size(), seq) == 0; };
        if (own(kCursorHide) || own(kCursorShow) || own(kLineOff)) {
            i += own(kLineOff) ? kLineOff.size() : kCursorHide.size();
            continue;
        }
        if (b < 0x20 || b == 0x7F) return true;
        size_t n = 1;
        if (b >= 0x80) {
            n = b >= 0xF5 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (n == 0 || i + n > text.size()) return true;
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return true;
            if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;  // C1
        }
        i += n;
    }
    return false;
}

// A file name that would set the window title, clear the screen, forge a
// line, and holds DEL, a C1 control and invalid UTF-8; and what the console
// shows of it.
const std::string kHostileName = "a\x1b]0;owned\x07" "b\x1b[2Jc\nd\x7f" "e\xc2\x9b" "f\xff" "g.mp2";
const std::string kHostileShown = "a?]0;owned?b?[2Jc?d?e?f?g.mp2";

TEST(OutsideText, HostileNameAndTagPlayAndNoControlReachesTheConsole) {
    TempDir dir;
    const std::string title = "Title\x1b]0;x\x07\x1b[2J\nnext\x7f\xc2\x9b!";
    const std::string stream = tags::id3v2_tag({{"TIT2", tags::text_body(tags::Encoding::utf8, title)}}) +
                               read_file(kFixtures + "/sample.mp2");
    const std::string name = dir.file(kHostileName);
    write_file(name, stream);
    for (const bool terminal : {false, true}) {
        ProcessOptions o = terminal ? on_terminal(120, true) : ProcessOptions{};
        o.env = {"LC_ALL=C.UTF-8"};
        const ProcessResult r = run_process({kPlayer, name, "-XW" + dir.file("o.wav")}, o);
        // The file itself is opened by its real name and plays.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(acts_on_terminal(r.out, terminal)) << r.out;
        EXPECT_FALSE(acts_on_terminal(r.err, terminal)) << r.err;
        const std::string& console = terminal ? r.err : r.out;
        EXPECT_NE(console.find("  input file : " + dir.path() + "/" + kHostileShown + "\n"), std::string::npos)
            << console;
        EXPECT_NE(console.find("  title      : Title?]0;x?" "?[2J?next?" "?!\n"), std::string::npos) << console;
        EXPECT_EQ(total_frames(console), 115) << console;
    }
}

// The same name in each message that names a file: made safe there too.
TEST(OutsideText, HostileNamesInMessages) {
    TempDir dir;
    const std::string shown = dir.path() + "/" + kHostileShown;
    write_file(dir.file(kHostileName), std::string(3000, '\x12'));
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{dir.file("missing" + kHostileName)}, "missing" + kHostileShown},
        {{dir.file(kHostileName), "-XW" + dir.file("o.wav")}, kHostileShown + ": no Layer I or II audio in it"},
        {{kFixtures + "/sample.mp2", "-XW" + dir.file("no/" + kHostileName)},
         "Cannot create WAV file " + dir.path() + "/no/" + kHostileShown},
        {{dir.file(kHostileName), "-XW" + dir.file(kHostileName)}, kHostileShown + ": the input is also the output"},
    };
    for (const auto& [args, message] : runs) {
        std::vector<std::string> argv = {kPlayer};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions o;
        o.env = {"LC_ALL=C.UTF-8"};
        const ProcessResult r = run_process(argv, o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(acts_on_terminal(r.out, false)) << r.out;
        EXPECT_FALSE(acts_on_terminal(r.err, false)) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------ messages

// Each error path: its line on standard error with the program's name, and
// no other kind of line there; standard output holds the console's own
// lines only (a fatal message of its own stays there).
struct MessageCase {
    const char* name;
    std::vector<std::string> args;  // after the player; "@" stands for a folder of the test's own
    std::string err;                // a line standard error must hold, after "harlune: "
    std::string out;                // a line standard output must hold, or ""
    int status;
    std::string stdin_path = "";
};
inline void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, OnStandardErrorWithTheProgramsName) {
    const MessageCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("junk.mp2"), std::string(3000, '\x12'));
    const auto here = [&](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path());
        return s;
    };
    std::vector<std::string> argv = {kPlayer};
    for (const std::string& a : c.args) argv.push_back(here(a));
    ProcessOptions o;
    o.stdin_path = c.stdin_path;
    const ProcessResult r = run_process(argv, o);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find("harlune: " + here(c.err) + "\n"), std::string::npos) << r.err;
    // Every line on standard error carries the name.
    for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) EXPECT_EQ(r.err.compare(at, 9, "harlune: "), 0) << r.err;
    // No line on standard output says what standard error says.
    EXPECT_EQ(r.out.find(here(c.err)), std::string::npos) << r.out;
    if (!c.out.empty()) {
        EXPECT_NE(r.out.find(c.out + "\n"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Console, Messages,
    ::testing::Values(
        MessageCase{"missing", {"/nonexistent/in.mp2"}, "/nonexistent/in.mp2: No such file or directory",
                    "File could not open...", 1},
        MessageCase{"directory", {"@"}, "@: Is a directory", "File could not open...", 1},
        MessageCase{"read_error", {"/proc/self/mem", "-XW@/o.wav"}, "Read error in /proc/self/mem: Input/output error",
                    "", 1},
        MessageCase{"read_error_on_standard_input", {"-", "-XW@/o.wav"}, "Read error in -: Is a directory", "", 1, "/"},
        MessageCase{"no_audio", {"@/junk.mp2", "-XW@/o.wav"}, "@/junk.mp2: no Layer I or II audio in it", "", 1},
        MessageCase{"no_frame_to_record", {"@/junk.mp2", "-XW@/o.wav"}, "@/o.wav: not written, no frame to record", "",
                    1},
        MessageCase{"cannot_create_recording", {kFixtures + "/sample.mp2", "-XW/nonexistent/o.wav"},
                    "Cannot create WAV file /nonexistent/o.wav: No such file or directory", "", 1},
        MessageCase{"recording_cannot_be_written", {kFixtures + "/sample.mp2", "-XW/dev/full"},
                    "Failed to write WAV file /dev/full: No space left on device", "", 1},
        MessageCase{"key_file", {kFixtures + "/sample.mp2", "-XW@/o.wav", "-XK/nonexistent/k"},
                    "Cannot read keys from /nonexistent/k (No such file or directory).", "", 1},
        MessageCase{"input_is_output", {"@/junk.mp2", "-XW@/junk.mp2"},
                    "@/junk.mp2: the input is also the output file @/junk.mp2", "", 1},
        MessageCase{"unknown_switch", {kFixtures + "/sample.mp2", "-Q"}, "unknown switch -Q",
                    "  Usage : HARLUNE <in.file> [<-option>]", 1},
        // A warning: the run goes on.
        MessageCase{"no_number", {kFixtures + "/sample.mp2", "-XW@/o.wav", "-Vabc"}, "no number in -Vabc, taken as 0",
                    "finished.", 0}),
    PrintedName());

// A recording to standard output whose reader goes away: the message on
// standard error, none in the data.
TEST(MessagesOfAStream, BrokenPipeOnStandardError) {
    TempDir dir;
    const std::string cmd = "'" + kPlayer + "' '" + kFixtures + "/sample.mp2' -XW- 2>'" + dir.file("err") +
                            "' </dev/null | head -c 100 >/dev/null";
    run_process({"/bin/sh", "-c", cmd});
    // The console's lines are on standard error too (standard output is the data).
    EXPECT_NE(read_file(dir.file("err")).find("\nharlune: Failed to write WAV file -: Broken pipe\n"), std::string::npos)
        << read_file(dir.file("err"));
}

// ------------------------------------------------------------ --quiet

// Only warnings and errors: nothing on standard output, no progress line on
// a terminal, the messages as ever.
TEST(Quiet, OnlyWarningsAndErrors) {
    TempDir dir;
    write_file(dir.file("tagged.mp2"), tags::id3v2_tag({{"TIT2", tags::text_body(tags::Encoding::latin1, "T")}}) +
                                           read_file(kFixtures + "/sample.mp2"));
    const Recording r = record(dir.file("tagged.mp2"), {"--quiet", "-Sabc"}, on_terminal());
    ASSERT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.run.err, kCursorHide + "harlune: no number in -Sabc, taken as 0\n" + kCursorShow);
    expect_recording_holds(r.wav, decoded(kFixtures + "/sample.mp2"));

    const ProcessResult missing = run_process({kPlayer, "--quiet", "/nonexistent/in.mp2"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "harlune: /nonexistent/in.mp2: No such file or directory\n");
}

}  // namespace
