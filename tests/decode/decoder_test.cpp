// The decoder as a value: the frame's way from the byte source to the PCM it
// hands back, the layout of that PCM, several decoders side by side, the
// three kinds of byte source, and the check of a frame without decoding it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bitwriter.h"
#include "common/errors.h"
#include "decode/decoder.h"
#include "param_names.h"
#include "reference_decoder.h"
#include "span_of.h"
#include "decode/frame_crc.h"
#include "stream/header.h"
#include "temp_dir.h"

using namespace harlune;
using bitwriter::make_header;

namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const char* name) { return std::string(HARLUNE_FIXTURES) + "/" + name; }

// Everything a decoder handed back over a whole stream.
struct Decoded {
    std::vector<FrameStatus> status;
    std::vector<int> clipped;
    std::vector<int16_t> left, right;
    bool operator==(const Decoded& o) const {
        return status == o.status && clipped == o.clipped && left == o.left && right == o.right;
    }
};

void take(Decoded& d, const FrameResult& r) {
    d.status.push_back(r.status);
    d.clipped.push_back(r.clipped);
    d.left.insert(d.left.end(), r.left, r.left + r.frames);
    d.right.insert(d.right.end(), r.right, r.right + r.frames);
}

Decoded decode_all(std::unique_ptr<ByteSource> source, const DecoderOptions& options = {}) {
    Decoder decoder(std::move(source), options);
    Decoded d;
    for (FrameResult r = decoder.next(); r.status != FrameStatus::end_of_data; r = decoder.next()) take(d, r);
    return d;
}

Decoded decode_memory(const std::vector<uint8_t>& bytes, const DecoderOptions& options = {}) {
    return decode_all(std::make_unique<MemorySource>(bytes), options);
}

