// A 16-bit stereo PCM WAV file that stays valid while it is being written.
//
// The samples go to the file through a buffer with plain write(2) calls; the
// number of data bytes that have actually reached the file is kept in an
// atomic, and finalize() (or the signal-time finalizer) rewrites the 44-byte
// header from it with pwrite(2). So whichever way the process ends, the file
// holds a header that describes exactly the samples it contains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace harlune {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (truncates) the file; nothing is written yet. On failure returns
    // false and error() says why ("Cannot create WAV file PATH: REASON").
    // While open, the writer's header is rewritten on SIGINT/SIGTERM/SIGHUP.
    bool create(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Sets the sample rate and writes the header (data size 0 at first).
    bool start(int rate);
    int rate() const { return rate_.load(std::memory_order_relaxed); }
    // Appends interleaved frames (left, right), stored little-endian.
    bool write(const int16_t* lr, size_t frames);
    // Writes the buffered samples out and the header with the final sizes.
    bool finalize();
    // finalize(), then closes the file.
    bool close();

    // Data bytes that have reached the file so far.
    uint64_t data_bytes() const { return written_.load(std::memory_order_relaxed); }
    // Empty while every write succeeded; else "Failed to write WAV file PATH: REASON"
    // (or the create message). After a failure nothing more is written.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // The canonical 44-byte header for that rate and data size.
    static void make_header(uint8_t out[44], int rate, uint64_t data_bytes);

    // The format's sizes are 32-bit, so the data can hold at most this many
    // bytes (whole frames). A recording that reaches it keeps exactly that
    // much, in a valid file, and fails with "WAV file PATH reached the 4 GiB
    // limit of the format; recording stopped".
    static constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) / 4 * 4;
    // For tests: a smaller limit for writers that are created afterwards
    // (0 gives the format's own back).
    static void set_data_limit(uint64_t bytes);

private:
    bool flush();
    bool write_all(const uint8_t* data, size_t size, bool count_as_data);
    void fail(int err);

    int fd_ = -1;
    std::string path_;
    std::string error_;
    std::atomic<int> rate_{44100};
    std::atomic<uint64_t> written_{0};
    bool header_written_ = false;
    uint64_t limit_ = kMaxDataBytes;
    static constexpr size_t kBufferSize = 65536;
    uint8_t buffer_[kBufferSize];
    size_t used_ = 0;
};

}  // namespace harlune
