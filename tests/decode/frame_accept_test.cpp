// Which sync words the decoder takes for frames: byte layouts of frames,
// junk and false headers built with the tests' bitstream writer, each with
// the frames that must be found in it (by their place in the layout, and
// whether they are damaged frames played as silence), and the tags at either
// end of the data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "decode/decoder.h"
#include "stream/frame_count.h"
#include "stream/frame_search.h"
#include "stream/input_window.h"

using namespace harlune;
using bitwriter::make_header;

namespace {

using Bytes = std::vector<uint8_t>;

// A piece of a layout: its bytes, and whether it is a frame to be found, or
// the place of a damaged frame, to be found as one frame of silence.
struct Piece {
    Bytes bytes;
    bool frame;
    bool muted = false;
};

Piece frame(Bytes b) { return {std::move(b), true}; }
Piece junk(Bytes b) { return {std::move(b), false}; }
Piece muted(Bytes b) { return {std::move(b), true, true}; }

// Where a frame was found, and whether it was a damaged frame's silence.
struct Found {
    int64_t at;
    bool muted;
    bool operator==(const Found&) const = default;
};
inline void PrintTo(const Found& f, std::ostream* os) { *os << f.at << (f.muted ? " (muted)" : ""); }

Bytes fill(size_t n, uint8_t value) { return Bytes(n, value); }

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) bitwriter::append(out, p);
    return out;
}

// Layer II, 44.1 kHz stereo, 128 kbit/s (417 bytes) unless told otherwise,
// with a tone whose codes depend on k.
Bytes layer2(int k, int bitrate_index = 8) {
    bitwriter::Layer2Frame f;
    f.header = make_header(2, bitrate_index, 0, 0);
    f.allocation[0][0] = f.allocation[1][0] = 3;
    f.scalefactor[0][0][0] = f.scalefactor[1][0][0] = static_cast<uint8_t>(10 + k % 7);
    for (int g = 0; g < 12; ++g)
        for (int row = 0; row < 3; ++row) {
            f.sample[g][0][row][0] = static_cast<uint16_t>((g + row + k) % 7);
            f.sample[g][1][row][0] = static_cast<uint16_t>((g * 2 + row + k) % 7);
        }
    return bitwriter::build_layer2_frame(f).bytes;
}

// Layer I, 44.1 kHz stereo, 384 kbit/s: 416 bytes.
Bytes layer1(int k) {
    bitwriter::Layer1Frame f;
    f.allocation[0][1] = f.allocation[1][1] = 4;
    f.scalefactor[0][1] = f.scalefactor[1][1] = static_cast<uint8_t>(12 + k % 5);
    for (int g = 0; g < 12; ++g) f.sample[g][0][1] = f.sample[g][1][1] = static_cast<uint16_t>((g + k) % 31);
    return bitwriter::build_layer1_frame(f).bytes;
}

// Layer III, 44.1 kHz stereo, 128 kbit/s: 417 bytes of header and zeros.
Bytes layer3() { return bitwriter::build_raw_frame(make_header(3, 9, 0, 0), {0x12, 0x34}); }

// A free-format Layer II frame of `bytes` bytes.
Bytes free_format(int k, int bytes) {
    bitwriter::Layer2Frame f;
    f.header = make_header(2, 0, 0, 0);
    f.frame_bytes = bytes;
    f.allocation[0][0] = f.allocation[1][0] = 2;
    f.scalefactor[0][0][0] = f.scalefactor[1][0][0] = static_cast<uint8_t>(9 + k);
    for (int g = 0; g < 12; ++g) f.sample[g][0][0][0] = static_cast<uint16_t>((g + k) % 5);
    return bitwriter::build_layer2_frame(f).bytes;
}

// A frame whose header says 417 bytes while its allocation asks for far more:
// decoding reads on into the frames after it.
Bytes overrunning() {
    bitwriter::Layer2Frame f;  // table a, 27 subbands
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 11; ++sb) {
            f.allocation[ch][sb] = 15;  // 16-bit samples (65535 steps) in sb 0..2, 16383 steps above
            for (int p = 0; p < 3; ++p) f.scalefactor[ch][p][sb] = 30;
        }
    f.frame_bytes = 3000;
    Bytes b = bitwriter::build_layer2_frame(f).bytes;
    b.resize(417);
    return b;
}

