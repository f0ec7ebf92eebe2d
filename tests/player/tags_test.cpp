// What is playing: the tags' fields after the stream description, from
// files and from standard input, built byte by byte in every ID3v2 version
// and text encoding, with unsynchronisation, extended header and footer, and
// as ID3v1.1 and APEv2, alone and together.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "param_names.h"
#include "player_run.h"
#include "tag_builder.h"

namespace {

using tags::Encoding;
using tags::Id3v2Frame;
using tags::text_body;

// The lines the player prints for tag fields, in order.
std::vector<std::string> tag_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        for (const char* label : {"  title      : ", "  artist     : ", "  album      : ", "  year       : ",
                                  "  track      : "})
            if (line.rfind(label, 0) == 0) lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

struct TagCase {
    const char* name;
    std::string front;  // before the audio
    std::string back;   // after it
    std::vector<std::string> lines;
};
inline void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

const std::string& audio() {
    static const std::string bytes = read_file(kFixtures + "/sample.mp2");
    return bytes;
}

// The player's report on the tagged stream, from a file or from standard
// input, in a UTF-8 locale or another.
ProcessResult play(const TagCase& c, bool from_stdin, const char* locale = "C.UTF-8") {
    TempDir dir;
    const std::string stream = c.front + audio() + c.back;
    write_file(dir.file("tagged.mp2"), stream);
    ProcessOptions o;
    o.env = {std::string("LC_ALL=") + locale};
    if (from_stdin) o.stdin_data = stream;
    const ProcessResult r = run_process({kPlayer, from_stdin ? "-" : dir.file("tagged.mp2"), "-XW" + dir.file("out.wav")}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The tags are not audio: every frame plays, as without them.
    EXPECT_NE(r.out.find("  total frame:    115      \n"), std::string::npos) << r.out;
    return r;
}

class Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Tags, FieldsShownAfterTheDescription) {
    const TagCase& c = GetParam();
    const ProcessResult file = play(c, false);
    EXPECT_EQ(tag_lines(file.out), c.lines) << file.out;
    // Of a file, all at once: right after the stream description, before
    // the length.
    std::string block;
    for (const std::string& l : c.lines) block += l + "\n";
    EXPECT_NE(file.out.find("44100Hz\n" + block + "  length     : "), std::string::npos) << file.out;
}

TEST_P(Tags, TheSameFromStandardInput) {
    // Those in front at the first frame, those behind once the end is read.
    const TagCase& c = GetParam();
    const ProcessResult in = play(c, true);
    EXPECT_EQ(tag_lines(in.out), c.lines) << in.out;
    EXPECT_EQ(in.out.find("  length     :"), std::string::npos) << in.out;
}

const std::string kV22 = tags::id3v2_tag({{"TT2", text_body(Encoding::latin1, "Caf\xc3\xa9 au lait")},
                                          {"TP1", text_body(Encoding::latin1, "Two Two")},
                                          {"TAL", text_body(Encoding::latin1, "Old Album")},
                                          {"TYE", text_body(Encoding::latin1, "1998")},
                                          {"TRK", text_body(Encoding::latin1, "4")}},
                                         {.version = 2});

// UTF-16 with both byte orders of mark; the characters beyond the basic
// plane come as surrogate pairs.
const std::vector<Id3v2Frame> kUtf16Frames = {
    {"TIT2", text_body(Encoding::utf16_bom, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83 \xf0\x9f\x8e\xb5")},
    {"TPE1", text_body(Encoding::utf16_bom, "\xc3\x89" "dith", true)},
    {"TALB", text_body(Encoding::utf16be, "Big \xe2\x82\xac")},
    {"TYER", text_body(Encoding::latin1, "2001")},
    {"TRCK", text_body(Encoding::latin1, "7/12")}};
const std::vector<std::string> kUtf16Lines = {"  title      : Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83 \xf0\x9f\x8e\xb5",
                                              "  artist     : \xc3\x89" "dith", "  album      : Big \xe2\x82\xac",
                                              "  year       : 2001", "  track      : 7"};

// 2.4: a UTF-8 title; the artist in UTF-16, whose byte-order mark FF FE is
// unsynchronised (FF 00 FE), so it reads right only when that is undone.
const std::string kV24 = tags::id3v2_tag(
    {{"TIT2", text_body(Encoding::utf8, "\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 title")},
     {"TPE1", text_body(Encoding::utf16_bom, "Art\xc3\xafst")},
     {"TALB", text_body(Encoding::utf8, "Twenty-four")},
     {"TDRC", text_body(Encoding::utf8, "2004-05-06")},
     {"TRCK", text_body(Encoding::utf8, "9")}},
    {.version = 4, .unsynchronise = true, .extended_header = true, .footer = true});

INSTANTIATE_TEST_SUITE_P(
    Player, Tags,
    ::testing::Values(
        TagCase{"id3v2_2_latin1", kV22, "",
                {"  title      : Caf\xc3\xa9 au lait", "  artist     : Two Two", "  album      : Old Album",
                 "  year       : 1998", "  track      : 4"}},
        TagCase{"id3v2_3_utf16_extended_header_padding", tags::id3v2_tag(kUtf16Frames, {.extended_header = true, .padding = 40}),
                "", kUtf16Lines},
        TagCase{"id3v2_3_unsynchronised", tags::id3v2_tag(kUtf16Frames, {.unsynchronise = true}), "", kUtf16Lines},
        TagCase{"id3v2_4_utf8_unsynchronised_footer", kV24, "",
                {"  title      : \xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 title", "  artist     : Art\xc3\xafst",
                 "  album      : Twenty-four", "  year       : 2004", "  track      : 9"}},
        TagCase{"id3v1_1", "", tags::id3v1_tag("Version One", "Someone", "Greatest", "1987", 12),
                {"  title      : Version One", "  artist     : Someone", "  album      : Greatest",
                 "  year       : 1987", "  track      : 12"}},
        TagCase{"apev2", "",
                tags::ape_tag({{"Title", "Ape \xc3\xa9t\xc3\xa9"}, {"Artist", "Monkey"}, {"Album", "Trees"},
                               {"Year", "2010"}, {"Track", "3"}}),
                {"  title      : Ape \xc3\xa9t\xc3\xa9", "  artist     : Monkey", "  album      : Trees",
                 "  year       : 2010", "  track      : 3"}},
        // Each field from the first that has it: ID3v2, then APEv2, then ID3v1.
        TagCase{"all_three",
                tags::id3v2_tag({{"TIT2", text_body(Encoding::latin1, "From v2")}}),
                tags::ape_tag({{"Title", "From APE"}, {"Artist", "APE artist"}}) +
                    tags::id3v1_tag("From v1", "v1 artist", "v1 album", "1999", 5),
                {"  title      : From v2", "  artist     : APE artist", "  album      : v1 album",
                 "  year       : 1999", "  track      : 5"}},
        // An ID3v2 tag without text frames, and none at all: no lines.
        TagCase{"id3v2_without_text", tags::id3v2_tag({}, {.padding = 100}), "", {}},
        TagCase{"none", "", "", {}}),
    PrintedName());

// In the C locale the terminal shows ASCII only: each other character is "?".
TEST(TagsLocale, CLocaleShowsOtherLettersAsQuestionMarks) {
    const TagCase c{"utf16", tags::id3v2_tag(kUtf16Frames), "", {}};
    const ProcessResult r = play(c, false, "C");
    const std::vector<std::string> want = {"  title      : Gr??e ? ?", "  artist     : ?dith", "  album      : Big ?",
                                           "  year       : 2001", "  track      : 7"};
    EXPECT_EQ(tag_lines(r.out), want) << r.out;
}

}  // namespace
