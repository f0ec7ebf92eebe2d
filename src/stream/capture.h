// Captures: a transport stream, a program stream or a Video CD's sectors,
// recognised from the first bytes of the data (never from the name), with the
// source that takes the chosen audio stream out of it put over the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/byte_source.h"
#include "stream/transport_stream.h"

namespace harlune {

enum class CaptureKind { none, transport, program, cdxa };

struct CaptureProbe {
    CaptureKind kind = CaptureKind::none;
    int stride = 0;  // of a transport stream: 188, 192 or 204
};

// What these first bytes of the data are: a transport stream when the sync
// byte recurs at one packet size over several packets (from any offset, the
// data may begin inside a packet), a program stream when they begin with a
// pack header (after zero bytes, if any), a Video CD file when they begin
// with a RIFF CDXA header.
CaptureProbe probe_capture(const uint8_t* p, size_t n);

// Reads the first bytes of `source` and gives the source to decode from:
// the demultiplexer over it for a capture, else the source itself (at its
// start again; a stream is given its first bytes back).
std::unique_ptr<ByteSource> open_capture(std::unique_ptr<ByteSource> source, const StreamChoice& choice);

}  // namespace harlune
