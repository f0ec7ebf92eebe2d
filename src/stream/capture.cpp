#include "stream/capture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "stream/program_stream.h"

namespace harlune {

namespace {

// Bytes looked at to tell what the data are.
constexpr size_t kProbe = 8192;
// Packets whose sync bytes must agree (fewer in a shorter stream, but at
// least kFewestPackets).
constexpr size_t kSyncPackets = 8;
constexpr size_t kFewestPackets = 3;

// A stream's first bytes, given back before the rest of it.
class PrefixSource : public ByteSource {
public:
    PrefixSource(std::vector<uint8_t> prefix, std::unique_ptr<ByteSource> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

    size_t read(uint8_t* dst, size_t n) override {
        size_t got = 0;
        if (pos_ < prefix_.size()) {
            got = std::min(n, prefix_.size() - pos_);
            std::memcpy(dst, prefix_.data() + pos_, got);
            pos_ += got;
        }
        if (got < n && !prefix_short_) got += inner_->read(dst + got, n - got);
        position_ += static_cast<int64_t>(got);
        return got;
    }
    bool seek(int64_t position) override { return seek_by_reading(*this, position_, position); }
    bool seekable() const override { return false; }
    int64_t size() const override { return -1; }
    SourceDescription* description() override { return inner_->description(); }
    void set_wait_hook(std::function<bool()> hook) override { inner_->set_wait_hook(std::move(hook)); }

    // The prefix was all there was: the inner source is not read again.
    void set_prefix_short() { prefix_short_ = true; }

private:
    std::vector<uint8_t> prefix_;
    size_t pos_ = 0;
    std::unique_ptr<ByteSource> inner_;
    int64_t position_ = 0;
    bool prefix_short_ = false;
};

int transport_stride(const uint8_t* p, size_t n) {
    for (const size_t stride : {size_t{188}, size_t{192}, size_t{204}}) {
        for (size_t q = 0; q < stride && q < n; ++q) {
            if (p[q] != 0x47) continue;
            const size_t fit = (n - q - 1) / stride + 1;  // sync positions within the bytes
            const size_t need = std::min(kSyncPackets, fit);
            if (need < kFewestPackets) break;
            size_t k = 1;
            while (k < need && p[q + k * stride] == 0x47) ++k;
            if (k == need) return static_cast<int>(stride);
        }
    }
    return 0;
}

std::unique_ptr<ByteSource> demultiplexer(std::unique_ptr<ByteSource> data, const CaptureProbe& probe,
                                          const StreamChoice& choice, bool inside);

// The source again from its first byte: a file seeks back, a stream is given
// its first bytes back.
std::unique_ptr<ByteSource> rewound(std::unique_ptr<ByteSource> source, std::vector<uint8_t> head, bool short_read) {
    if (source->seekable() && source->seek(0)) return source;
    auto prefixed = std::make_unique<PrefixSource>(std::move(head), std::move(source));
    if (short_read) prefixed->set_prefix_short();
    return prefixed;
}

std::unique_ptr<ByteSource> open_probed(std::unique_ptr<ByteSource> source, const StreamChoice& choice, bool inside) {
    std::vector<uint8_t> head(kProbe);
    size_t n = 0;
    try {
        n = source->read(head.data(), head.size());
    } catch (const ReadError&) {
        // Not looked at: the error is met again when the data are read.
        return source;
    }
    head.resize(n);
    const CaptureProbe probe = probe_capture(head.data(), n);
    std::unique_ptr<ByteSource> data = rewound(std::move(source), std::move(head), n < kProbe);
    return demultiplexer(std::move(data), probe, choice, inside);
}

std::unique_ptr<ByteSource> demultiplexer(std::unique_ptr<ByteSource> data, const CaptureProbe& probe,
                                          const StreamChoice& choice, bool inside) {
    switch (probe.kind) {
    case CaptureKind::transport:
        return std::make_unique<TransportStreamSource>(std::move(data), probe.stride, choice);
    case CaptureKind::program:
        return std::make_unique<ProgramStreamSource>(std::move(data), choice);
    case CaptureKind::cdxa:
        // A Video CD's sectors hold a program stream (sectors within them
        // are not looked for).
        if (!inside) return open_probed(std::make_unique<CdxaSource>(std::move(data)), choice, true);
        break;
    case CaptureKind::none:
        break;
    }
    return data;
}

}  // namespace

CaptureProbe probe_capture(const uint8_t* p, size_t n) {
    CaptureProbe probe;
    if (is_cdxa(p, n)) {
        probe.kind = CaptureKind::cdxa;
        return probe;
    }
    size_t z = 0;
    while (z < n && p[z] == 0) ++z;
    if (z >= 2 && z + 1 < n && p[z] == 1 && p[z + 1] == 0xBA) {
        probe.kind = CaptureKind::program;
        return probe;
    }
    const int stride = transport_stride(p, n);
    if (stride > 0) {
        probe.kind = CaptureKind::transport;
        probe.stride = stride;
    }
    return probe;
}

std::unique_ptr<ByteSource> open_capture(std::unique_ptr<ByteSource> source, const StreamChoice& choice) {
    return open_probed(std::move(source), choice, false);
}

}  // namespace harlune
