// MPEG program streams (MPEG-1 system streams as on Video CDs, MPEG-2
// program streams as on DVDs): pack headers, system headers and the PES
// packets of other streams are passed over; the payloads of the chosen audio
// stream's PES packets (stream IDs 0xC0 to 0xDF: the first one met, or the
// one asked for) are joined into the bytes this source gives. Bytes between
// packets that begin none are passed over and noted as a gap.
//
// A Video CD's .dat file (RIFF "CDXA") holds raw CD sectors of 2352 bytes,
// of which 2324 are data: CdxaSource gives those.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stream/demux_source.h"
#include "stream/transport_stream.h"

namespace harlune {

class ProgramStreamSource : public DemuxSource {
public:
    // `choice.pid`, when set, is the stream ID to take; the program is not
    // looked at.
    ProgramStreamSource(std::unique_ptr<ByteSource> inner, const StreamChoice& choice);

    int stream_id() const { return selected_; }

private:
    bool produce() override;
    bool stream_line(SourceLine& line) const override;
    // Takes the payload of an audio PES packet of `n` bytes.
    void audio_packet(const uint8_t* p, size_t n);

    int selected_ = -1;
    int64_t junk_ = 0;  // bytes passed over since the last packet
};

class CdxaSource : public DemuxSource {
public:
    static constexpr size_t kSector = 2352;
    static constexpr size_t kDataOffset = 24;  // sync (12), header (4), subheader (8)
    static constexpr size_t kData = 2324;

    explicit CdxaSource(std::unique_ptr<ByteSource> inner);

private:
    bool produce() override;
    bool stream_line(SourceLine&) const override { return false; }
    // Reads the RIFF header and the chunks before "data"; false when the
    // data end first.
    bool start();

    bool started_ = false;
    std::vector<uint8_t> sector_;
};

// Whether these first bytes are a RIFF CDXA file's.
bool is_cdxa(const uint8_t* p, size_t n);

}  // namespace harlune
