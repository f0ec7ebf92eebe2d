// The decoder's C interface, through the shared library as a program links
// it: every status it gives, the PCM of a file against the decoder's own,
// fed bytes in pieces of any size, callbacks, and jumps by frame and by time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "decode/decoder.h"
#include "harlune/harlune.h"
#include "stream/byte_source.h"
#include "temp_dir.h"

using namespace harlune;

namespace {

std::string fixture(const char* name) { return std::string(HARLUNE_FIXTURES) + "/" + name; }

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a decoder handed back: statuses, frame numbers and PCM (interleaved).
struct Decoded {
    std::vector<int> status;
    std::vector<int64_t> number;
    std::vector<int16_t> pcm;
    bool operator==(const Decoded& o) const { return status == o.status && number == o.number && pcm == o.pcm; }
};

void take(Decoded& d, harlune_status s, const harlune_frame& f) {
    d.status.push_back(s);
    d.number.push_back(f.number);
    for (int i = 0; i < f.samples; ++i) {
        d.pcm.push_back(f.left[i]);
        d.pcm.push_back(f.right[i]);
    }
}

// Every frame until the end (or a failure).
Decoded decode_to_end(harlune_decoder* d) {
    Decoded out;
    harlune_frame f;
    for (harlune_status s; (s = harlune_decode_frame(d, &f)) != HARLUNE_END;) {
        take(out, s, f);
        if (s < 0) break;
    }
    return out;
}

Decoded decode_file(const std::string& path, const harlune_options* options = nullptr) {
    harlune_decoder* d = nullptr;
    EXPECT_EQ(harlune_decoder_new(&d, options), HARLUNE_OK);
    EXPECT_EQ(harlune_open_file(d, path.c_str()), HARLUNE_OK);
    Decoded out = decode_to_end(d);
    harlune_decoder_free(d);
    return out;
}

// The same bytes fed in pieces of `piece` bytes, each piece followed by as
// many frames as the decoder gives before it needs more.
Decoded decode_fed(const std::vector<uint8_t>& bytes, size_t piece, const harlune_options* options = nullptr) {
    harlune_decoder* d = nullptr;
    EXPECT_EQ(harlune_decoder_new(&d, options), HARLUNE_OK);
    Decoded out;
    harlune_frame f;
    auto drain = [&] {
        for (harlune_status s; (s = harlune_decode_frame(d, &f)) != HARLUNE_NEED_MORE && s != HARLUNE_END;)
            take(out, s, f);
    };
    for (size_t at = 0; at < bytes.size(); at += piece) {
        EXPECT_EQ(harlune_feed(d, bytes.data() + at, std::min(piece, bytes.size() - at)), HARLUNE_OK);
        drain();
    }
    EXPECT_EQ(harlune_feed_end(d), HARLUNE_OK);
    drain();
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_END);
    harlune_decoder_free(d);
    return out;
}

// Bytes in memory behind the reading callbacks; `fail_at` makes a read past
// it fail, `seekable` gives the input a seek.
struct Memory {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    size_t fail_at = SIZE_MAX;
    static ptrdiff_t read(void* c, void* buffer, size_t n) {
        auto* m = static_cast<Memory*>(c);
        if (m->at + n > m->fail_at) return -1;
        const size_t take = std::min(n, m->bytes.size() - m->at);
        std::memcpy(buffer, m->bytes.data() + m->at, take);
        m->at += take;
        return static_cast<ptrdiff_t>(take);
    }
    static int seek(void* c, int64_t position) {
        auto* m = static_cast<Memory*>(c);
        if (position < 0 || static_cast<size_t>(position) > m->bytes.size()) return -1;
        m->at = static_cast<size_t>(position);
        return 0;
    }
    static int64_t size(void* c) { return static_cast<int64_t>(static_cast<Memory*>(c)->bytes.size()); }
    harlune_input input(bool seekable) {
        return {this, &Memory::read, seekable ? &Memory::seek : nullptr, seekable ? &Memory::size : nullptr};
    }
};

}  // namespace

