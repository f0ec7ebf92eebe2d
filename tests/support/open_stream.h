// A bit reader over a file, for tests that read streams field by field.
#pragma once

#include <memory>
#include <string>

#include "stream/bitstream.h"
#include "stream/byte_source.h"

struct OpenStream {
    std::unique_ptr<harlune::ByteSource> source;
    harlune::BitStream bs;
    explicit OpenStream(const std::string& path) : source(harlune::open_file_source(path)) {
        harlune::bs_open(bs, *source);
    }
    ~OpenStream() { harlune::bs_close(bs); }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
};
