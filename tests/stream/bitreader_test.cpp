// The reader of a frame's bit fields, and the spans the frame search hands
// out: the frame's bytes and what follows them, and at the data end the rule
// of the data's last word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "bitwriter.h"
#include "common/errors.h"
#include "reference_decoder.h"
#include "span_of.h"
#include "stream/bit_reader.h"
#include "stream/byte_source.h"
#include "stream/frame_search.h"
#include "stream/input_window.h"
#include "stream/tags.h"
#include "temp_dir.h"

using namespace harlune;
using bitwriter::append;
using bitwriter::build_raw_frame;
using bitwriter::make_header;

namespace {

// Bytes with no 0xFF among them, varying enough to show misplaced bits.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 37 + 11) % 251);
    return v;
}

// A source that can only be read forward, over bytes in memory.
class ForwardSource : public ByteSource {
public:
    explicit ForwardSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    size_t read(uint8_t* dst, size_t n) override {
        const size_t take = std::min(n, bytes_.size() - at_);
        std::memcpy(dst, bytes_.data() + at_, take);
        at_ += take;
        return take;
    }
    bool seek(int64_t position) override { return seek_by_reading(*this, static_cast<int64_t>(at_), position); }
    bool seekable() const override { return false; }
    int64_t size() const override { return -1; }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

const FrameHeader kLayer2 = make_header(2, 8, 0, 0);  // 418 bytes with padding 1, 417 without

}  // namespace

// Widths 0..32 in turn, and runs of fields of every count and width that
// fit in one read, from each place in a byte and a word: every field as the
// plain reader takes it.
TEST(BitReader, FieldsOfEveryWidthFromEveryPlace) {
    const std::vector<uint8_t> data = pattern(3 * static_cast<size_t>(kFrameReach));
    for (size_t position : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{777}}) {
        SpanOf span(data, position);
        for (int start = 0; start < 8; ++start) {
            BitReader r(span.span, start);
            reference::Bits want(span.span, start);
            for (int i = 0; i < 600; ++i) {
                const int width = i % 33;
                ASSERT_EQ(r.get(width), want.get(width)) << "position " << position << " field " << i;
                const int count = 1 + i % 9;
                const int w = 1 + i % std::min(16, 57 / count);
                uint64_t fields = 0;
                for (int k = 0; k < count; ++k) fields = fields << w | want.get(w);
                ASSERT_EQ(r.get_fields(count, w), fields) << "position " << position << " run " << i;
                ASSERT_EQ(r.position(), want.position());
            }
        }
    }
}