// The PCM of every kind of fixture is the decoder's own, at full and half
// rate and another level; frames are numbered from 0.
TEST(Library, FilesDecodeAsTheDecoderDoes) {
    for (const char* name : {"sample.mp2", "l1_44k_stereo_384_crc.mp1", "l2_48k_mono_64.mp2", "l2_22k_stereo_64.mp2",
                             "l2_44k_loud_384.mp2"}) {
        for (bool half : {false, true}) {
            SCOPED_TRACE(std::string(name) + (half ? ", half rate" : ""));
            harlune_options o;
            harlune_default_options(&o);
            o.half_rate = half;
            o.level = half ? 1.5 : 1.0;
            const Decoded got = decode_file(fixture(name), &o);
            DecoderOptions options;
            options.half_rate = half;
            options.level = o.level;
            Decoder decoder(open_file_source(fixture(name)), options);
            Decoded want;
            for (FrameResult r = decoder.next(); r.status != FrameStatus::end_of_data; r = decoder.next()) {
                want.status.push_back(HARLUNE_OK);
                want.number.push_back(static_cast<int64_t>(want.number.size()));
                for (int i = 0; i < r.frames; ++i) {
                    want.pcm.push_back(r.left[i]);
                    want.pcm.push_back(r.right[i]);
                }
            }
            ASSERT_GT(want.pcm.size(), 10000u);
            EXPECT_TRUE(got == want);
        }
    }
}

// Fed in pieces of 1, 7 and 4096 bytes, with junk and a tag around the
// frames, the frames are those of the whole file at once; so through the
// callbacks, seekable or read forward only.
TEST(Library, FedPiecesAndCallbacksGiveTheFileItself) {
    TempDir dir;
    std::vector<uint8_t> bytes = {0x00, 0xFF, 0xF3, 0x12};  // junk before the frames
    const std::vector<uint8_t> sample = read_bytes(fixture("sample.mp2"));
    bytes.insert(bytes.end(), sample.begin(), sample.end());
    std::vector<uint8_t> tag = {'T', 'A', 'G'};
    tag.resize(128, 'x');
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    const Decoded want = decode_file(dir.file("in.mp2", bytes));
    ASSERT_EQ(want.status.size(), 115u);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_TRUE(decode_fed(bytes, piece) == want);
    }
    for (bool seekable : {true, false}) {
        Memory m{bytes};
        const harlune_input in = m.input(seekable);
        harlune_decoder* d = nullptr;
        ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
        ASSERT_EQ(harlune_open_input(d, &in), HARLUNE_OK);
        EXPECT_TRUE(decode_to_end(d) == want) << (seekable ? "seekable" : "forward only");
        harlune_decoder_free(d);
    }
}

