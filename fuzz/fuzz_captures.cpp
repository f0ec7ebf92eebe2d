// Fuzz target: captures taken apart (transport streams of each packet size,
// program streams, Video CD sectors) from arbitrary bytes.
//
// Byte 0 chooses: bits 1..0 the stream asked for (0 none, 1 the PID and 2
// the program that bytes 1 and 2 give, 3 the stream ID of byte 1); bit 2:
// the bytes come from a stream that cannot seek. Bytes 3.. are the data.
// The data are read in pieces of changing sizes, as the decoder's window
// asks for them. The bytes taken out of a container come from it, so there
// are never more of them than of the data; every event lies within them, in
// order; each read gives what it is asked for until the end, then nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "stream/capture.h"

using namespace harlune;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

class Stream : public MemorySource {
public:
    using MemorySource::MemorySource;
    bool seekable() const override { return false; }
    bool seek(int64_t) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return -1;
    StreamChoice choice;
    const int both = data[1] << 8 | data[2];
    if ((data[0] & 3) == 1) choice.pid = both & 0x1FFF;
    if ((data[0] & 3) == 2) choice.program = both == 0 ? 1 : both;
    if ((data[0] & 3) == 3) choice.pid = data[1];
    std::vector<uint8_t> bytes(data + 3, data + size);
    std::unique_ptr<ByteSource> inner;
    if ((data[0] & 4) != 0) inner = std::make_unique<Stream>(bytes);
    else inner = std::make_unique<MemorySource>(bytes);
    std::unique_ptr<ByteSource> source = open_capture(std::move(inner), choice);

    std::vector<uint8_t> buf(20000);
    size_t total = 0;
    size_t want = 1;
    bool ended = false;
    for (int round = 0; round < 100000; ++round) {
        want = want * 7 % 19997 + 1;
        const size_t got = source->read(buf.data(), want);
        if (got > want) fail("a read gave more than it was asked for");
        if (ended && got != 0) fail("bytes after the end");
        total += got;
        if (got < want) {
            if (ended) break;
            ended = true;
        }
    }
    if (!ended) fail("no end");
    if (total > bytes.size()) fail("more bytes taken out than there were");
    if (SourceDescription* about = source->description()) {
        (void)about->lines_before();
        (void)about->lines_after();
        SourceEvent e;
        int64_t last = 0;
        while (about->next_event(INT64_MAX, e)) {
            if (e.position < last || e.position > static_cast<int64_t>(total)) fail("an event out of place");
            last = e.position;
        }
    }
    return 0;
}