struct Lcg {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

// Frames of random codes valid for their tables, in mode 0 (stereo), 1
// (joint stereo with that mode extension) or 3 (one channel). The
// allocation takes only low codes, or with `all_codes` now and then any code
// its field can hold (up to 14 in Layer I), so that every class and width
// occurs while the frame still holds them all.
std::vector<uint8_t> random_stream(int layer, int mode, int frames, uint32_t seed, int mode_extension = 0,
                                   bool all_codes = false) {
    Lcg rng{seed};
    std::vector<uint8_t> bytes;
    const int channels = mode == 3 ? 1 : 2;
    for (int n = 0; n < frames; ++n) {
        if (layer == 1) {
            bitwriter::Layer1Frame f;
            f.header = make_header(1, 12, 0, mode, mode_extension);
            for (int ch = 0; ch < channels; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    const bool any = all_codes && rng.next() % 4 == 0;
                    const int a = static_cast<int>(rng.next() % (any ? 15 : 4));
                    f.allocation[ch][sb] = static_cast<uint8_t>(a);
                    f.scalefactor[ch][sb] = static_cast<uint8_t>(rng.next() % 20);
                    for (int g = 0; g < 12; ++g)
                        f.sample[g][ch][sb] = static_cast<uint16_t>(a == 0 ? 0u : rng.next() % ((1u << (a + 1)) - 1));
                }
            bitwriter::append(bytes, bitwriter::build_layer1_frame(f).bytes);
        } else {
            bitwriter::Layer2Frame f;
            f.header = make_header(2, 14, 0, mode, mode_extension);  // 384 kbit/s
            const int table = bitwriter::layer2_table_for(f.header);
            for (int ch = 0; ch < channels; ++ch)
                for (int sb = 0; sb < bitwriter::layer2_sblimit(table); ++sb) {
                    const int nbal = bitwriter::layer2_nbal(table, sb);
                    const unsigned codes = all_codes && rng.next() % 8 == 0 ? 1u << nbal : 3u;
                    const int a = nbal == 0 ? 0 : static_cast<int>(rng.next() % codes);
                    f.allocation[ch][sb] = static_cast<uint8_t>(a);
                    f.scfsi[ch][sb] = static_cast<uint8_t>(rng.next() % 4);
                    for (int p = 0; p < 3; ++p) f.scalefactor[ch][p][sb] = static_cast<uint8_t>(rng.next() % 20);
                    const int steps = a == 0 ? 0 : bitwriter::class_steps(bitwriter::layer2_class(table, sb, a));
                    for (int g = 0; g < 12; ++g)
                        for (int row = 0; row < 3; ++row)
                            f.sample[g][ch][row][sb] =
                                static_cast<uint16_t>(steps == 0 ? 0u : rng.next() % static_cast<unsigned>(steps));
                }
            bitwriter::append(bytes, bitwriter::build_layer2_frame(f).bytes);
        }
    }
    return bytes;
}

struct LayoutCase {
    const char* name;
    int layer;
    int mode;  // 0 stereo, 1 joint stereo, 3 one channel
    bool half;
    int mode_extension = 0;
    bool all_codes = false;
    int frames = 4;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class FrameLayout : public testing::TestWithParam<LayoutCase> {};

INSTANTIATE_TEST_SUITE_P(Layouts, FrameLayout,
                         testing::Values(LayoutCase{"Layer2StereoFull", 2, 0, false},
                                         LayoutCase{"Layer2StereoHalf", 2, 0, true},
                                         LayoutCase{"Layer2MonoFull", 2, 3, false},
                                         LayoutCase{"Layer1StereoFull", 1, 0, false},
                                         LayoutCase{"Layer1StereoHalf", 1, 0, true},
                                         LayoutCase{"Layer1MonoHalf", 1, 3, true},
                                         // Every class, and the shared subbands above a
                                         // joint-stereo bound.
                                         LayoutCase{"Layer2JointBound8AllCodes", 2, 1, false, 1, true, 40},
                                         LayoutCase{"Layer2JointBound4AllCodesHalf", 2, 1, true, 0, true, 40},
                                         LayoutCase{"Layer2MonoAllCodes", 2, 3, false, 0, true, 40},
                                         LayoutCase{"Layer1JointBound12AllCodes", 1, 1, false, 2, true, 40},
                                         LayoutCase{"Layer1JointBound4AllCodesHalf", 1, 1, true, 0, true, 40},
                                         LayoutCase{"Layer1MonoAllCodes", 1, 3, false, 0, true, 40}),
                         [](const testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The frames of a stream one after the other (each where the one before
// ends by its header's length) taken apart plainly, up to the data end,
// which may cut the last frame.
Decoded plain_decoding(const std::vector<uint8_t>& bytes, bool half, int channels) {
    reference::Decoder plain(1.0, half);
    Decoded d;
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(frame_length(header_from_bytes(&bytes[at])))) {
        SpanOf span(bytes, at);
        const reference::Frame f = plain.decode(span.span);
        EXPECT_EQ(f.info.channels, channels);
        d.status.push_back(FrameStatus::decoded);
        d.clipped.push_back(f.clipped);
        d.left.insert(d.left.end(), f.left.begin(), f.left.end());
        d.right.insert(d.right.end(), f.right.begin(), f.right.end());
    }
    return d;
}

}  // namespace

// The decoder's PCM, on every synthesis path, against the same frames taken
// apart plainly: field by field, granule by granule, one synthesis call per
// row and channel in stream order (rows outer, channels inner). Each
// channel's samples come out row after row, 32 (16 at half rate) per row,
// left from channel 0 and right from channel 1 (left again for one channel).
// The same where the data end cuts the last frame, in its side information
// or in its samples, at each place of a 32-bit word: its fields are the
// data's up to the end of the data's last word and one-bits from there on,
// the field that the word's end cuts included.
TEST_P(FrameLayout, PcmIsTheRowsOfEachChannelInStreamOrder) {
    const LayoutCase& c = GetParam();
    const int channels = c.mode == 3 ? 1 : 2;
    const std::vector<uint8_t> bytes = random_stream(c.layer, c.mode, c.frames, 777, c.mode_extension, c.all_codes);
    const int rows = c.layer == 1 ? 1 : 3;
    const int width = c.half ? 16 : 32;
    const size_t length = static_cast<size_t>(frame_length(header_from_bytes(bytes.data())));
    // Cuts in the samples, and (the frame's first 9 to 100 bytes left) in
    // the CRC word, the allocation and the scale factors.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{150}, size_t{301}, length - 9, length - 30,
                       length - 61, length - 100}) {
        SCOPED_TRACE("the last " + std::to_string(cut) + " bytes cut off");
        const std::vector<uint8_t> in(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
        const Decoded want = plain_decoding(in, c.half, channels);
        ASSERT_EQ(want.status.size(), static_cast<size_t>(c.frames));
        // Every synthesis path this processor has, each with the sample
        // reading that goes with it (the scalar one, or the AVX2 or AVX-512
        // one).
        for (InstructionSet path : {InstructionSet::scalar, InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}) {
            if (!instruction_set_available(path)) continue;
            SCOPED_TRACE(instruction_set_name(path));
            DecoderOptions options;
            options.half_rate = c.half;
            options.instruction_set = path;
            const Decoded got = decode_memory(in, options);
            ASSERT_EQ(got.left.size(), static_cast<size_t>(c.frames * 12 * rows * width));
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.clipped, want.clipped);
            EXPECT_EQ(got.left, want.left);
            EXPECT_EQ(got.right, want.right);
            if (channels == 2) {
                EXPECT_NE(got.left, got.right);
            }
        }
    }
}

// Two decoders in one process share nothing: interleaved frame by frame on
// two different streams, with different rates and levels, each gives exactly
// what it gives alone.
TEST(Decoders, InterleavedEqualEachAlone) {
    struct Setting {
        const char* file;
        bool half;
        double level;
    };
    const Setting pairs[][2] = {
        {{"l2_44k_stereo_192_crc.mp2", false, 1.0}, {"l1_48k_joint_384_crc.mp1", true, 1.5}},
        {{"l2_48k_mono_64.mp2", true, 0.5}, {"l2_32k_joint_96.mp2", false, 2.0}},
        {{"sample.mp2", false, 1.0}, {"sample.mp2", false, 3.0}},
    };
    for (const auto& pair : pairs) {
        Decoded alone[2];
        std::unique_ptr<Decoder> d[2];
        for (int i = 0; i < 2; ++i) {
            DecoderOptions o;
            o.half_rate = pair[i].half;
            o.level = pair[i].level;
            alone[i] = decode_all(open_file_source(fixture(pair[i].file)), o);
            ASSERT_GT(alone[i].left.size(), 10000u) << pair[i].file;
            d[i] = std::make_unique<Decoder>(open_file_source(fixture(pair[i].file)), o);
        }
        Decoded together[2];
        bool going[2] = {true, true};
        while (going[0] || going[1]) {
            for (int i = 0; i < 2; ++i) {
                if (!going[i]) continue;
                const FrameResult r = d[i]->next();
                if (r.status == FrameStatus::end_of_data) {
                    going[i] = false;
                } else {
                    take(together[i], r);
                }
            }
        }
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(together[i] == alone[i]) << pair[i].file << " level " << pair[i].level;
        EXPECT_FALSE(alone[0] == alone[1]);
    }
}

// The level is the decoder's own: a decoder made later at another level
// decodes at that level, and one made at the first level again gives the
// first result again.
TEST(Decoders, LevelTakesEffectInANewDecoder) {
    const std::vector<uint8_t> bytes = read_bytes(fixture("l2_44k_stereo_192_crc.mp2"));
    DecoderOptions quiet;
    quiet.level = 0.25;
    const Decoded a = decode_memory(bytes);
    const Decoded b = decode_memory(bytes, quiet);
    const Decoded c = decode_memory(bytes);
    ASSERT_EQ(a.left.size(), b.left.size());
    EXPECT_TRUE(a == c);
    EXPECT_NE(a.left, b.left);
    // A quarter of the level is a quarter of the sound, within the rounding.
    for (size_t i = 0; i < a.left.size(); i += 97) EXPECT_NEAR(b.left[i], a.left[i] / 4.0, 2.0) << i;
}

namespace {

// A stream read through a pipe, written by a thread of its own.
Decoded decode_pipe(const std::vector<uint8_t>& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([fd = fds[1], &bytes] {
        size_t done = 0;
        while (done < bytes.size()) {
            // Small writes, so the reader meets short reads.
            const size_t n = bytes.size() - done < 1000 ? bytes.size() - done : 1000;
            const ssize_t w = ::write(fd, bytes.data() + done, n);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    });
    Decoded d = decode_all(std::make_unique<FileSource>(fds[0]));
    writer.join();
    return d;
}

// An ID3v2 tag of `size` bytes of body in front of the stream.
std::vector<uint8_t> with_id3v2(const std::vector<uint8_t>& stream, uint32_t size) {
    std::vector<uint8_t> out = {'I', 'D', '3', 3, 0, 0, static_cast<uint8_t>((size >> 21) & 0x7F),
                                static_cast<uint8_t>((size >> 14) & 0x7F), static_cast<uint8_t>((size >> 7) & 0x7F),
                                static_cast<uint8_t>(size & 0x7F)};
    // The tag's body holds sync patterns that must not be taken for frames.
    for (uint32_t i = 0; i < size; ++i) out.push_back(i % 7 == 0 ? 0xFF : 0xF3);
    bitwriter::append(out, stream);
    return out;
}

}  // namespace

// Memory, a pipe and a file give the same frames and PCM, also behind an
// ID3v2 tag (short, and longer than the reader's block), which a pipe cannot
// go back over.
TEST(ByteSources, MemoryPipeAndFileGiveTheSameBytes) {
    const std::vector<uint8_t> plain = read_bytes(fixture("l1_44k_stereo_384_crc.mp1"));
    ASSERT_FALSE(plain.empty());
    const Decoded want = decode_memory(plain);
    ASSERT_GT(want.left.size(), 1000u);
    TempDir dir;
    for (uint32_t tag : {0u, 300u, 40000u}) {
        const std::vector<uint8_t> bytes = tag == 0 ? plain : with_id3v2(plain, tag);
        const std::string path = dir.file("in.mp1", bytes);
        EXPECT_TRUE(decode_memory(bytes) == want) << "memory, tag " << tag;
        EXPECT_TRUE(decode_all(open_file_source(path)) == want) << "file, tag " << tag;
        EXPECT_TRUE(decode_pipe(bytes) == want) << "pipe, tag " << tag;
    }
}

// A stream goes forward only: a seek back is refused and leaves the reader
// where it was; a seek forward passes over the bytes between.
TEST(ByteSources, StreamSeeksForwardOnly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(::write(fds[1], data, sizeof data), 8);
    ::close(fds[1]);
    FileSource s(fds[0]);
    EXPECT_FALSE(s.seekable());
    EXPECT_EQ(s.size(), -1);
    uint8_t b[2];
    ASSERT_EQ(s.read(b, 2), 2u);
    EXPECT_TRUE(s.seek(5));
    ASSERT_EQ(s.read(b, 1), 1u);
    EXPECT_EQ(b[0], 6);
    EXPECT_FALSE(s.seek(1));
    ASSERT_EQ(s.read(b, 2), 2u);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(s.read(b, 2), 0u);
}

// What each kind of frame hands back.
TEST(Decoders, FrameStatuses) {
    // A protected Layer II frame with a wrong CRC word, two good ones, a
    // Layer III frame.
    bitwriter::Layer2Frame bad;
    bad.header = make_header(2, 8, 0, 0, 0, true);
    bad.allocation[0][0] = bad.allocation[1][0] = 3;
    for (int g = 0; g < 12; ++g) bad.sample[g][0][0][0] = 5;
    bitwriter::BuiltFrame built = bitwriter::build_layer2_frame(bad);
    bad.crc_word = static_cast<uint16_t>(built.crc ^ 1);
    bitwriter::Layer2Frame good = bad;
    good.crc_word.reset();
    std::vector<uint8_t> bytes = bitwriter::build_layer2_frame(bad).bytes;
    bitwriter::append(bytes, bitwriter::build_layer2_frame(good).bytes);
    bitwriter::append(bytes, bitwriter::build_layer2_frame(good).bytes);
    bitwriter::append(bytes, bitwriter::build_raw_frame(make_header(3, 9, 0, 0)));

    for (bool half : {false, true}) {
        DecoderOptions o;
        o.half_rate = half;
        Decoder d(std::make_unique<MemorySource>(bytes), o);
        const int length = half ? 576 : 1152;
        FrameResult r = d.next();
        ASSERT_EQ(r.status, FrameStatus::crc_failed);
        ASSERT_EQ(r.frames, length);
        for (int i = 0; i < length; ++i) ASSERT_EQ(r.left[i] | r.right[i], 0) << i;
        EXPECT_EQ(d.frame_position(), 0);
        r = d.next();
        EXPECT_EQ(r.status, FrameStatus::decoded);
        EXPECT_EQ(r.frames, length);
        int loud = 0;
        for (int i = 0; i < r.frames; ++i) loud += r.left[i] != 0;
        EXPECT_GT(loud, 0);
        EXPECT_EQ(d.next().status, FrameStatus::decoded);
        r = d.next();
        EXPECT_EQ(r.status, FrameStatus::not_played);
        EXPECT_EQ(r.frames, 0);
        EXPECT_EQ(d.info().header.layer, 3);
        EXPECT_EQ(d.next().status, FrameStatus::end_of_data);
        // Back to the start: a frame not synthesized is read and passed over,
        // but a muted frame still gives its silence.
        ASSERT_TRUE(d.seek(0));
        r = d.next(false);
        EXPECT_EQ(r.status, FrameStatus::crc_failed);
        EXPECT_EQ(r.frames, length);
        r = d.next(false);
        EXPECT_EQ(r.status, FrameStatus::skipped);
        EXPECT_EQ(r.frames, 0);
        EXPECT_EQ(d.frame_position(), static_cast<int64_t>(built.bytes.size()));
    }
}

namespace {

// Layer II frames of 417 bytes, each with its own first sample code.
std::vector<uint8_t> numbered_frames(int count, int first) {
    std::vector<uint8_t> out;
    for (int k = first; k < first + count; ++k) {
        bitwriter::Layer2Frame f;
        f.allocation[0][0] = 4;
        f.scalefactor[0][0][0] = static_cast<uint8_t>(k % 60);
        bitwriter::append(out, bitwriter::build_layer2_frame(f).bytes);
    }
    return out;
}

}  // namespace

// A stream keeps the last 16 MiB it read: a seek back within them lands on
// the frame, one beyond them is refused and changes nothing.
TEST(ByteSources, StreamGoesBackWithinTheBytesItKeeps) {
    std::signal(SIGPIPE, SIG_IGN);  // the writer may outlive a failed reader
    const std::vector<uint8_t> head = numbered_frames(20, 0);
    const std::vector<uint8_t> tail = numbered_frames(20, 20);
    const size_t gap = (size_t{17} << 20);  // zeros, more than is kept
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([fd = fds[1], &head, &tail, gap] {
        auto put = [fd](const uint8_t* p, size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(fd, p, n);
                if (w <= 0) return false;
                p += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        };
        const std::vector<uint8_t> zeros(1 << 16, 0);
        bool ok = put(head.data(), head.size());
        for (size_t done = 0; ok && done < gap; done += zeros.size()) ok = put(zeros.data(), zeros.size());
        if (ok) put(tail.data(), tail.size());
        ::close(fd);
    });
    {
        Decoder d(std::make_unique<FileSource>(fds[0]));
        const int64_t frame = 417;
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(d.read_header());
            EXPECT_EQ(d.frame_position(), k * frame);
            d.decode();
        }
        // Back within the kept bytes.
        ASSERT_TRUE(d.seek(2 * frame));
        ASSERT_TRUE(d.read_header());
        EXPECT_EQ(d.frame_position(), 2 * frame);
        d.decode();
        // On past the zeros, to the second frame after them.
        const int64_t after = 20 * frame + static_cast<int64_t>(gap);
        while (d.read_header() && d.frame_position() < after + frame) d.decode();
        ASSERT_EQ(d.frame_position(), after + frame);
        d.decode();
        // The first frames lie farther back than the kept bytes.
        EXPECT_FALSE(d.seek(2 * frame));
        ASSERT_TRUE(d.read_header());
        EXPECT_EQ(d.frame_position(), after + 2 * frame);
        d.decode();
        // The frame just after the zeros is within them.
        ASSERT_TRUE(d.seek(after));
        ASSERT_TRUE(d.read_header());
        EXPECT_EQ(d.frame_position(), after);
    }
    writer.join();
}

namespace {

// The bytes of a stream up to a point, then a read error.
class FailingSource : public ByteSource {
public:
    FailingSource(std::vector<uint8_t> bytes, size_t good) : bytes_(std::move(bytes)), good_(good) {}
    size_t read(uint8_t* dst, size_t n) override {
        if (position_ + n > good_) throw ReadError("Input/output error");
        std::memcpy(dst, bytes_.data() + position_, n);
        position_ += n;
        return n;
    }
    bool seek(int64_t) override { return false; }
    bool seekable() const override { return false; }
    int64_t size() const override { return -1; }

private:
    std::vector<uint8_t> bytes_;
    size_t good_;
    size_t position_ = 0;
};

}  // namespace

// A read error is not the end of the data: the decoder passes it on (after
// the frames it could read), and it is not taken for a frame cut short.
TEST(ByteSources, ReadErrorIsPassedOn) {
    const std::vector<uint8_t> bytes = numbered_frames(1000, 0);
    Decoder d(std::make_unique<FailingSource>(bytes, 300000));
    int frames = 0;
    try {
        for (FrameResult r = d.next(); r.status != FrameStatus::end_of_data; r = d.next()) {
            EXPECT_EQ(r.status, FrameStatus::decoded);
            ++frames;
        }
        ADD_FAILURE() << "no read error after " << frames << " frames";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "Input/output error");
    }
    EXPECT_GT(frames, 100);
    EXPECT_LT(frames, 300000 / 417);
}