// Each status where it comes.
TEST(Library, EveryStatus) {
    TempDir dir;
    harlune_frame f;
    harlune_decoder* d = nullptr;
    // A protected frame with a wrong CRC word, a good one, a damaged one (a
    // frame's room of zeros), a good one, a Layer III frame, then the end.
    bitwriter::Layer2Frame frame;
    frame.header = bitwriter::make_header(2, 8, 0, 0, 0, true);
    frame.allocation[0][0] = frame.allocation[1][0] = 3;
    for (int g = 0; g < 12; ++g) frame.sample[g][0][0][0] = 5;
    const bitwriter::BuiltFrame good = bitwriter::build_layer2_frame(frame);
    frame.crc_word = static_cast<uint16_t>(good.crc ^ 1);
    std::vector<uint8_t> bytes = bitwriter::build_layer2_frame(frame).bytes;
    for (int k = 0; k < 3; ++k) bitwriter::append(bytes, good.bytes);
    std::fill(bytes.end() - static_cast<std::ptrdiff_t>(good.bytes.size()), bytes.end(), 0);
    for (int k = 0; k < 3; ++k) bitwriter::append(bytes, good.bytes);
    for (int k = 0; k < 3; ++k) bitwriter::append(bytes, bitwriter::build_raw_frame(bitwriter::make_header(3, 9, 0, 0)));
    const std::string path = dir.file("statuses.mp2", bytes);
    const int want[] = {HARLUNE_CRC_FAILED, HARLUNE_OK,         HARLUNE_OK,         HARLUNE_DAMAGED,
                        HARLUNE_OK,         HARLUNE_OK,         HARLUNE_OK,         HARLUNE_NOT_PLAYED,
                        HARLUNE_NOT_PLAYED, HARLUNE_NOT_PLAYED, HARLUNE_END};
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    ASSERT_EQ(harlune_open_file(d, path.c_str()), HARLUNE_OK);
    for (size_t i = 0; i < std::size(want); ++i) {
        const harlune_status s = harlune_decode_frame(d, &f);
        EXPECT_EQ(s, want[i]) << "frame " << i;
        if (s == HARLUNE_CRC_FAILED || s == HARLUNE_DAMAGED) {
            // A muted frame: its length of silence.
            EXPECT_EQ(f.samples, 1152);
            for (int k = 0; k < f.samples; ++k) ASSERT_EQ(f.left[k] | f.right[k], 0);
        }
        if (s == HARLUNE_NOT_PLAYED) {
            EXPECT_EQ(f.samples, 0);
            EXPECT_EQ(f.layer, 3);
        }
        if (s == HARLUNE_OK) {
            EXPECT_EQ(f.layer, 2);
            EXPECT_EQ(f.channels, 2);
            EXPECT_EQ(f.sample_rate, 44100);
            EXPECT_EQ(f.bitrate, 128);
            EXPECT_EQ(f.crc_protected, 1);
            EXPECT_EQ(f.number, static_cast<int64_t>(i));
            EXPECT_EQ(f.position, static_cast<int64_t>(i * good.bytes.size()));
        }
    }
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_END);
    harlune_decoder_free(d);

    // Fed input needs more, until its end is told.
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    ASSERT_EQ(harlune_feed(d, bytes.data(), 100), HARLUNE_OK);
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_NEED_MORE);
    EXPECT_EQ(f.samples, 0);
    EXPECT_EQ(harlune_feed_end(d), HARLUNE_OK);
    EXPECT_EQ(harlune_feed(d, bytes.data(), 1), HARLUNE_BAD_ARGUMENT);  // after the end
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_END);
    harlune_decoder_free(d);

    // A read that fails, once the first frame has come.
    Memory m{read_bytes(fixture("sample.mp2"))};
    m.fail_at = 30000;
    const harlune_input failing = m.input(false);
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    ASSERT_EQ(harlune_open_input(d, &failing), HARLUNE_OK);
    const Decoded before = decode_to_end(d);
    ASSERT_GE(before.status.size(), 2u);
    EXPECT_EQ(before.status.front(), HARLUNE_OK);
    EXPECT_EQ(before.status.back(), HARLUNE_READ_ERROR);
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_READ_ERROR);  // and from then on
    harlune_decoder_free(d);

    // A file that cannot be opened; arguments that cannot be taken.
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_BAD_ARGUMENT);  // no input yet
    EXPECT_EQ(harlune_open_file(d, (dir.path() + "/missing.mp2").c_str()), HARLUNE_CANNOT_OPEN);
    EXPECT_EQ(harlune_open_file(d, path.c_str()), HARLUNE_OK);
    EXPECT_EQ(harlune_open_file(d, path.c_str()), HARLUNE_BAD_ARGUMENT);  // a second input
    EXPECT_EQ(harlune_feed(d, bytes.data(), 1), HARLUNE_BAD_ARGUMENT);
    EXPECT_EQ(harlune_seek_frame(d, -1), HARLUNE_BAD_ARGUMENT);
    EXPECT_EQ(harlune_seek_seconds(d, -0.5), HARLUNE_BAD_ARGUMENT);
    EXPECT_EQ(harlune_decode_frame(d, nullptr), HARLUNE_BAD_ARGUMENT);
    harlune_decoder_free(d);
    harlune_options o;
    harlune_default_options(&o);
    o.level = 10.0;
    EXPECT_EQ(harlune_decoder_new(&d, &o), HARLUNE_BAD_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(harlune_decoder_new(nullptr, nullptr), HARLUNE_BAD_ARGUMENT);
    EXPECT_EQ(harlune_decode_frame(nullptr, &f), HARLUNE_BAD_ARGUMENT);
    harlune_decoder_free(nullptr);

    // A stream goes back only within the bytes it keeps (16 MiB): 17 MiB
    // on, frame 0 is out of reach; the decoder goes on where it stood.
    Memory stream;
    const std::vector<uint8_t> sample = read_bytes(fixture("sample.mp2"));
    while (stream.bytes.size() < (size_t{17} << 20)) stream.bytes.insert(stream.bytes.end(), sample.begin(), sample.end());
    const harlune_input forward = stream.input(false);
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    ASSERT_EQ(harlune_open_input(d, &forward), HARLUNE_OK);
    int64_t frames = 0;
    while (stream.at < stream.bytes.size()) {
        ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK);
        ++frames;
    }
    ASSERT_EQ(harlune_seek_frame(d, 0), HARLUNE_OK);
    EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_CANNOT_SEEK);
    ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK);
    EXPECT_EQ(f.number, frames);
    harlune_decoder_free(d);

    // Of fed input, a jump comes after the frame that waits for bytes.
    ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
    ASSERT_EQ(harlune_feed(d, sample.data(), 20000), HARLUNE_OK);
    frames = 0;
    while (harlune_decode_frame(d, &f) == HARLUNE_OK) ++frames;
    ASSERT_GT(frames, 0);
    ASSERT_EQ(harlune_seek_frame(d, 0), HARLUNE_OK);
    ASSERT_EQ(harlune_feed(d, sample.data() + 20000, sample.size() - 20000), HARLUNE_OK);
    ASSERT_EQ(harlune_feed_end(d), HARLUNE_OK);
    ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK);
    EXPECT_EQ(f.number, frames);
    ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK);
    EXPECT_EQ(f.number, 0);
    harlune_decoder_free(d);

    for (harlune_status s : {HARLUNE_OK, HARLUNE_NEED_MORE, HARLUNE_END, HARLUNE_CRC_FAILED, HARLUNE_DAMAGED,
                             HARLUNE_NOT_PLAYED, HARLUNE_READ_ERROR, HARLUNE_CANNOT_OPEN, HARLUNE_CANNOT_SEEK,
                             HARLUNE_BAD_ARGUMENT, HARLUNE_NO_MEMORY})
        EXPECT_STRNE(harlune_strerror(s), "unknown status") << s;
    EXPECT_STREQ(harlune_version(), HARLUNE_VERSION_STRING);
}

