#include "wav_writer.h"

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "signals.h"

namespace harlune {

namespace {

// The writer whose header the signal-time finalizer rewrites. One recording at
// a time is enough for this program; a second writer simply takes the slot.
struct SignalView {
    std::atomic<int> fd{-1};
    std::atomic<int> rate{44100};
    std::atomic<uint64_t> bytes{0};
    // "harlune: PATH: file too large\n", for SIGXFSZ (made before fd is set).
    std::atomic<const char*> too_large{nullptr};
    std::atomic<size_t> too_large_length{0};
};
SignalView signal_view;

std::atomic<uint64_t> data_limit{WavWriter::kMaxDataBytes};

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Runs inside the signal handler: only atomics, fstat(2), ftruncate(2),
// pwrite(2) and write(2). The signal may come between a write(2) and the
// count that follows it, so for a regular file the data size is taken from
// the file itself, cut to whole frames. SIGXFSZ (the file reached the size
// limit of the process) is said on standard error.
void finalize_on_signal(int sig) {
    int fd = signal_view.fd.load();
    if (fd < 0) return;
    if (sig == SIGXFSZ) {
        const char* line = signal_view.too_large.load();
        if (line != nullptr) {
            ssize_t r = ::write(STDERR_FILENO, line, signal_view.too_large_length.load());
            (void)r;
        }
    }
    uint64_t bytes = signal_view.bytes.load();
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 44) {
        bytes = static_cast<uint64_t>(st.st_size - 44) / 4 * 4;
        if (static_cast<uint64_t>(st.st_size) != 44 + bytes) {
            int r = ftruncate(fd, static_cast<off_t>(44 + bytes));
            (void)r;
        }
    }
    uint8_t header[44];
    WavWriter::make_header(header, signal_view.rate.load(), bytes);
    ssize_t r = pwrite(fd, header, sizeof header, 0);
    (void)r;
}

}  // namespace

void WavWriter::set_data_limit(uint64_t bytes) {
    data_limit.store(bytes == 0 || bytes > kMaxDataBytes ? kMaxDataBytes : bytes / 4 * 4);
}

void WavWriter::make_header(uint8_t out[44], int rate, uint64_t data_bytes) {
    // Sizes are 32-bit in the format; the writer never lets the data grow
    // beyond kMaxDataBytes, and the header is held there all the same.
    uint32_t data = static_cast<uint32_t>(data_bytes > kMaxDataBytes ? kMaxDataBytes : data_bytes);
    std::memcpy(out, "RIFF", 4);
    put_le32(out + 4, 36 + data);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put_le32(out + 16, 16);
    put_le16(out + 20, 1);  // PCM
    put_le16(out + 22, 2);  // stereo
    put_le32(out + 24, static_cast<uint32_t>(rate));
    put_le32(out + 28, static_cast<uint32_t>(rate) * 4);
    put_le16(out + 32, 4);
    put_le16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    put_le32(out + 40, data);
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::create(const std::string& path) {
    close();
    path_ = path;
    error_.clear();
    used_ = 0;
    header_written_ = false;
    written_.store(0);
    limit_ = data_limit.load();
    streaming_ = false;
    owns_fd_ = path != "-";
    if (!owns_fd_) {
        fd_ = host_console_take_stdout();
        if (fd_ < 0) {
            error_ = "Cannot create WAV file " + path + ": " + std::strerror(errno != 0 ? errno : EBADF);
            return false;
        }
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error_ = "Cannot create WAV file " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    // Only a regular file written from its start can have its header
    // rewritten; anything else (a FIFO, a pipe, a device, a file opened for
    // appending) is written as a stream.
    struct stat st {};
    const int flags = fcntl(fd_, F_GETFL);
    streaming_ = fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND) != 0 ||
                 lseek(fd_, 0, SEEK_CUR) != 0;
    if (!streaming_ && !owns_fd_ && ftruncate(fd_, 0) != 0) streaming_ = true;
    // A stream's header says its length is unknown, so it has no limit.
    if (streaming_) {
        limit_ = UINT64_MAX;
        return true;
    }
    too_large_ = "harlune: " + path + ": file too large\n";
    signal_view.bytes.store(0);
    signal_view.rate.store(rate_.load());
    signal_view.too_large.store(too_large_.c_str());
    signal_view.too_large_length.store(too_large_.size());
    signal_view.fd.store(fd_);
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) host_on_terminating_signal(finalize_on_signal);
    // The header comes at once, so the file is a valid WAV (of no data yet)
    // from its creation on.
    return start(rate_.load());
}

void WavWriter::fail(int err) {
    if (error_.empty()) error_ = "Failed to write WAV file " + path_ + ": " + std::strerror(err);
}

