// ICY metadata: the blocks taken out of the audio wherever the body's pieces
// are cut, and the StreamTitle read out of a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/icy_metadata.h"
#include "param_names.h"

namespace {

using harlune::IcyMetadataSplitter;

// Audio of `n` bytes, each block after `interval` of them: a length byte and
// the text padded with zeros to a multiple of 16 (an empty block: length 0).
struct Body {
    std::string audio;
    std::string bytes;
    std::vector<size_t> block_at;  // audio bytes before each non-empty block
};
Body body(size_t interval, const std::vector<std::string>& blocks) {
    Body b;
    for (size_t k = 0; k < blocks.size(); ++k) {
        // Steps of 7 do not repeat a value within 256 bytes, and 31 shifts the start of the next
        // run, so a byte lost, doubled or moved shows in the comparison.
        for (size_t i = 0; i < interval; ++i) b.audio += static_cast<char>((k * 31 + i * 7) & 0xFF);
        b.bytes += b.audio.substr(b.audio.size() - interval);
        const std::string& text = blocks[k];
        // Rounded up to units of 16: 18 characters give (18 + 15) / 16 = 2 units with 14 zeros of
        // padding, 32 give 2 units with none. The count must fit the one length byte, so a text
        // may have at most 255 * 16 = 4080 characters.
        const size_t units = (text.size() + 15) / 16;
        b.bytes += static_cast<char>(units);
        b.bytes += text + std::string(units * 16 - text.size(), '\0');
        if (units > 0) b.block_at.push_back(b.audio.size());
    }
    // Shorter than the interval of 100 used below, so no further length byte is due after it.
    b.audio += "tail";
    b.bytes += "tail";
    return b;
}

TEST(IcyMetadata, BlocksComeOutWhereverThePiecesAreCut) {
    const std::vector<std::string> blocks = {"StreamTitle='One';", "", "StreamTitle='Two';StreamUrl='x';", "",
                                             std::string(255 * 16, 'x')};
    const Body b = body(100, blocks);
    // 101 takes in the length byte with the audio; 4096 spans several blocks in one call and is
    // cut inside the last one.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{101}, size_t{4096}}) {
        IcyMetadataSplitter splitter(100);
        std::vector<uint8_t> audio;
        std::vector<std::string> seen;
        std::vector<size_t> at;
        for (size_t i = 0; i < b.bytes.size(); i += piece) {
            const std::string part = b.bytes.substr(i, piece);
            splitter.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size(), audio,
                          [&](std::string_view block) {
                              seen.emplace_back(block);
                              // The audio before a block must already be in the output when the
                              // callback runs, here at 100, 300 and 500 bytes, even when one feed
                              // covers several blocks.
                              at.push_back(audio.size());
                          });
        }
        EXPECT_EQ(std::string(audio.begin(), audio.end()), b.audio) << piece;
        ASSERT_EQ(seen.size(), 3u) << piece;
        // Compares the text alone, so the padding zeros may follow it or not.
        EXPECT_EQ(seen[0].substr(0, 18), "StreamTitle='One';");
        EXPECT_EQ(seen[2].size(), 255u * 16);
        EXPECT_EQ(at, b.block_at) << piece;
    }
}

TEST(IcyMetadata, WithoutAnIntervalAllIsAudio) {
    IcyMetadataSplitter splitter;
    std::vector<uint8_t> audio;
    const std::string bytes = "StreamTitle='x';\x01";
    splitter.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), audio,
                  [](std::string_view) { ADD_FAILURE() << "no blocks without an interval"; });
    EXPECT_EQ(std::string(audio.begin(), audio.end()), bytes);
}

struct TitleCase {
    const char* name;
    std::string block;
    bool found;
    std::string title;
};
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class StreamTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(StreamTitle, IsReadOutOfTheBlock) {
    const TitleCase& c = GetParam();
    // A block without a title must leave the string alone, while an empty title counts as found
    // and overwrites it.
    std::string title = "unchanged";
    EXPECT_EQ(harlune::icy_stream_title(c.block, title), c.found);
    EXPECT_EQ(title, c.found ? c.title : "unchanged");
}

// A title ends at a quote followed by a semicolon, not at the first quote; without that end, the
// rest of the block is the title. The explicit lengths keep the zero bytes in: 32 is 28
// characters, three zeros and the literal's own final zero.
INSTANTIATE_TEST_SUITE_P(
    IcyMetadata, StreamTitle,
    ::testing::Values(TitleCase{"plain", std::string("StreamTitle='Artist - Song';\0\0\0", 32), true, "Artist - Song"},
                      TitleCase{"with url after", "StreamTitle='A';StreamUrl='http://x/';", true, "A"},
                      TitleCase{"url first", "StreamUrl='u';StreamTitle='B';", true, "B"},
                      TitleCase{"apostrophe inside", "StreamTitle='Rock 'n' Roll';", true, "Rock 'n' Roll"},
                      TitleCase{"empty", "StreamTitle='';", true, ""},
                      TitleCase{"cut short", "StreamTitle='Half a ti", true, "Half a ti"},
                      TitleCase{"none", "StreamUrl='u';", false, ""},
                      TitleCase{"zero bytes end it", std::string("StreamTitle='C';\0StreamTitle='D';", 33), true, "C"}),
    PrintedName());

// Each byte from 0x80 up becomes two, as E9 becomes C3 A9; text that is already UTF-8 must not be
// converted a second time.
TEST(IcyMetadata, TextThatIsNotUtf8IsLatin1) {
    EXPECT_EQ(harlune::icy_text_to_utf8("Caf\xE9"), "Caf\xC3\xA9");
    EXPECT_EQ(harlune::icy_text_to_utf8("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_EQ(harlune::icy_text_to_utf8("\x80\xFF"), "\xC2\x80\xC3\xBF");
    // An overlong form is no UTF-8.
    EXPECT_EQ(harlune::icy_text_to_utf8("\xC0\xAF"), "\xC3\x80\xC2\xAF");
}

}  // namespace
