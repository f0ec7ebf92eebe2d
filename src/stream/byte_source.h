// Where the decoder's bytes come from: a file (64-bit positions, seekable),
// memory, or a stream that can only be read forward (pipe, FIFO, socket,
// standard input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/source_description.h"

namespace harlune {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes into dst. Fewer only at the end of the data; a read error
    // throws ReadError with the system's reason.
    virtual size_t read(uint8_t* dst, size_t n) = 0;
    // Makes the byte at `position` the next one read. False when the source
    // cannot go there (a stream cannot go back); it is then left where it was.
    virtual bool seek(int64_t position) = 0;
    virtual bool seekable() const = 0;
    // Bytes in all, when known (files, memory); -1 for a stream.
    virtual int64_t size() const = 0;
    // What the source tells about its bytes (the stream taken from a
    // container, a station, gaps, titles); null for plain bytes.
    virtual SourceDescription* description() { return nullptr; }
    // Called now and then while a read waits for data that may be long in
    // coming (the network, a reconnection); when it returns true the source
    // stops waiting and its data end there. An empty function: none.
    virtual void set_wait_hook(std::function<bool()> /*hook*/) {}
};

// A regular file or a stream, read through its descriptor (owned: closed
// with the source). Without `may_seek` even a regular file is read as a
// stream (standard input: what came before it is not its data).
class FileSource : public ByteSource {
public:
    explicit FileSource(int fd, bool may_seek = true);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    size_t read(uint8_t* dst, size_t n) override;
    bool seek(int64_t position) override;
    bool seekable() const override { return size_ >= 0; }
    int64_t size() const override { return size_; }

private:
    int fd_;
    int64_t size_ = -1;    // -1: not a regular file, read forward only
    int64_t position_ = 0; // of a stream: bytes taken so far
};

// Bytes held in memory (a copy, or a view of bytes the caller keeps alive).
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes);
    MemorySource(const uint8_t* data, size_t size);  // a view

    size_t read(uint8_t* dst, size_t n) override;
    bool seek(int64_t position) override;
    bool seekable() const override { return true; }
    int64_t size() const override { return static_cast<int64_t>(size_); }

private:
    std::vector<uint8_t> owned_;
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// The seek of a source read forward only whose next byte is at `at`: a
// position ahead is reached by reading the bytes between (one past the end,
// at the end); one behind cannot be gone back to (false).
bool seek_by_reading(ByteSource& source, int64_t at, int64_t position);

// Opens a file by name: a regular file is seekable, anything else that can be
// read (a FIFO, a character device) is a stream; "-" is standard input, read
// as a stream. A name that cannot be opened, and a directory, throw
// FatalError("File could not open...") with "NAME: REASON" as its detail.
std::unique_ptr<ByteSource> open_file_source(const std::string& name);

}  // namespace harlune