// Just a header (a false one in junk): the sync word and the 20 bits.
Bytes header(int layer, int bitrate_index, int sampling_index, int id = 1) {
    bitwriter::BitWriter w;
    FrameHeader h = make_header(layer, bitrate_index, sampling_index, 0);
    h.id = id;
    bitwriter::put_header(w, h);
    return w.bytes();
}

// Layer II, 44.1 kHz mono, 128 kbit/s: 417 bytes, as the stereo frames.
Bytes layer2_mono(int k) {
    bitwriter::Layer2Frame f;
    f.header = make_header(2, 8, 0, 3);
    f.allocation[0][0] = 3;
    f.scalefactor[0][0][0] = static_cast<uint8_t>(12 + k % 5);
    for (int g = 0; g < 12; ++g)
        for (int row = 0; row < 3; ++row) f.sample[g][0][row][0] = static_cast<uint16_t>((g + 2 * row + k) % 7);
    return bitwriter::build_layer2_frame(f).bytes;
}

// A frame with other bytes written over its zero padding from an offset on.
Bytes overwritten(Bytes b, size_t at, const Bytes& with) {
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// A frame whose bit-rate field is damaged.
Bytes with_bitrate(Bytes b, int index) {
    b[2] = static_cast<uint8_t>((b[2] & 0x0F) | index << 4);
    return b;
}

// Header-only frames whose ancillary bytes hold byte-aligned sync patterns.
const Bytes kFakeSyncs = {0x00, 0xFF, 0xF0, 0x11, 0xFF, 0xFD, 0x22, 0xFF, 0xFB, 0x90, 0x64};
Bytes with_fake_syncs(FrameHeader h) { return bitwriter::build_raw_frame(h, kFakeSyncs); }
FrameHeader padded(FrameHeader h) {
    h.padding = 1;
    return h;
}

struct LayoutCase {
    const char* name;
    std::vector<Piece> pieces;
};
inline void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

Bytes bytes_of(const LayoutCase& c) {
    Bytes out;
    for (const Piece& p : c.pieces) bitwriter::append(out, p.bytes);
    return out;
}

std::vector<Found> expected_frames(const LayoutCase& c) {
    std::vector<Found> out;
    int64_t at = 0;
    for (const Piece& p : c.pieces) {
        if (p.frame) out.push_back({at, p.muted});
        at += static_cast<int64_t>(p.bytes.size());
    }
    return out;
}

// The frames a decoder finds, decoding each: a damaged frame counts as muted
// when it gives a frame's length of silence.
std::vector<Found> found_frames(std::unique_ptr<ByteSource> source) {
    Decoder d(std::move(source));
    std::vector<Found> out;
    while (d.read_header()) {
        const int64_t at = d.frame_position();
        const FrameResult r = d.decode();
        bool silent = r.frames == (d.info().header.layer == 1 ? 384 : 1152);
        for (int i = 0; silent && i < r.frames; ++i) silent = r.left[i] == 0 && r.right[i] == 0;
        out.push_back({at, r.status == FrameStatus::damaged && silent});
        if (out.size() > 200) break;
    }
    return out;
}

std::vector<Found> found_frames(const Bytes& bytes) { return found_frames(std::make_unique<MemorySource>(bytes)); }

// The same through a pipe: a stream, whose end (and the tags there) is known
// only once it has been read.
std::vector<Found> found_frames_in_pipe(const Bytes& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return {{-1, false}};
    std::thread writer([fd = fds[1], &bytes] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 700));
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    });
    std::vector<Found> out = found_frames(std::make_unique<FileSource>(fds[0]));
    writer.join();
    return out;
}

class FrameAcceptance : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameAcceptance, FindsExactlyTheFrames) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(found_frames(bytes_of(c)), expected_frames(c));
    EXPECT_EQ(found_frames_in_pipe(bytes_of(c)), expected_frames(c)) << "through a pipe";
    // Counted without decoding, as for the length before play.
    MemorySource source(bytes_of(c));
    EXPECT_EQ(count_frames(source), static_cast<int64_t>(expected_frames(c).size())) << "counted";
}

const Bytes kZeros40 = fill(40, 0x00);