// The data's end, seen from frames at each place of a word: the last word
// (counted from the data's first byte) is read whole, its bytes past the end
// as zeros; from its end on every field is one-bits, and so is a field that
// its end cuts, also inside a run of fields.
TEST(BitReader, DataEndTable) {
    // Five bytes: the fifth is followed by three zero bytes of its word, then
    // only one-bits.
    {
        SpanOf five({0x12, 0x34, 0x56, 0x78, 0x9A});
        BitReader r(five.span);
        EXPECT_EQ(r.get(16), 0x1234u);
        EXPECT_EQ(r.get(16), 0x5678u);
        EXPECT_EQ(r.get(8), 0x9Au);
        EXPECT_EQ(r.get(12), 0x000u);
        EXPECT_EQ(r.get(12), 0x000u);
        EXPECT_EQ(r.get(1), 1u);
        for (int n : {16, 7, 16, 3, 16, 16, 16}) EXPECT_EQ(r.get(n), (1u << n) - 1);
        EXPECT_EQ(r.get(0), 0u);
    }
    // A field astride the word's end is one-bits whole; the fields of a run
    // before it are the data's.
    {
        SpanOf six({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
        BitReader r(six.span, 40);  // 0xBC, then two zero bytes
        EXPECT_EQ(r.get(20), 0xBC000u);
        EXPECT_EQ(r.get(8), 0xFFu);  // 4 bits of the word, 4 past it
        BitReader run(six.span, 42);  // fields of 6 bits from bit 42: the fourth is cut
        EXPECT_EQ(run.get_fields(5, 6), uint64_t{0x3C} << 24 | uint64_t{0xFFF});
    }
    // Random ends, places and widths against the plain reader.
    std::mt19937 gen(11);
    for (int round = 0; round < 400; ++round) {
        const size_t size = 4 + gen() % 40;
        const size_t position = gen() % 4;
        const std::vector<uint8_t> data = pattern(size + position);
        SpanOf span(data, position);
        BitReader r(span.span);
        reference::Bits want(span.span, 0);
        while (want.position() < span.span.data_bits + 80) {
            if (gen() % 2 == 0) {
                const int n = static_cast<int>(gen() % 17);
                ASSERT_EQ(r.get(n), want.get(n)) << "round " << round << " bit " << want.position();
            } else {
                const int count = 1 + static_cast<int>(gen() % 9);
                const int w = 1 + static_cast<int>(gen() % 6);
                uint64_t fields = 0;
                for (int k = 0; k < count; ++k) fields = fields << w | want.get(w);
                ASSERT_EQ(r.get_fields(count, w), fields) << "round " << round;
            }
        }
    }
}

// The frame search hands out each frame with what follows it: in the window
// where the data go on for the whole reach, else a copy that ends as the
// data do (the tags at the end are not data), the same from a file and from
// a stream.
TEST(FrameSpans, TheFrameAndWhatFollowsItUpToTheDataEnd) {
    std::vector<uint8_t> frames;
    for (int i = 0; i < 30; ++i) append(frames, build_raw_frame(kLayer2, pattern(40)));
    const size_t frame_bytes = build_raw_frame(kLayer2).size();
    std::vector<uint8_t> tag = {'T', 'A', 'G'};
    tag.resize(128, 'x');
    for (bool tagged : {false, true})
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(tagged ? "tag at the end, " : "") + (seekable ? "file" : "stream"));
            std::vector<uint8_t> bytes = frames;
            if (tagged) append(bytes, tag);
            std::unique_ptr<ByteSource> source;
            if (seekable)
                source = std::make_unique<MemorySource>(bytes);
            else
                source = std::make_unique<ForwardSource>(bytes);
            InputWindow window(*source);
            FrameSearch search(window);
            int count = 0;
            for (int64_t p = search.next(); p >= 0; p = search.next(), ++count) {
                const FrameSpan span = search.span();
                ASSERT_EQ(span.position, p);
                EXPECT_EQ(span.length, static_cast<int64_t>(frame_bytes));
                const int64_t data_end = static_cast<int64_t>(frames.size());
                const int64_t in_reach = std::min<int64_t>(kFrameReach, data_end - p);
                for (int64_t i = 0; i < in_reach; ++i) ASSERT_EQ(span.bytes[i], frames[static_cast<size_t>(p + i)]);
                if (p + kFrameReach <= data_end) {
                    EXPECT_GE(span.data_bits, 8 * kFrameReach);
                    continue;
                }
                // The data end within reach: zeros to its word's end, then
                // one-bits.
                const int64_t word_end = ((data_end + 3) & ~int64_t{3}) - p;
                EXPECT_EQ(span.data_bits, 8 * word_end);
                for (int64_t i = in_reach; i < word_end; ++i) EXPECT_EQ(span.bytes[i], 0) << i;
                for (int64_t i = word_end; i < kFrameReach; ++i) ASSERT_EQ(span.bytes[i], 0xFF) << i;
            }
            EXPECT_EQ(count, 30);
        }
}

// A file over 2 GiB (sparse): positions are 64-bit.
TEST(FrameSpans, FrameBeyondTwoGigabytes) {
    TempDir dir;
    std::string path = dir.file("big.bin", {});
    const int64_t at = (int64_t{3} << 30) + 5;
    const std::vector<uint8_t> frame = build_raw_frame(kLayer2, pattern(100));
    {
        std::error_code ec;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(at), ec);
        if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        ASSERT_TRUE(out.good());
    }
    auto file = open_file_source(path);
    InputWindow window(*file);
    FrameSearch search(window);
    search.restart(at - 100);
    EXPECT_EQ(search.next(), at);
    EXPECT_EQ(search.frame_length(), 417);
    const FrameSpan span = search.span();
    EXPECT_EQ(span.position, at);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), span.bytes));
    EXPECT_EQ(search.next(), -1);
}

TEST(FrameSpans, OpenFailuresAreFatal) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {{dir.path() + "/missing.mp2", "No such file or directory"}, {dir.path(), "Is a directory"}};
    for (const Case& c : cases) {
        try {
            open_file_source(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), "File could not open...") << c.path;
            // The name and the system's reason, for the line on standard error.
            EXPECT_EQ(e.detail, c.path + ": " + c.reason);
        }
    }
}
