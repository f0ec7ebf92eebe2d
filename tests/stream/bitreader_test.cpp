// The block-buffered bit reader and the frame synchronisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bitwriter.h"
#include "common/errors.h"
#include "stream/bitstream.h"
#include "stream/frame_search.h"
#include "stream/header.h"
#include "stream/input_window.h"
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

// Reference: nbits of the file starting at bit offset pos; one-bits past the
// data and its zero-filled last word, as the reader gives them.
uint32_t ref_bits(const std::vector<uint8_t>& data, size_t pos, int nbits) {
    uint32_t v = 0;
    for (int i = 0; i < nbits; ++i) {
        size_t p = pos + static_cast<size_t>(i);
        v = (v << 1) | ((data[p / 8] >> (7 - p % 8)) & 1u);
    }
    return v;
}

struct Reader {
    std::unique_ptr<ByteSource> source;
    BitStream bs;
    explicit Reader(const std::string& path) : source(open_file_source(path)) { bs_open(bs, *source); }
    explicit Reader(std::unique_ptr<ByteSource> s) : source(std::move(s)) { bs_open(bs, *source); }
    ~Reader() { bs_close(bs); }
};

const FrameHeader kLayer2 = make_header(2, 8, 0, 0);  // 418 bytes with padding 1, 417 without

}  // namespace

// Widths 1..16 in turn over three blocks and a short tail: every field that
// straddles a word or a block boundary comes out as the reference says.
TEST(BitReader, FieldsAcrossWordsAndBlocks) {
    TempDir dir;
    std::vector<uint8_t> data = pattern(3 * kBlockSize + 100);
    Reader r(dir.file("p.bin", data));
    size_t pos = 0;
    int width = 1;
    int crossings = 0;
    while (pos + 16 <= data.size() * 8) {
        int64_t block_before = r.bs.base_pos;
        ASSERT_EQ(getbits(r.bs, width), ref_bits(data, pos, width)) << "bit " << pos << " width " << width;
        if (r.bs.base_pos != block_before) ++crossings;
        pos += static_cast<size_t>(width);
        width = width % 16 + 1;
    }
    EXPECT_EQ(crossings, 3);
    EXPECT_FALSE(r.bs.past_end);
}

TEST(BitReader, FieldWhoseBitsLieInTwoBlocks) {
    TempDir dir;
    std::vector<uint8_t> data = pattern(2 * kBlockSize);
    data[kBlockSize - 1] = 0xA5;
    data[kBlockSize] = 0x3C;
    Reader r(dir.file("p.bin", data));
    bs_seek(r.bs, kBlockSize - 1);
    ASSERT_EQ(getbits(r.bs, 4), 0xAu);
    EXPECT_EQ(getbits(r.bs, 12), 0x53Cu);  // 4 bits of the last byte of block 0, 8 of block 1
    EXPECT_EQ(r.bs.base_pos, kBlockSize);
}

TEST(BitReader, FrameStartingAtLastByteOfBlock) {
    TempDir dir;
    std::vector<uint8_t> data = pattern(kBlockSize - 1);
    FrameHeader h = make_header(2, 8, 1, 2, 0, true);  // 48 kHz dual channel, protected
    h.emphasis = 3;
    append(data, build_raw_frame(h));
    Reader r(dir.file("f.bin", data));
    ASSERT_TRUE(find_sync(r.bs));
    EXPECT_EQ(frame_position(r.bs), kBlockSize - 1);
    FrameInfo info;
    parse_header(r.bs, info);
    EXPECT_EQ(info.header.layer, 2);
    EXPECT_EQ(info.header.crc_present, 1);
    EXPECT_EQ(info.header.bitrate_index, 8);
    EXPECT_EQ(info.header.sampling_index, 1);
    EXPECT_EQ(info.header.mode, 2);
    EXPECT_EQ(info.header.emphasis, 3);
}

// Five bytes: the fifth is followed by three zero bytes of its word, then
// only one-bits.
TEST(BitReader, FiveByteFileThenOneBits) {
    TempDir dir;
    Reader r(dir.file("five.bin", {0x12, 0x34, 0x56, 0x78, 0x9A}));
    EXPECT_EQ(getbits(r.bs, 16), 0x1234u);
    EXPECT_EQ(getbits(r.bs, 16), 0x5678u);
    EXPECT_EQ(getbits(r.bs, 8), 0x9Au);
    EXPECT_EQ(getbits(r.bs, 12), 0x000u);
    EXPECT_EQ(getbits(r.bs, 12), 0x000u);
    EXPECT_FALSE(r.bs.past_end);
    EXPECT_EQ(getbits(r.bs, 1), 1u);
    EXPECT_TRUE(r.bs.past_end);
    for (int n : {16, 7, 16, 3, 16, 16, 16}) EXPECT_EQ(getbits(r.bs, n), bit_mask[n]);
    EXPECT_EQ(getbits(r.bs, 0), 0u);
}

TEST(BitReader, EmptyFileHasNoFrame) {
    TempDir dir;
    Reader r(dir.file("empty.bin", {}));
    EXPECT_FALSE(find_sync(r.bs));
    EXPECT_FALSE(find_sync(r.bs));
}

