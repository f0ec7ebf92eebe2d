#include "decode/decoder.h"

#include <cstring>

#include "decode/frame_crc.h"
#include "stream/header.h"
#include "decode/frame.h"

namespace harlune {

Decoder::Decoder(std::unique_ptr<ByteSource> source, const DecoderOptions& options)
    : options_(options),
      instruction_set_(usable_instruction_set(options.instruction_set)),
      source_(std::move(source)),
      window_(*source_),
      search_(window_),
      layer1_(options.level, options.half_rate, instruction_set_),
      layer2_(options.level, options.half_rate, instruction_set_),
      synth_(instruction_set_) {}

bool Decoder::read_header() {
    const int64_t p = search_.next();
    interrupted_ = p == FrameSearch::kInterrupted;
    if (p < 0) return false;
    frame_position_ = p;
    // A damaged frame keeps the header of the frame before it, which the
    // search found it to follow.
    damaged_ = search_.found().damaged;
    if (damaged_) return true;
    parse_header(search_.found().header, info_);
    if (info_.header.bitrate_index == 0) choose_free_format_table(info_, search_.frame_length());
    return true;
}

bool Decoder::header_ahead(int k, FrameHeader& header) {
    const FoundFrame* f = search_.ahead(k);
    if (f == nullptr) return false;
    header = header_from_bytes(f->header);
    return true;
}

bool Decoder::seek(int64_t position) {
    search_.prepare();
    if (position < 0 || !window_.reachable(position)) return false;
    search_.restart(position);
    return true;
}

FrameResult Decoder::next(bool synthesize) {
    if (!read_header()) return {};
    return decode(synthesize);
}

FrameStatus Decoder::read_side_info() {
    const int layer = info_.header.layer;
    if (damaged_) return layer == 1 || layer == 2 ? FrameStatus::damaged : FrameStatus::not_played;
    // Layer III and the reserved layer are counted but not played.
    if (layer != 1 && layer != 2) return FrameStatus::not_played;
    span_ = search_.span();
    // The fields after the 32 bits of the header.
    BitReader fields(span_, 32);
    const bool checked = info_.header.crc_present == 1;
    const unsigned stored_crc = checked ? fields.get(16) : 0;
    FrameState& st = state_;
    if (layer == 1) {
        layer1_read_allocation(fields, st.allocation, info_);
        layer1_read_scalefactors(fields, st.allocation, st.scalefactor, info_);
        if (checked && layer1_crc(info_, st.allocation) != stored_crc) return FrameStatus::crc_failed;
    } else {
        layer2_read_allocation(fields, st.allocation, info_);
        layer2_read_scalefactors(fields, st.scfsi, st.allocation, st.scalefactor, info_);
        if (checked && layer2_frame_crc(info_, st.allocation, st.scfsi) != stored_crc) return FrameStatus::crc_failed;
    }
    samples_start_ = fields.position();
    return FrameStatus::decoded;
}

FrameStatus Decoder::check() {
    // A Layer I or II frame without a CRC has nothing to check beyond its
    // header.
    const int layer = info_.header.layer;
    if (!damaged_ && info_.header.crc_present == 0 && (layer == 1 || layer == 2)) return FrameStatus::decoded;
    return read_side_info();
}

FrameResult Decoder::decode(bool synthesize) {
    const FrameStatus side = read_side_info();
    const int rows = info_.header.layer == 1 ? 1 : 3;
    // A frame that fails its CRC, or is damaged, still gives its silence.
    if (side != FrameStatus::decoded) return finish(side, 0, side == FrameStatus::not_played ? 0 : rows);
    // Samples that are not synthesized need not be read: the next frame is
    // read from its own span.
    if (!synthesize) return finish(FrameStatus::skipped, 0, 0);
    const FrameState& st = state_;
    const int64_t start = samples_start_;
    if (rows == 1) {
        // The allocation and the scale factors hold for the frame: its 12
        // granules are read and dequantized into their columns. The whole
        // frame is synthesized at the end.
        layer1_.begin_frame(st.allocation, info_);
        layer1_.read_frame(with_field_cut(span_, layer1_.field_cut_at(start, span_.data_bits), cut_span_), start,
                           st.scalefactor, &layer1_columns_[0][0]);
    } else {
        // Each granule's subband samples are made straight from its codes;
        // the allocation holds for the frame, the scale factors for a part
        // of 4 granules.
        layer2_.begin_frame(st.allocation, info_);
        layer2_.read_frame(with_field_cut(span_, layer2_.field_cut_at(start, span_.data_bits), cut_span_), start,
                           st.scalefactor, &columns_[0][0]);
    }

    // The rows of all granules in stream order: granules outer, then rows,
    // channels inner (the channel-0 row moves the history ring, and the
    // channel-1 row of the same row must follow it). Each row's samples go
    // to their place in the channel's PCM. Both layers hand the synthesis
    // their frame's columns (row j of a channel is row j % rows of granule
    // j / rows, stream row j * channels + c as here).
    // The list depends only on the layer's rows and the channels: it is made
    // again only when they change.
    const int channels = info_.channels > 1 ? 2 : 1;
    const bool half = options_.half_rate;
    RowList& list = rows_;
    if (list.rows != rows || list.channels != channels) {
        const int step = half ? 16 : 32;
        int n = 0;
        for (int g = 0; g < kGranules; ++g) {
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < channels; ++c) {
                    list.out[n] = pcm_[c] + (g * rows + r) * step;
                    ++n;
                }
            }
        }
        list.rows = rows;
        list.channels = channels;
    }
    const int clipped =
        rows == 3 ? synth_.columns(&columns_[0][0], Layer2Decoder::kColumnStride, Layer2Decoder::kFrameRows, channels,
                                   half, list.out)
                  : synth_.columns(&layer1_columns_[0][0], Layer1Decoder::kColumnStride, Layer1Decoder::kFrameRows,
                                   channels, half, list.out);
    return finish(FrameStatus::decoded, clipped, rows);
}

FrameResult Decoder::finish(FrameStatus status, int clipped, int rows) {
    FrameResult r;
    r.status = status;
    r.clipped = clipped;
    const bool muted = status == FrameStatus::crc_failed || status == FrameStatus::damaged;
    if (status != FrameStatus::decoded && !muted) return r;
    r.frames = kGranules * rows * (options_.half_rate ? 16 : 32);
    // A frame that fails its CRC, or is damaged, is muted: its length of silence.
    if (muted) std::memset(pcm_, 0, sizeof pcm_);
    r.left = pcm_[0];
    r.right = info_.channels == 2 ? pcm_[1] : pcm_[0];
    return r;
}

}  // namespace harlune