bool WavWriter::write_all(const uint8_t* data, size_t size, bool count_as_data) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return false;
        }
        if (n == 0) {
            fail(ENOSPC);
            return false;
        }
        if (count_as_data) {
            // Only whole frames count, so the header never describes half a frame.
            uint64_t total = written_.load() + static_cast<uint64_t>(n);
            written_.store(total);
            signal_view.bytes.store(total - total % 4);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WavWriter::write_header() {
    uint8_t header[44];
    make_header(header, rate_.load(), data_bytes() - data_bytes() % 4);
    if (pwrite(fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        fail(errno != 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

bool WavWriter::start(int rate) {
    if (fd_ < 0 || failed()) return false;
    rate_.store(rate);
    if (streaming_) {
        if (header_written_) return true;
        // The length is not known: the largest sizes the format has.
        uint8_t header[44];
        make_header(header, rate, kMaxDataBytes);
        put_le32(header + 4, 0xFFFFFFFFu);
        put_le32(header + 40, 0xFFFFFFFFu);
        header_written_ = true;
        block_ = kBufferSize - sizeof header;
        return write_all(header, sizeof header, false);
    }
    signal_view.rate.store(rate);
    if (!write_header()) return false;
    if (!header_written_) {
        if (lseek(fd_, 44, SEEK_SET) < 0) {
            fail(errno);
            return false;
        }
        header_written_ = true;
        block_ = kBufferSize - 44;
    }
    return true;
}

bool WavWriter::flush() {
    if (used_ == 0) return true;
    size_t n = used_;
    used_ = 0;
    block_ = kBufferSize;
    if (!write_all(buffer_, n, true)) {
        // What did reach the file is still described.
        if (!streaming_) write_header();
        return false;
    }
    // The header follows every write, so the file stays valid if the
    // process is killed at any moment.
    return streaming_ || write_header();
}

bool WavWriter::write(const int16_t* lr, size_t frames) {
    if (fd_ < 0 || failed()) return false;
    if (!header_written_ && !start(rate_.load())) return false;
    // Past the format's size limit nothing more can be described by the
    // header: keep the frames that fit, write them out, and stop with an
    // error instead of growing a file whose sizes would be wrong.
    const uint64_t queued = written_.load() + used_;
    const uint64_t room = queued < limit_ ? (limit_ - queued) / 4 : 0;
    const bool over = frames > room;
    if (over) frames = static_cast<size_t>(room);
    size_t samples = frames * 2;
    if constexpr (std::endian::native == std::endian::little) {
        // The host's samples are already stored little-endian: copied as they
        // are, the buffer filled and flushed at the same points.
        const auto* bytes = reinterpret_cast<const uint8_t*>(lr);
        size_t left = samples * 2;
        while (left > 0) {
            if (used_ == block_ && !flush()) return false;
            const size_t n = left < block_ - used_ ? left : block_ - used_;
            std::memcpy(buffer_ + used_, bytes, n);
            used_ += n;
            bytes += n;
            left -= n;
        }
    } else {
        for (size_t i = 0; i < samples; ++i) {
            if (used_ + 2 > block_ && !flush()) return false;
            uint16_t v = static_cast<uint16_t>(lr[i]);
            buffer_[used_++] = static_cast<uint8_t>(v);
            buffer_[used_++] = static_cast<uint8_t>(v >> 8);
        }
    }
    if (over) {
        if (!flush()) return false;
        if (error_.empty()) error_ = "WAV file " + path_ + " reached the 4 GiB limit of the format; recording stopped";
        return false;
    }
    return true;
}

bool WavWriter::finalize() {
    if (fd_ < 0) return false;
    if (failed()) {
        // Still describe what did reach the file; the failure stays reported.
        if (!streaming_) {
            uint8_t header[44];
            make_header(header, rate_.load(), data_bytes() - data_bytes() % 4);
            ssize_t r = pwrite(fd_, header, sizeof header, 0);
            (void)r;
        }
        return false;
    }
    if (!header_written_ && !start(rate_.load())) return false;
    if (used_ == 0 && !streaming_) return write_header();
    return flush();
}

bool WavWriter::close() {
    if (fd_ < 0) return !failed();
    bool ok = finalize();
    if (signal_view.fd.load() == fd_) signal_view.fd.store(-1);
    if (!owns_fd_) {
        // Standard output stays open; what it holds is complete.
        fd_ = -1;
        return ok;
    }
    if (::close(fd_) != 0 && ok) {
        fail(errno);
        ok = false;
    }
    fd_ = -1;
    return ok;
}

}  // namespace harlune
