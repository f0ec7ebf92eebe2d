// Fuzz target: the player's frame loop over arbitrary bytes.
//
// The first 8 bytes of the input are settings, the rest is the stream:
//   byte 0  bit 0: half-rate decoding; bit 1: print the stream description;
//           bit 2: start at the frame given by byte 2; bits 7..3: the
//           stream is placed after that many times 520 zero bytes, so that
//           its frames lie at any place of a word and of the input window's
//           pieces
//   byte 1  level: 0 is 100 %, else byte x 3.9 %
//   byte 2  start frame
//   bytes 3..7  keys: bits 7..5 choose the key (Tab, ESC, B, F or another
//           code), bits 4..0 the pass at which it is pressed
// The stream goes through the decoder (from memory): the frame search, the
// header, the CRC, both layers' readers and dequantizers, the synthesis at
// either rate, and the key actions with the seek index, as the player runs
// them; each frame's side information and subband samples are held against
// the plain reference decoding. The device here checks every hand-off: the frame count is one a
// frame can give and every sample of both arrays is read (so that the
// address sanitizer sees any overrun). Each input is decoded twice, the
// second time by a decoder made while another one is in the middle of a
// stream; the PCM must be the same, so nothing is shared between decoders.
// The check of each frame (Decoder::check, the rejected candidates kept)
// must give the status its decoding gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "pcm86/output_device.h"
#include "decode/frame.h"
#include "decode/decoder.h"
#include "player/playback.h"
#include "player/stream_description.h"
#include "reference_decoder.h"
#include "stream/bit_reader.h"
#include "stream/frame_search.h"
#include "stream/header.h"
#include "stream/input_window.h"
#include "synth/synth.h"

using namespace harlune;

namespace {

constexpr size_t kSettings = 8;

// The device and the keys as the frame loop reaches them.
class CheckingDevice : public OutputDevice, public KeySource {
public:
    uint64_t hash = 0xCBF29CE484222325ull;
    long calls = 0;
    long flushes = 0;
    bool aborted = false;
    int pending_key = -1;