// A jump lands on the frame asked for, as if decoding had gone there from
// the start: back (through the positions kept every 16 frames) and on, by
// frame and by time (the time base of the first frame), on a file and on
// fed bytes.
TEST(Library, JumpsLandOnTheFrame) {
    const std::vector<uint8_t> bytes = read_bytes(fixture("sample.mp2"));
    TempDir dir;
    const std::string path = dir.file("s.mp2", bytes);
    const Decoded all = decode_file(path);
    ASSERT_EQ(all.status.size(), 115u);
    // The synthesis keeps a history of 16 rows, less than a frame's 36: from
    // the second frame after a jump on, the PCM is the straight decoding's.
    struct Jump {
        bool seconds;
        double to;
        int64_t frame;
    };
    const Jump jumps[] = {{false, 80, 80}, {false, 20, 20}, {true, 1.0, 38}, {false, 3, 3}, {true, 2.5, 95}};
    for (bool fed : {false, true}) {
        SCOPED_TRACE(fed ? "fed" : "file");
        harlune_decoder* d = nullptr;
        ASSERT_EQ(harlune_decoder_new(&d, nullptr), HARLUNE_OK);
        if (fed) {
            ASSERT_EQ(harlune_feed(d, bytes.data(), bytes.size()), HARLUNE_OK);
            ASSERT_EQ(harlune_feed_end(d), HARLUNE_OK);
        } else {
            ASSERT_EQ(harlune_open_file(d, path.c_str()), HARLUNE_OK);
        }
        harlune_frame f;
        for (int k = 0; k < 50; ++k) ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK);
        for (const Jump& j : jumps) {
            ASSERT_EQ(j.seconds ? harlune_seek_seconds(d, j.to) : harlune_seek_frame(d, static_cast<int64_t>(j.to)),
                      HARLUNE_OK);
            for (int64_t n = j.frame; n < std::min<int64_t>(j.frame + 18, 115); ++n) {
                ASSERT_EQ(harlune_decode_frame(d, &f), HARLUNE_OK) << "jump to " << j.frame;
                EXPECT_EQ(f.number, n);
                if (n == j.frame) continue;
                const std::vector<int16_t> want(all.pcm.begin() + 2 * 1152 * n, all.pcm.begin() + 2 * 1152 * (n + 1));
                std::vector<int16_t> got;
                for (int i = 0; i < f.samples; ++i) {
                    got.push_back(f.left[i]);
                    got.push_back(f.right[i]);
                }
                EXPECT_EQ(got, want) << "frame " << n << " after a jump to " << j.frame;
            }
        }
        // Past the end: nothing is left.
        ASSERT_EQ(harlune_seek_frame(d, 500), HARLUNE_OK);
        EXPECT_EQ(harlune_decode_frame(d, &f), HARLUNE_END);
        harlune_decoder_free(d);
    }
}
