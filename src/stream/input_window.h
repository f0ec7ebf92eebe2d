// A window over the input: the bytes most recently read from a source, kept
// in memory so that the frame search can look ahead of the frame being
// decoded, each frame can be read where it lies, and a stream (which cannot
// seek) can still go back over what it has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/byte_source.h"

namespace harlune {

class InputWindow {
public:
    // Bytes kept behind the newest byte read from a stream: a jump back
    // within them needs no seek.
    static constexpr int64_t kStreamKeep = int64_t{16} << 20;

    explicit InputWindow(ByteSource& source);

    bool seekable() const { return seekable_; }
    int64_t size() const { return source_.size(); }

    // The bytes from `position` on, at least `n` of them unless the data end
    // first; nullptr when the position lies before the window of a stream or
    // past the end. Bytes not yet in the window are fetched from the source
    // (a seekable one seeks for a position behind the window or far ahead).
    // Valid until the next call on the window.
    const uint8_t* peek(int64_t position, size_t n, size_t& available);
    // Where the data end, once a read has met the end; -1 before.
    int64_t end() const { return at_end_ ? hi_ : -1; }
    // Whether a jump may go to `position`: any of a seekable source; of a
    // stream, one within the last kStreamKeep bytes read, or ahead.
    bool reachable(int64_t position) const {
        return seekable_ || (position >= lo_ && position >= hi_ - kStreamKeep);
    }

private:
    // Fetches until the window reaches `upto` or the data end.
    void fetch(int64_t upto);
    // Empties the window, whose next byte from the source is at `position`.
    void restart_at(int64_t position);
    // Makes room for `more` bytes at the window's top.
    void make_room(size_t more);

    ByteSource& source_;
    bool seekable_;             // the source's, asked once
    std::unique_ptr<uint8_t[]> buf_;  // the bytes from lo_ to hi_
    size_t size_ = 0;                 // its room
    int64_t lo_ = 0;
    int64_t hi_ = 0;
    bool at_end_ = false;       // the source gave all it has up to hi_
    int64_t keep_;              // bytes kept behind the window's top
};

}  // namespace harlune
