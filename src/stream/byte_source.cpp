#include "stream/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace harlune {

FileSource::FileSource(int fd, bool may_seek) : fd_(fd) {
    struct stat st;
    if (may_seek && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<int64_t>(st.st_size);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read(uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, dst + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ReadError(std::strerror(errno));
        if (r == 0) break;  // the end
        got += static_cast<size_t>(r);
    }
    position_ += static_cast<int64_t>(got);
    return got;
}

bool FileSource::seek(int64_t position) {
    if (position < 0) return false;
    if (seekable()) {
        if (lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return false;
        position_ = position;
        return true;
    }
    // A stream goes forward by reading what lies between.
    if (position < position_) return false;
    uint8_t scratch[4096];
    while (position_ < position) {
        const int64_t left = position - position_;
        const size_t want = left < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(left) : sizeof scratch;
        if (read(scratch, want) < want) break;  // the end comes first: the position is past it
    }
    return true;
}

MemorySource::MemorySource(std::vector<uint8_t> bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}

MemorySource::MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

size_t MemorySource::read(uint8_t* dst, size_t n) {
    const size_t left = position_ < size_ ? size_ - position_ : 0;
    const size_t take = n < left ? n : left;
    if (take > 0) std::memcpy(dst, data_ + position_, take);
    position_ += take;
    return take;
}

bool MemorySource::seek(int64_t position) {
    if (position < 0) return false;
    position_ = static_cast<size_t>(position);
    return true;
}

bool seek_by_reading(ByteSource& source, int64_t at, int64_t position) {
    if (position < at) return false;
    uint8_t scratch[4096];
    while (at < position) {
        const int64_t left = position - at;
        const size_t want = left < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(left) : sizeof scratch;
        const size_t got = source.read(scratch, want);
        at += static_cast<int64_t>(got);
        if (got < want) break;  // the end comes first: the position is past it
    }
    return true;
}

std::unique_ptr<ByteSource> open_file_source(const std::string& name) {
    auto fail = [&name](int error) {
        return FatalError("File could not open...", name + ": " + std::strerror(error));
    };
    if (name == "-") {
        // Standard input, read as a stream; its descriptor is duplicated so
        // that the source can own (and close) its own.
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw fail(errno);
        return std::make_unique<FileSource>(fd, false);
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    // A directory opens for reading on some systems but holds no data: it is
    // treated like any file that cannot be opened.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw fail(error);
    }
    return std::make_unique<FileSource>(fd);
}

}  // namespace harlune