TEST(BitReader, SeekLoadsBlockAndWordAndZeroesPastEnd) {
    TempDir dir;
    std::vector<uint8_t> data = pattern(2 * kBlockSize + 10);
    Reader r(dir.file("p.bin", data));
    bs_seek(r.bs, 16387);
    EXPECT_EQ(r.bs.base_pos, 16384);
    EXPECT_EQ(r.bs.read_pos, 4);
    EXPECT_EQ(r.bs.bits_left, 8);
    EXPECT_EQ(bs_tell(r.bs), 16387);
    EXPECT_EQ(getbits(r.bs, 12), ref_bits(data, 16387 * 8, 12));
    EXPECT_EQ(getbits(r.bs, 16), ref_bits(data, 16387 * 8 + 12, 16));
    // Back to an earlier block, then beyond the end: zeros of the loaded word,
    // then one-bits.
    bs_seek(r.bs, 5);
    EXPECT_EQ(getbits(r.bs, 8), data[5]);
    bs_seek(r.bs, static_cast<int64_t>(data.size()) + 4);  // the third byte of a word
    EXPECT_EQ(getbits(r.bs, 16), 0u);
    EXPECT_EQ(getbits(r.bs, 16), 0xFFFFu);
    EXPECT_TRUE(r.bs.past_end);
    bs_seek(r.bs, 0);  // a seek ends past_end
    EXPECT_FALSE(r.bs.past_end);
    EXPECT_EQ(getbits(r.bs, 8), data[0]);
}

// A file over 2 GiB (sparse): positions and seeks are 64-bit.
TEST(BitReader, SeekBeyondTwoGigabytes) {
    TempDir dir;
    std::string path = dir.file("big.bin", {});
    const int64_t at = (int64_t{3} << 30) + 5;
    {
        std::vector<uint8_t> frame = build_raw_frame(kLayer2);
        std::error_code ec;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(at), ec);
        if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        ASSERT_TRUE(out.good());
    }
    Reader r(path);
    bs_seek(r.bs, at - 100);
    ASSERT_TRUE(find_sync(r.bs));
    EXPECT_EQ(frame_position(r.bs), at);
    FrameInfo info;
    parse_header(r.bs, info);
    EXPECT_EQ(bs_tell(r.bs), at + 4);
    EXPECT_FALSE(find_sync(r.bs));
    // The frame search finds it there too, with its length.
    auto file = open_file_source(path);
    InputWindow window(*file);
    FrameSearch search(window);
    search.restart(at - 100);
    EXPECT_EQ(search.next(), at);
    EXPECT_EQ(search.frame_length(), 417);
    EXPECT_EQ(search.next(), -1);
}

TEST(BitReader, OpenFailuresAreFatal) {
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

// Where the search finds the first frame, by what precedes it.
TEST(FrameSync, FirstFramePosition) {
    struct Case {
        const char* name;
        std::vector<uint8_t> before;
        int64_t position;
    } cases[] = {
        {"at start", {}, 0},
        {"after 3 bytes of junk", {0x00, 0x7F, 0xFE}, 3},
        // FF F0 is a sync word to the 12-bit search, wherever it stands.
        {"FF F0 in junk", {0x12, 0xFF, 0xF0, 0x34}, 1},
        // Twelve one-bits from bit 5 on: no byte-aligned FF Fx.
        {"mid-byte pattern", {0x07, 0xFF, 0x80, 0x00}, 4},
        {"FF before the frame's FF", {0xFF, 0xEF, 0xFF}, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<uint8_t> data = c.before;
        append(data, build_raw_frame(kLayer2));
        Reader r(dir.file("s.bin", data));
        ASSERT_TRUE(find_sync(r.bs)) << c.name;
        EXPECT_EQ(frame_position(r.bs), c.position) << c.name;
    }
}

TEST(FrameSync, SearchEndsAtEndOfData) {
    TempDir dir;
    Reader r(dir.file("j.bin", pattern(40000)));
    EXPECT_FALSE(find_sync(r.bs));
    EXPECT_TRUE(r.bs.past_end);
}

namespace {

// Positions of all sync words the plain search finds, reading each header.
std::vector<int64_t> frame_positions(const std::string& path) {
    Reader r(path);
    std::vector<int64_t> found;
    FrameInfo info;
    while (find_sync(r.bs)) {
        found.push_back(frame_position(r.bs));
        parse_header(r.bs, info);
        if (found.size() > 100) break;
    }
    return found;
}

// Ancillary bytes that hold byte-aligned sync patterns.
const std::vector<uint8_t> kFakeSyncs = {0x00, 0xFF, 0xF0, 0x11, 0xFF, 0xFD, 0x22, 0xFF, 0xFB, 0x90, 0x64};

}  // namespace

// The plain search takes every byte-aligned sync word, also those inside a
// frame; the header read after one swallows what it covers.
TEST(FrameSync, PlainSearchFindsPatternsInsideFrames) {
    TempDir dir;
    const FrameHeader headers[] = {make_header(2, 0, 0, 0), make_header(2, 15, 0, 0), make_header(2, 8, 3, 0),
                                   make_header(4, 8, 0, 0), make_header(2, 8, 0, 0)};
    for (const FrameHeader& h : headers) {
        std::vector<uint8_t> frame = build_raw_frame(h, kFakeSyncs, 200);
        // The frame, then FF F0 at 5; the header read there swallows the FF at
        // 8, and FF FB at 11 is found.
        std::vector<int64_t> expected = {0, 5, 11};
        EXPECT_EQ(frame_positions(dir.file("p.bin", frame)), expected) << h.layer << "/" << h.bitrate_index;
    }
}