namespace {

// A CRC-protected fixture with bits flipped in the side information of
// some frames (in the allocation, the scale factor selection or the scale
// factors, which the CRC does not cover) and one frame's header wiped.
struct CheckCase {
    const char* fixture;
    uint32_t seed;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.fixture; }

class Check : public ::testing::TestWithParam<CheckCase> {};

}  // namespace

// check() gives every frame the status decode() gives it: the same CRC,
// over the same side information, without decoding the samples.
TEST_P(Check, GivesTheStatusDecodingGives) {
    std::vector<uint8_t> bytes = read_bytes(fixture(GetParam().fixture));
    Lcg rng{GetParam().seed};
    std::vector<int64_t> frames;
    {
        Decoder walk(std::make_unique<MemorySource>(bytes));
        while (walk.read_header()) frames.push_back(walk.frame_position());
    }
    ASSERT_GT(frames.size(), 10u);
    for (size_t k = 1; k + 1 < frames.size(); k += 2) {
        const int64_t room = std::min<int64_t>(frames[k + 1] - frames[k] - 6, 40);
        const size_t at = static_cast<size_t>(frames[k] + 6 + static_cast<int64_t>(rng.next() % room));
        bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << (rng.next() % 8)));
    }
    std::fill_n(bytes.begin() + frames[frames.size() / 2], 4, 0);

    Decoder decoding(std::make_unique<MemorySource>(bytes));
    Decoder checking(std::make_unique<MemorySource>(bytes));
    std::vector<FrameStatus> decoded;
    std::vector<FrameStatus> checked;
    while (decoding.read_header()) decoded.push_back(decoding.decode().status);
    while (checking.read_header()) checked.push_back(checking.check());
    EXPECT_EQ(checked, decoded);
    // Both outcomes occur, and the wiped frame is damaged.
    EXPECT_NE(std::count(checked.begin(), checked.end(), FrameStatus::crc_failed), 0);
    EXPECT_NE(std::count(checked.begin(), checked.end(), FrameStatus::decoded), 0);
    EXPECT_EQ(std::count(checked.begin(), checked.end(), FrameStatus::damaged), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Check,
                         ::testing::Values(CheckCase{"l1_44k_stereo_384_crc.mp1", 1},
                                           CheckCase{"l1_48k_joint_384_crc.mp1", 2},
                                           CheckCase{"l2_24k_joint_96_crc.mp2", 3},
                                           CheckCase{"l2_44k_joint_128_crc.mp2", 4},
                                           CheckCase{"l2_44k_stereo_192_crc.mp2", 5},
                                           CheckCase{"l2_48k_mono_48_crc.mp2", 6}),
                         PrintedName());