// Six frames, each with the same bytes at offset 200 of its padding: a steady
// signal's side information recurs like this at one place in every frame.
std::vector<Piece> pattern_in_every_frame(const Bytes& pattern) {
    std::vector<Piece> out;
    for (int k = 0; k < 6; ++k) out.push_back(frame(overwritten(layer2(k), 200, pattern)));
    return out;
}

// Six frames, each followed by one stray byte.
std::vector<Piece> stray_byte_after_every_frame(uint8_t stray) {
    std::vector<Piece> out;
    for (int k = 0; k < 6; ++k) {
        out.push_back(frame(layer2(k)));
        out.push_back(junk({stray}));
    }
    return out;
}

// The first four bytes of a frame with its padding bit set.
Bytes padded_header_of(const Bytes& b) { return {b[0], b[1], static_cast<uint8_t>(b[2] | 0x02), b[3]}; }

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameAcceptance,
    ::testing::Values(
        LayoutCase{"clean", {frame(layer2(0)), frame(layer2(1)), frame(layer2(2))}},
        // Sync patterns inside frames are not frames.
        LayoutCase{"patterns_inside_layer1",
                   {frame(with_fake_syncs(make_header(1, 4, 0, 0))), frame(with_fake_syncs(make_header(1, 4, 0, 0))),
                    junk({1, 2, 3}), frame(with_fake_syncs(make_header(1, 4, 0, 0)))}},
        LayoutCase{"patterns_inside_layer2_padded",
                   {frame(with_fake_syncs(padded(make_header(2, 8, 0, 0)))),
                    frame(with_fake_syncs(padded(make_header(2, 8, 0, 0)))), junk({1, 2, 3}),
                    frame(with_fake_syncs(padded(make_header(2, 8, 0, 0))))}},
        LayoutCase{"patterns_inside_layer2_protected",
                   {frame(with_fake_syncs(make_header(2, 10, 1, 3, 0, true))),
                    frame(with_fake_syncs(make_header(2, 10, 1, 3, 0, true))), junk({1, 2, 3}),
                    frame(with_fake_syncs(make_header(2, 10, 1, 3, 0, true)))}},
        LayoutCase{"patterns_inside_layer3",
                   {frame(with_fake_syncs(make_header(3, 9, 2, 1))), frame(with_fake_syncs(make_header(3, 9, 2, 1))),
                    junk({1, 2, 3}), frame(with_fake_syncs(make_header(3, 9, 2, 1)))}},
        // False headers right after a frame: one of the same kind (it would
        // continue the stream, but the next real frame begins inside it), and
        // one of each other layer.
        LayoutCase{"false_layer2_after_frame",
                   {frame(layer2(0)), junk(cat({header(2, 8, 0), kZeros40})), frame(layer2(1)), frame(layer2(2))}},
        LayoutCase{"false_layer1_after_frame",
                   {frame(layer2(0)), junk(cat({header(1, 4, 0), kZeros40})), frame(layer2(1)), frame(layer2(2))}},
        LayoutCase{"false_layer3_after_frame",
                   {frame(layer2(0)), junk(cat({header(3, 9, 0), kZeros40})), frame(layer2(1)), frame(layer2(2))}},
        LayoutCase{"false_mpeg2_after_frame",
                   {frame(layer2(0)), junk(cat({header(2, 8, 1, 0), kZeros40})), frame(layer2(1)),
                    frame(layer2(2))}},
        LayoutCase{"false_headers_in_junk",
                   {frame(layer2(0)),
                    junk(cat({fill(10, 0x55), header(1, 1, 0), fill(7, 0x00), header(3, 2, 1), fill(13, 0xAA),
                              header(2, 8, 0), fill(20, 0x00)})),
                    frame(layer2(1)), frame(layer2(2))}},
        // Headers whose length reaches past the end of the data: only a frame
        // that continues the stream may be cut short.
        LayoutCase{"false_headers_past_the_end",
                   {frame(layer2(0)), frame(layer2(1)), frame(layer2(2)),
                    junk(cat({header(2, 14, 2), fill(30, 0x00)}))}},
        LayoutCase{"false_header_past_the_end_after_junk",
                   {frame(layer2(0)), frame(layer2(1)),
                    junk(cat({fill(3, 0x11), header(2, 8, 0), fill(20, 0x00), header(1, 14, 0), fill(9, 0x00)}))}},
        // Junk right after the first frame: the frame after the junk is of
        // its kind. When it is not, the first frame is taken for junk too.
        LayoutCase{"junk_after_first_frame",
                   {frame(layer2(0)), junk(cat({fill(50, 0x33), header(1, 5, 2), fill(10, 0x00)})), frame(layer2(1)),
                    frame(layer2(2))}},
        LayoutCase{"junk_after_first_frame_then_other_kind",
                   {junk(layer2(0)), junk(fill(50, 0x33)), frame(layer1(0)), frame(layer1(1))}},
        LayoutCase{"junk_between_later_frames",
                   {frame(layer2(0)), frame(layer2(1)), junk(fill(77, 0x44)), frame(layer2(2)), frame(layer2(3)),
                    junk(fill(5, 0x00))}},
        // A frame with junk on both sides has no frame of its kind at its
        // end: it is taken for junk.
        LayoutCase{"frame_between_junk",
                   {frame(layer2(0)), frame(layer2(1)), junk(fill(30, 0x00)), junk(layer2(2)), junk(fill(30, 0x00)),
                    frame(layer2(3)), frame(layer2(4))}},
        LayoutCase{"ff_runs",
                   {junk(fill(64, 0xFF)), frame(layer2(0)), junk(fill(33, 0xFF)), frame(layer2(1)), frame(layer2(2)),
                    junk(fill(20, 0xFF))}},
        LayoutCase{"free_format_pair", {frame(free_format(0, 300)), frame(free_format(1, 300))}},
        LayoutCase{"free_format_after_junk",
                   {junk(fill(9, 0x21)), frame(free_format(0, 280)), frame(free_format(1, 280)),
                    frame(free_format(2, 280))}},
        // A real last frame cut short is decoded from one-bits; cut after
        // junk it is no frame.
        LayoutCase{"cut_last_frame",
                   {frame(layer2(0)), frame(layer2(1)), frame(cut(layer2(2), 300))}},
        LayoutCase{"cut_frame_after_junk",
                   {frame(layer2(0)), frame(layer2(1)), frame(layer2(2)), junk(fill(5, 0x00)),
                    junk(cut(layer2(3), 300))}},
        LayoutCase{"layer_changes_at_boundaries",
                   {frame(layer2(0)), frame(layer2(1)), frame(layer2(2)), frame(layer1(0)), frame(layer1(1)),
                    frame(layer3()), frame(layer3()), frame(layer2(3))}},
        LayoutCase{"bitrate_changes_at_boundaries",
                   {frame(layer2(0)), frame(layer2(1, 10)), frame(layer2(2, 10)), frame(layer2(3)),
                    frame(layer2(4, 14))}},
        // The search goes on at the computed end, whatever decoding read.
        LayoutCase{"decoding_overruns_its_length",
                   {frame(layer2(0)), frame(overrunning()), frame(layer2(1)), frame(layer2(2))}},
        LayoutCase{"nothing_but_junk", {junk(cat({fill(100, 0x01), header(2, 8, 0), fill(100, 0x00)}))}},
        // A header inside every frame, at the same place, of the frame's own
        // kind and length (or of an MPEG-2 frame of that length): each is
        // confirmed by its copy in the next frame, and the frames are frames
        // still.
        LayoutCase{"pattern_of_the_frames_length_in_every_frame", pattern_in_every_frame(header(2, 8, 0))},
        LayoutCase{"mpeg2_pattern_of_the_frames_length_in_every_frame", pattern_in_every_frame(header(2, 8, 0, 0))},
        // A false header in the junk before the first frame, followed by
        // frames of its kind but another bit rate: it is no first frame.
        LayoutCase{"false_header_before_the_first_frame",
                   {junk(cat({fill(30, 0x11), header(2, 1, 0), fill(200, 0x00)})), frame(layer2(0)),
                    frame(layer2(1)), frame(layer2(2))}},
        // A broken muxer's stray byte after every frame.
        LayoutCase{"stray_zero_after_every_frame", stray_byte_after_every_frame(0x00)},
        LayoutCase{"stray_ff_after_every_frame", stray_byte_after_every_frame(0xFF)},
        // A copy of the next frame's header with its padding bit set: as long
        // as the copy and that frame together, it is confirmed by the frame
        // after them, but it is no frame.
        LayoutCase{"stray_header_copy_in_front_of_a_frame",
                   {frame(layer1(0)), junk(padded_header_of(layer1(1))), frame(layer1(1)), frame(layer1(2)),
                    frame(layer1(3))}},
        // A frame whose bit-rate field is damaged (the forbidden index, or a
        // longer frame's) keeps its place as one frame of silence.
        LayoutCase{"damaged_bitrate_field",
                   {frame(layer2(0)), frame(layer2(1)), muted(with_bitrate(layer2(2), 15)), frame(layer2(3)),
                    frame(layer2(4))}},
        LayoutCase{"damaged_bitrate_field_longer",
                   {frame(layer2(0)), frame(layer2(1)), muted(with_bitrate(layer2(2), 10)), frame(layer2(3)),
                    frame(layer2(4))}},
        // The mode is no fixed field: a one-channel frame among stereo ones.
        LayoutCase{"mode_flips_for_one_frame",
                   {frame(layer2(0)), frame(layer2(1)), frame(layer2_mono(2)), frame(layer2(3)), frame(layer2(4))}},
        LayoutCase{"single_frame", {frame(layer2(0))}}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

// --------------------------------------------------------------------- tags

std::string syncsafe(size_t n) {
    std::string s;
    for (int shift : {21, 14, 7, 0}) s += static_cast<char>((n >> shift) & 0x7F);
    return s;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An ID3v2 tag whose body holds three Layer III frames back to back, which
// would be taken for frames if the tag's bytes were searched.
Bytes id3v2_with_frames(bool valid_size) {
    Bytes body = cat({fill(20, 0x00), layer3(), layer3(), layer3(), fill(20, 0x00)});
    std::string size = syncsafe(body.size());
    if (!valid_size) size[0] = static_cast<char>(0x80);
    return cat({text(std::string("ID3\x03\x00\x00", 6) + size), body});
}

// Two 32-byte Layer I frames (32 kbit/s at 44.1 kHz), the second ending where
// the data would end without the tag: the pattern a tag must not lend.
Bytes small_layer1_pair() {
    return cat({bitwriter::build_raw_frame(make_header(1, 1, 0, 3)), bitwriter::build_raw_frame(make_header(1, 1, 0, 3))});
}

Bytes id3v1_tag() { return cat({text("TAG"), fill(125 - 64, 0x20), small_layer1_pair()}); }

Bytes le32(size_t v) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// An APEv2 header or footer: the size of items and footer, the item count,
// the flags.
Bytes ape_block(size_t size, size_t count, uint32_t flags) {
    return cat({text("APETAGEX"), le32(2000), le32(size), le32(count), le32(flags), fill(8, 0x00)});
}

// An APEv2 tag with one binary item whose value holds frame patterns, with
// or without its header.
Bytes ape_tag(bool with_header = true) {
    const Bytes value = cat({fill(40, 0x41), small_layer1_pair()});
    const Bytes item = cat({le32(value.size()), le32(2), text("Cover Art (Front)"), fill(1, 0x00), value});
    const size_t size = item.size() + 32;
    if (!with_header) return cat({item, ape_block(size, 1, 0)});
    return cat({ape_block(size, 1, 0xA0000000u), item, ape_block(size, 1, 0x80000000u)});
}

// Six frames and a footer of no tag, whose size claims `size` bytes.
std::vector<Piece> frames_and_bogus_ape_footer(size_t size, uint32_t flags) {
    std::vector<Piece> out;
    for (int k = 0; k < 6; ++k) out.push_back(frame(layer2(k)));
    out.push_back(junk(ape_block(size, 1, flags)));
    return out;
}

Bytes id3v2_holding(const Bytes& body) {
    return cat({text(std::string("ID3\x03\x00\x00", 6) + syncsafe(body.size())), body});
}

Bytes lyrics3v2_tag() {
    Bytes body = cat({text("LYRICSBEGININD00002"), text("11"), small_layer1_pair()});
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    return cat({body, text(size), text("LYRICS200")});
}

Bytes lyrics3v1_tag() { return cat({text("LYRICSBEGIN"), small_layer1_pair(), text("LYRICSEND")}); }

INSTANTIATE_TEST_SUITE_P(
    Tags, FrameAcceptance,
    ::testing::Values(
        LayoutCase{"id3v2_before_frames", {junk(id3v2_with_frames(true)), frame(layer2(0)), frame(layer2(1))}},
        // A size field with a top bit set: no tag, its bytes are searched.
        LayoutCase{"id3v2_bad_size",
                   {junk(cat({text(std::string("ID3\x03\x00\x00", 6)), fill(4, 0x80), fill(20, 0x00)})),
                    frame(layer3()), frame(layer3()), frame(layer3()), junk(fill(20, 0x00)), frame(layer2(0)),
                    frame(layer2(1))}},
        // A valid tag that no frame follows: its bytes are searched too.
        LayoutCase{"id3v2_without_frame_after_it",
                   {junk(cat({text(std::string("ID3\x03\x00\x00", 6) + syncsafe(10)), fill(30, 0x00)})),
                    frame(layer3()), frame(layer3()), frame(layer3()), junk(fill(20, 0x00)), frame(layer2(0)),
                    frame(layer2(1))}},
        LayoutCase{"id3v1_at_end", {frame(layer2(0)), frame(layer2(1)), junk(id3v1_tag())}},
        LayoutCase{"ape_at_end", {frame(layer2(0)), frame(layer2(1)), junk(ape_tag())}},
        LayoutCase{"ape_without_header_at_end", {frame(layer2(0)), frame(layer2(1)), junk(ape_tag(false))}},
        // Footers whose fields do not hold together are no tag: their size
        // claims half or all of the file, with or without a header.
        LayoutCase{"bogus_ape_footer_claiming_half", frames_and_bogus_ape_footer(3 * 417 + 32, 0)},
        LayoutCase{"bogus_ape_footer_claiming_all", frames_and_bogus_ape_footer(6 * 417 + 32, 0)},
        LayoutCase{"bogus_ape_footer_with_header_claiming_half", frames_and_bogus_ape_footer(3 * 417, 0x80000000u)},
        // A false header in an ID3v2 tag's binary data, and zero padding after
        // the tag that its size does not count: tag and padding are passed
        // over.
        LayoutCase{"id3v2_binary_data_then_padding",
                   {junk(cat({id3v2_holding(cat({fill(30, 0x11), header(2, 1, 0), fill(50, 0x22)})), fill(300, 0x00)})),
                    frame(layer2(0)), frame(layer2(1)), frame(layer2(2))}},
        LayoutCase{"ape_and_id3v1_at_end", {frame(layer2(0)), frame(layer2(1)), junk(ape_tag()), junk(id3v1_tag())}},
        LayoutCase{"lyrics3v2_and_id3v1_at_end",
                   {frame(layer2(0)), frame(layer2(1)), junk(lyrics3v2_tag()), junk(id3v1_tag())}},
        LayoutCase{"lyrics3v1_at_end", {frame(layer2(0)), frame(layer2(1)), junk(lyrics3v1_tag())}}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

// The tags are handed over with their bytes, each where it lies. Of a file,
// all of them once the first frame is found.
TEST(TagHandOver, FileGivesEveryTagWithTheFirstFrame) {
    const Bytes front = id3v2_with_frames(true), ape = ape_tag(), v1 = id3v1_tag();
    Bytes frames;
    for (int k = 0; k < 5; ++k) bitwriter::append(frames, layer2(k));
    const Bytes data = cat({front, frames, ape, v1});
    Decoder d(std::make_unique<MemorySource>(data));
    ASSERT_TRUE(d.read_header());
    const std::vector<TagBytes> tags = d.take_tags();
    ASSERT_EQ(tags.size(), 3u);
    const int64_t ape_at = static_cast<int64_t>(front.size() + frames.size());
    EXPECT_TRUE(tags[0].kind == TagKind::apev2 && tags[0].offset == ape_at && tags[0].bytes == ape);
    EXPECT_TRUE(tags[1].kind == TagKind::id3v1 && tags[1].offset == ape_at + static_cast<int64_t>(ape.size()) &&
                tags[1].bytes == v1);
    EXPECT_TRUE(tags[2].kind == TagKind::id3v2 && tags[2].offset == 0 && tags[2].bytes == front);
    // Each is handed over once.
    while (d.read_header()) d.decode();
    EXPECT_TRUE(d.take_tags().empty());
}

// Of a stream, the tag in front with the first frame; those at the end only
// once the end has been read (here it has not even been written before).
TEST(TagHandOver, StreamGivesTheTagsAtTheEndWhenItsEndIsRead) {
    const Bytes front = id3v2_with_frames(true), ape = ape_tag(), v1 = id3v1_tag();
    Bytes frames;
    for (int k = 0; k < 200; ++k) bitwriter::append(frames, layer2(k));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::promise<void> first_frame_seen;
    std::thread writer([fd = fds[1], &front, &frames, &ape, &v1, seen = first_frame_seen.get_future()] {
        const auto put = [fd](const Bytes& b) {
            for (size_t done = 0; done < b.size();) {
                const ssize_t w = ::write(fd, b.data() + done, b.size() - done);
                if (w <= 0) return;
                done += static_cast<size_t>(w);
            }
        };
        put(cat({front, frames}));
        seen.wait();
        put(cat({ape, v1}));
        ::close(fd);
    });
    Decoder d(std::make_unique<FileSource>(fds[0]));
    ASSERT_TRUE(d.read_header());
    const std::vector<TagBytes> at_start = d.take_tags();
    first_frame_seen.set_value();
    int frames_found = 1;
    std::vector<TagBytes> at_end;
    while (d.read_header()) {
        d.decode();
        ++frames_found;
        for (TagBytes& t : d.take_tags()) at_end.push_back(std::move(t));
    }
    for (TagBytes& t : d.take_tags()) at_end.push_back(std::move(t));
    writer.join();
    EXPECT_EQ(frames_found, 200);
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_TRUE(at_start[0].kind == TagKind::id3v2 && at_start[0].offset == 0 && at_start[0].bytes == front);
    ASSERT_EQ(at_end.size(), 2u);
    EXPECT_TRUE(at_end[0].kind == TagKind::apev2 && at_end[0].bytes == ape);
    EXPECT_TRUE(at_end[1].kind == TagKind::id3v1 && at_end[1].bytes == v1);
}

// What the search says it passed over: the junk before each frame (from the
// end of the one before), a damaged frame's place, the candidates it
// rejected in the junk and why, and the junk after the last frame.
TEST(FrameSearchReport, JunkRunsDamagedFramesAndRejectedCandidates) {
    const Bytes junk_run = cat({fill(20, 0x11), header(2, 8, 0), fill(53, 0x00)});  // 77 bytes
    const Bytes bytes = cat({layer2(0), junk_run, layer2(1), layer2(2), with_bitrate(layer2(3), 15), layer2(4),
                             layer2(5), fill(9, 0x00)});
    MemorySource source(bytes);
    InputWindow window(source);
    FrameSearch search(window);
    search.keep_rejections(true);
    struct Seen {
        int64_t at, junk_start, junk_bytes;
        bool damaged;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    std::vector<RejectedCandidate> rejected;
    for (int64_t p; (p = search.next()) >= 0;) {
        const FoundFrame& f = search.found();
        seen.push_back({p, f.junk_start, f.junk_bytes, f.damaged});
        rejected.insert(rejected.end(), f.rejected.begin(), f.rejected.end());
    }
    const int64_t a = 417 + 77;  // the second frame
    const std::vector<Seen> want = {{0, 0, 0, false},           {a, 417, 77, false},
                                    {a + 417, a + 417, 0, false}, {a + 834, a + 834, 0, true},
                                    {a + 1251, a + 1251, 0, false}, {a + 1668, a + 1668, 0, false}};
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seen[i] == want[i]) << "frame " << i << " at " << seen[i].at;
    // The false header in the junk: no frame of its kind where it ends.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].position, 417 + 20);
    EXPECT_EQ(rejected[0].reason, Rejection::unconfirmed);
    EXPECT_EQ(search.found().position, -1);
    EXPECT_EQ(search.found().junk_start, a + 2085);
    EXPECT_EQ(search.found().junk_bytes, 9);
}

// The tags' patterns are frames where no tag holds them: each tag body's
// frames are found when it stands alone, so the cases above can fail.
TEST(FrameAcceptanceTags, TagPatternsAreFramesOutsideTags) {
    EXPECT_EQ(found_frames(small_layer1_pair()).size(), 2u);
    EXPECT_EQ(found_frames(cat({fill(20, 0x00), layer3(), layer3(), layer3(), fill(20, 0x00)})).size(), 3u);
}

}  // namespace
