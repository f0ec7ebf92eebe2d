// The tags that the frame search passes over, and only those.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "run_process.h"
#include "bitwriter.h"
#include "stream/frame_search.h"
#include "stream/input_window.h"

using namespace harlune;

namespace {

// ------------------------------------------------------------------ tags

struct TagCase {
    const char* name;
    std::string head;     // bytes before the frames
    std::string tail;     // bytes after them
    bool head_is_tag;     // the head is an ID3v2 tag holding frame patterns
};
inline void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

// Positions of the frames the frame search finds in a file.
std::vector<int64_t> found_frames(const std::string& path) {
    auto source = open_file_source(path);
    InputWindow window(*source);
    FrameSearch search(window);
    std::vector<int64_t> out;
    for (int64_t p; (p = search.next()) >= 0 && out.size() < 100;) out.push_back(p);
    return out;
}

std::string syncsafe(size_t n) {
    std::string s;
    for (int shift : {21, 14, 7, 0}) s += static_cast<char>((n >> shift) & 0x7F);
    return s;
}
// Tag bytes full of sync patterns.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\xFF\xFB\xFF\xF4"[i % 4];
    return s;
}
// Tag bytes that a frame search would take for frames: 32-byte Layer I
// frames back to back.
std::string frames_pattern(size_t n) {
    const std::vector<uint8_t> f = bitwriter::build_raw_frame(bitwriter::make_header(1, 1, 0, 3));
    std::string s;
    while (s.size() < n) s += std::string(f.begin(), f.end());
    return s.substr(0, n);
}
std::string id3v2(char flags, size_t size, size_t filled, bool frames = true) {
    return std::string("ID3\x03\x00", 5) + flags + syncsafe(size) + (frames ? frames_pattern(filled) : pattern(filled));
}
std::string id3v1_tag() { return "TAG" + pattern(125); }

class Tags : public ::testing::TestWithParam<TagCase> {};

// Five Layer II frames between the head and the tail: the frames are found,
// and nothing in a tag is.
TEST_P(Tags, SearchSkipsWhatIsTagAndOnlyThat) {
    const TagCase c = GetParam();
    const std::vector<uint8_t> f = bitwriter::build_raw_frame(bitwriter::make_header(2, 8, 0, 0));
    std::string body;
    for (int k = 0; k < 5; ++k) body += std::string(f.begin(), f.end());
    const std::string d = c.head + body + c.tail;
    TempDir dir;
    write_file(dir.file("d"), d);
    std::vector<int64_t> expected;
    for (int k = 0; k < 5; ++k) expected.push_back(static_cast<int64_t>(c.head.size() + static_cast<size_t>(k) * f.size()));
    EXPECT_EQ(found_frames(dir.file("d")), expected);
    // What a tag hides: its bytes alone are frames.
    if (!c.head_is_tag) return;
    write_file(dir.file("t"), c.head.substr(10));
    EXPECT_FALSE(found_frames(dir.file("t")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Robust, Tags,
    ::testing::Values(
        TagCase{"v2", id3v2(0, 200, 200), "", true},
        TagCase{"v2_footer", id3v2(0x10, 200, 210), "", true},
        TagCase{"v2_size_over_127", id3v2(0, 20000, 20000), "", true},
        // Not tags: a size byte with its top bit set, a version byte of 0xFF.
        TagCase{"v2_bad_size", std::string("ID3\x03\x00\x00\x00\x00\x81\x00", 10) + pattern(40), "", false},
        TagCase{"v2_bad_version", std::string("ID3\xFF\x00\x00\x00\x00\x01\x00", 10) + pattern(40), "", false},
        TagCase{"v1", "", id3v1_tag(), false},
        TagCase{"v1_and_v2", id3v2(0, 100, 100), id3v1_tag(), true},
        // "TAG" that does not begin the last 128 bytes is data.
        TagCase{"tag_text_elsewhere", "", id3v1_tag() + "x", false}),
    [](const auto& p) { return std::string(p.param.name); });

// A tag that claims more than the file holds is no tag: its bytes are
// searched like any others, and hold no frame.
TEST(RobustTags, TagLargerThanTheFileGivesNoFrame) {
    TempDir dir;
    write_file(dir.file("d"), id3v2(0, 100000, 500, false));
    EXPECT_TRUE(found_frames(dir.file("d")).empty());
}

}  // namespace
