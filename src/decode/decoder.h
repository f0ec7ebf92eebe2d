// The decoder of one stream: a value its caller owns, made with its options
// and its byte source. Each call takes one frame from the source through the
// stream reader (sync, header, CRC), the layer's reading and dequantization
// (granule by granule) and the synthesis, and hands back the frame's PCM.
// Decoders share nothing: several can run side by side in one process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decode/frame.h"
#include "decode/layer1.h"
#include "decode/layer2.h"
#include "stream/byte_source.h"
#include "stream/frame_search.h"
#include "stream/input_window.h"
#include "synth/synth.h"

namespace harlune {

struct DecoderOptions {
    bool half_rate = false;  // subbands 0..15 only, 16 samples a row, for half the rate
    double level = 1.0;      // gain folded into the dequantization factors
    // The instruction set asked for (the widest the processor has, or the
    // next narrower where it lacks it), for the synthesis and the sample
    // reading alike: on AVX2 and AVX-512 Layer II samples are read with
    // AVX2 and AVX-512 too, and Layer I samples with AVX2 (the same values).
    InstructionSet instruction_set = best_instruction_set();
};

enum class FrameStatus {
    decoded,      // the PCM is the frame's sound
    crc_failed,   // the CRC did not match: the PCM is the frame's length of silence
    damaged,      // no frame where one belonged (as many bytes as the frame before, but
                  // no frame): the PCM is that frame's length of silence
    skipped,      // read, but asked not to be synthesized: no PCM
    not_played,   // Layer III or the reserved layer: counted, no PCM
    end_of_data,  // no frame was left
};

struct FrameResult {
    FrameStatus status = FrameStatus::end_of_data;
    int clipped = 0;  // samples saturated by the synthesis
    // Sample frames of PCM (0 for no PCM), one array per channel; for a
    // one-channel frame `right` is `left`. Valid until the next call.
    int frames = 0;
    const int16_t* left = nullptr;
    const int16_t* right = nullptr;
};

class Decoder {
public:
    Decoder(std::unique_ptr<ByteSource> source, const DecoderOptions& options = {});
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Finds the next frame and reads its header; false at the end of the data
    // (or when the search hook stopped the search). Throws ReadError when the
    // input cannot be read. A damaged frame has the header of the frame
    // before it.
    bool read_header();
    // The header of the frame found last, and the byte offset it starts at.
    const FrameInfo& info() const { return info_; }
    int64_t frame_position() const { return frame_position_; }
    // What the frame search found last: the frame, and the junk before it.
    const FoundFrame& found() const { return search_.found(); }
    // The header of the k-th frame (k from 1) after the one read last, found
    // ahead; false when the data end first.
    bool header_ahead(int k, FrameHeader& header);
    // Called while the search passes over much data without a frame; when it
    // returns true the search stops and read_header returns false with
    // interrupted() set.
    void set_search_hook(std::function<bool()> hook) { search_.set_hook(std::move(hook)); }
    bool interrupted() const { return interrupted_; }
    // Where the audio data end (the tags at the end left out), once known;
    // -1 before.
    int64_t data_end() const { return search_.data_end(); }
    // Whether the frame search lists the candidates it rejects (in found()).
    void keep_rejections(bool keep) { search_.keep_rejections(keep); }
    // Decodes the frame whose header was read last. Without `synthesize` its
    // data are read and passed over (a frame that fails its CRC still gives
    // its silence).
    FrameResult decode(bool synthesize = true);
    // Checks the frame whose header was read last without decoding it: its
    // CRC, over the side information read as decode() reads it (nothing
    // beyond the header when it has none). The status decode() would give,
    // without PCM: decoded (the CRC holds, or there is none), crc_failed,
    // damaged or not_played.
    FrameStatus check();
    // read_header, then decode; end_of_data when no frame is left.
    FrameResult next(bool synthesize = true);

    // Goes on from that byte offset, a frame's; false when the source cannot
    // go there (a stream, farther back than the bytes it keeps), and then
    // nothing changes.
    bool seek(int64_t position);

    // The tags of the data found since the last call, with their bytes (see
    // FrameSearch::take_tags): after the first read_header, the one in front
    // and, of a seekable source, those at the end; of a stream, those at the
    // end once its end has been read.
    std::vector<TagBytes> take_tags() { return search_.take_tags(); }

    // The instruction set the decoder runs on, chosen once.
    InstructionSet instruction_set() const { return instruction_set_; }

private:
    static constexpr int kGranules = 12;
    static constexpr int kMaxFrames = 1152;

    FrameResult finish(FrameStatus status, int clipped, int rows);
    // Reads the CRC word and the side information of the frame whose header
    // was read last (allocation, scale factor selection, scale factors) from
    // its span and compares the CRC: decoded when it holds or there is none.
    FrameStatus read_side_info();

    DecoderOptions options_;
    InstructionSet instruction_set_;
    std::unique_ptr<ByteSource> source_;
    InputWindow window_;
    FrameSearch search_;
    FrameInfo info_;
    FrameSpan span_;               // the frame's bytes, once its side information is read
    int64_t samples_start_ = 0;    // the bit of the span its samples start at
    int64_t frame_position_ = -1;
    bool damaged_ = false;      // the frame read last is a damaged frame
    bool interrupted_ = false;
    FrameState state_;
    Layer1Decoder layer1_;
    Layer2Decoder layer2_;
    Synthesizer synth_;
    // The subband samples of a Layer I frame by subband (see
    // Layer1Decoder::read_frame): per subband the 12 granules of channel 0,
    // then those of channel 1.
    alignas(64) float layer1_columns_[32][Layer1Decoder::kColumnStride] = {};
    // Those of a Layer II frame by subband (see Layer2Decoder::read_frame):
    // per subband the 36 rows of channel 0, then those of channel 1, then
    // places the synthesis reads past them (its transforms take 8 rows at a
    // time), kept at 0.
    alignas(64) float columns_[32][Layer2Decoder::kColumnStride] = {};
    // The frame's PCM, per channel.
    alignas(64) int16_t pcm_[2][kMaxFrames];
    // A span whose data end cuts a sample code, that code made one-bits
    // (the sample readers take the codes from their positions).
    alignas(8) uint8_t cut_span_[kFrameReach];
    // Where each row's PCM goes, in stream order, for frames of `rows` rows
    // a granule and `channels` channels.
    struct RowList {
        int rows = 0;
        int channels = 0;
        int16_t* out[kGranules * 3 * 2];
    };
    RowList rows_;
};

}  // namespace harlune
