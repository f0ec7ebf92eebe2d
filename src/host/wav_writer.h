// A 16-bit stereo PCM WAV file that stays valid while it is being written.
//
// The samples go to the file through a buffer with plain write(2) calls; the
// number of data bytes that have actually reached the file is kept in an
// atomic, and after every write of the buffer the 44-byte header is
// rewritten from it with pwrite(2), as are it by finalize() and by the
// signal-time finalizer. So whichever way the process ends, even by SIGKILL,
// the file holds a header that describes the samples it contains.
//
// The path "-" is standard output (as handed over by
// host_console_take_stdout()). A regular file, there or at a path, has its
// header rewritten; anything else (a pipe, a FIFO, a device, a file opened
// for appending) is a stream: the header carries the largest sizes, as for
// a WAV of unknown length, nothing is ever rewritten, and the data may go
// on past the 4 GiB the format's sizes can describe.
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

    // Creates (truncates) the file and writes a header of no data at the
    // default rate (start() gives the rate); a stream gets its header at
    // start(). On failure returns false and error() says why ("Cannot
    // create WAV file PATH: REASON"). While open, the writer's header is
    // rewritten on every signal that ends the program (host/signals.h);
    // SIGXFSZ also writes "harlune: PATH: file too large" to standard error.
    bool create(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Whether the file is written as a stream (see above).
    bool streaming() const { return streaming_; }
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

    // The format's sizes are 32-bit, so the data of a file whose header is
    // rewritten can hold at most this many bytes (whole frames). A recording
    // that reaches it keeps exactly that much, in a valid file, and fails
    // with "WAV file PATH reached the 4 GiB limit of the format; recording
    // stopped". A stream has no limit.
    static constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) / 4 * 4;
    // For tests: a smaller limit for writers that are created afterwards
    // (0 gives the format's own back).
    static void set_data_limit(uint64_t bytes);

private:
    bool flush();
    bool write_header();
    bool write_all(const uint8_t* data, size_t size, bool count_as_data);
    void fail(int err);

    int fd_ = -1;
    std::string path_;
    std::string error_;
    std::atomic<int> rate_{44100};
    std::atomic<uint64_t> written_{0};
    bool header_written_ = false;
    bool streaming_ = false;
    bool owns_fd_ = true;
    std::string too_large_;  // the SIGXFSZ line
    uint64_t limit_ = kMaxDataBytes;
    static constexpr size_t kBufferSize = 65536;
    uint8_t buffer_[kBufferSize];
    size_t used_ = 0;
    // Where the buffer is written out: the first block makes up 64 KB with
    // the header, so that every later write starts at a multiple of 64 KB in
    // the file (writes that straddle the host's page-cache blocks cost its
    // kernel half as much again).
    size_t block_ = kBufferSize;
};

}  // namespace harlune