    void mix(uint64_t v) {
        hash ^= v;
        hash *= 0x100000001B3ull;
    }
    void init(const std::vector<std::string>&) override {}
    const char* name() override { return "fuzz"; }
    const char* usage() override { return ""; }
    void open(int, int) override {}
    int rate() override { return 44100; }
    void volume(int) override {}
    void write(int frames, const int16_t* left, const int16_t* right) override {
        if (frames != 192 && frames != 384 && frames != 576 && frames != 1152) std::abort();
        ++calls;
        for (int i = 0; i < frames; ++i) {
            mix(static_cast<uint16_t>(left[i]));
            mix(static_cast<uint16_t>(right[i]));
        }
    }
    void flush() override { ++flushes; }
    void close() override {}
    void abort() override { aborted = true; }
    int key_ready() override { return pending_key >= 0 ? 1 : 0; }
    int key_read() override {
        const int k = pending_key;
        pending_key = -1;
        return k < 0 ? 0 : k;
    }
};

struct Outcome {
    uint64_t hash;
    long calls, flushes, frames;
    bool aborted;
};

DecoderOptions options_of(const uint8_t* settings) {
    DecoderOptions o;
    o.half_rate = (settings[0] & 1) != 0;
    o.level = settings[1] == 0 ? 1.0 : settings[1] * 3.9 / 100.0;
    return o;
}

// One run of the frame loop as the player has it, over the bytes.
Outcome run(const uint8_t* settings, const std::vector<uint8_t>& bytes) {
    static SeekIndex index;
    std::memset(index.position, 0, sizeof index.position);
    const DecoderOptions options = options_of(settings);
    Decoder decoder(std::make_unique<MemorySource>(bytes.data(), bytes.size()), options);
    CheckingDevice device;
    const KeyTargets targets{decoder, device};

    PlaybackState s;
    s.start_frame = (settings[0] & 4) != 0 ? settings[2] : 0;
    bool keys_used[5] = {};
    int pass = 0;
    while (!s.stop_requested && decoder.read_header()) {
        const FrameInfo& info = decoder.info();
        seek_record(index, s.frame_number, decoder.frame_position());
        if (s.first_frame_pending) {
            s.first_frame_pending = false;
            if ((settings[0] & 2) != 0) describe_stream(info, device.rate(), options.half_rate);
            s.samples_per_frame = info.header.layer == 1 ? 384 : 1152;
            s.stream_rate = header_rate(info.header);
            if (s.stream_rate != 0) s.seconds_per_frame = static_cast<double>(s.samples_per_frame) / s.stream_rate;
            s.rewind_frames = static_cast<int>(static_cast<double>(s.stream_rate) / s.samples_per_frame * 5);
        }
        check_start_position(s);
        count_frame_time(s);
        const FrameResult r = decoder.decode(!s.skip_synthesis);
        hand_to_device(device, s, r);
        device.mix(static_cast<uint64_t>(r.clipped) * 8 + static_cast<uint64_t>(r.status));

        static const int kKeys[8] = {-1, 9, 27, 'B', 'F', 'x', 'b', 'f'};
        for (int k = 0; k < 5; ++k) {
            const uint8_t b = settings[3 + k];
            if (!keys_used[k] && (b & 0x1F) == pass && kKeys[b >> 5] >= 0) {
                keys_used[k] = true;
                device.pending_key = kKeys[b >> 5];
                break;
            }
        }
        poll_keys(device, s, index, targets);
        update_resync_delay(s, info.header);
        ++pass;
    }
    return {device.hash, device.calls, device.flushes, s.frame_number, device.aborted};
}

// Every frame the frame search finds, read by the decoder's readers (on
// every instruction set this processor has) and by the plain reference, one
// field and one granule at a time: the same side information and the same
// subband samples to the bit, also where the data end cuts a frame.
void check_readers(const uint8_t* d, size_t n, const DecoderOptions& options) {
    MemorySource source(d, n);
    InputWindow window(source);
    FrameSearch search(window);
    reference::Decoder plain(options.level, options.half_rate);
    struct Readers {
        Layer1Decoder layer1;
        Layer2Decoder layer2;
    };
    const bool avx2 = instruction_set_available(InstructionSet::avx2);
    const bool avx512 = instruction_set_available(InstructionSet::avx512);
    static Readers* readers[3];
    for (int w = 0; w < 3; ++w) {
        delete readers[w];
        readers[w] = nullptr;
    }
    readers[0] = new Readers{{options.level, options.half_rate}, {options.level, options.half_rate}};
    if (avx2)
        readers[1] = new Readers{{options.level, options.half_rate, InstructionSet::avx2},
                                 {options.level, options.half_rate, InstructionSet::avx2}};
    if (avx512)
        readers[2] = new Readers{{options.level, options.half_rate, InstructionSet::avx512},
                                 {options.level, options.half_rate, InstructionSet::avx512}};
    static float cols[32 * Layer2Decoder::kColumnStride];
    static uint8_t scratch[kFrameReach];
    for (int frames = 0; search.next() >= 0 && frames < 200; ++frames) {
        if (search.found().damaged) continue;
        const FrameSpan span = search.span();
        const int layer = ((span.bytes[1] >> 1) & 3) == 3 ? 1 : ((span.bytes[1] >> 1) & 3) == 2 ? 2 : 0;
        if (layer == 0) continue;
        const reference::Frame want = plain.decode(span, false);
        // A frame that fails its CRC is muted: its samples are not read.
        if (want.crc_failed) continue;
        for (Readers* r : readers) {
            if (r == nullptr) continue;
            FrameInfo info;
            FrameState st;
            parse_header(span.bytes, info);
            if (info.header.bitrate_index == 0) choose_free_format_table(info, span.length);
            BitReader bits(span, 32);
            if (info.header.crc_present) bits.get(16);
            const int rows = layer == 1 ? Layer1Decoder::kFrameRows : Layer2Decoder::kFrameRows;
            const int stride = layer == 1 ? Layer1Decoder::kColumnStride : Layer2Decoder::kColumnStride;
            if (layer == 1) {
                layer1_read_allocation(bits, st.allocation, info);
                layer1_read_scalefactors(bits, st.allocation, st.scalefactor, info);
                r->layer1.begin_frame(st.allocation, info);
                const int64_t start = bits.position();
                r->layer1.read_frame(with_field_cut(span, r->layer1.field_cut_at(start, span.data_bits), scratch),
                                     start, st.scalefactor, cols);
            } else {
                layer2_read_allocation(bits, st.allocation, info);
                layer2_read_scalefactors(bits, st.scfsi, st.allocation, st.scalefactor, info);
                r->layer2.begin_frame(st.allocation, info);
                const int64_t start = bits.position();
                r->layer2.read_frame(with_field_cut(span, r->layer2.field_cut_at(start, span.data_bits), scratch),
                                     start, st.scalefactor, cols);
            }
            // The codes the frame carries (those of earlier frames stay in
            // the plain decoder's state beyond them).
            const int coded = layer == 1 ? 32 : std::min(32, std::max(info.sblimit, info.channels == 2 ? info.jsbound : 0));
            for (int ch = 0; ch < info.channels; ++ch)
                if (std::memcmp(st.allocation[ch], want.state.allocation[ch], static_cast<size_t>(coded)) != 0) {
                    std::fprintf(stderr, "frame %d: the allocation of channel %d differs from the plain one\n", frames, ch);
                    std::abort();
                }
            const int kept = options.half_rate ? 16 : 32;
            for (int g = 0; g < 12; ++g)
                for (int ch = 0; ch < info.channels; ++ch)
                    for (int row = 0; row < (layer == 1 ? 1 : 3); ++row)
                        for (int sb = 0; sb < kept; ++sb) {
                            const float got = cols[sb * stride + ch * rows + (layer == 1 ? g : 3 * g + row)];
                            const float expected = want.fraction[g][ch][row][sb];
                            if (std::memcmp(&got, &expected, sizeof got) != 0) {
                                std::fprintf(stderr, "frame %d granule %d ch %d row %d sb %d: %g, plainly %g\n", frames,
                                             g, ch, row, sb, static_cast<double>(got), static_cast<double>(expected));
                                std::abort();
                            }
                        }
        }
    }
}

// Each frame checked gives the status decoding gives it (a frame read without
// synthesis is skipped where the check finds it sound).
void check_matches_decoding(const std::vector<uint8_t>& bytes) {
    Decoder decoding(std::make_unique<MemorySource>(bytes.data(), bytes.size()));
    Decoder checking(std::make_unique<MemorySource>(bytes.data(), bytes.size()));
    checking.keep_rejections(true);
    for (;;) {
        const bool decoded = decoding.read_header();
        if (checking.read_header() != decoded) {
            std::fprintf(stderr, "checking and decoding found different frames\n");
            std::abort();
        }
        if (!decoded) return;
        FrameStatus want = decoding.decode(false).status;
        if (want == FrameStatus::skipped) want = FrameStatus::decoded;
        if (checking.check() != want) {
            std::fprintf(stderr, "a frame's check differs from its decoding\n");
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The stream description goes nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t settings[kSettings] = {};
    std::memcpy(settings, data, size < kSettings ? size : kSettings);
    const size_t pad = static_cast<size_t>(settings[0] >> 3) * 520;
    static std::vector<uint8_t> file;
    file.assign(pad, 0);
    if (size > kSettings) file.insert(file.end(), data + kSettings, data + size);
    const uint8_t* stream = file.data();
    const size_t stream_size = file.size();

    check_readers(stream, stream_size, options_of(settings));
    check_matches_decoding(file);

    const Outcome first = run(settings, file);
    // A decoder in the middle of another stream beside the second run.
    Decoder other(std::make_unique<MemorySource>(file.data(), file.size()), options_of(settings));
    for (int i = 0; i < 3; ++i) other.next();
    const Outcome second = run(settings, file);
    if (first.hash != second.hash || first.calls != second.calls || first.flushes != second.flushes ||
        first.frames != second.frames || first.aborted != second.aborted) {
        std::fprintf(stderr, "the same input decoded twice gave different results\n");
        std::abort();
    }
    return 0;
}
