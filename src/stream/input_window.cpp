#include "stream/input_window.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace harlune {

namespace {

// Bytes asked of a source at a time: a stream's reads wait until that many
// have come (or the end), so it is asked for a few frames' worth.
constexpr size_t kFileChunk = 65536;
constexpr size_t kStreamChunk = 16384;
// Bytes of a seekable source kept behind: enough for the frame search's look
// ahead and the frame being decoded; farther back, a seek is cheap.
constexpr int64_t kFileKeep = 65536;
// Room of a seekable source's window beyond the kept bytes: the kept bytes
// are moved down once per this many bytes read.
constexpr size_t kFileRoom = size_t{1} << 20;
// The window's oldest byte stays at a multiple of this: what lies behind the
// kept bytes is dropped in whole pieces of it.
constexpr int64_t kAlign = 16384;
// Farther ahead than this, a seekable source seeks instead of reading the
// bytes between.
constexpr int64_t kFar = 1 << 20;

}  // namespace

InputWindow::InputWindow(ByteSource& source)
    : source_(source), seekable_(source.seekable()), keep_(seekable_ ? kFileKeep : kStreamKeep) {}

void InputWindow::make_room(size_t more) {
    const size_t filled = static_cast<size_t>(hi_ - lo_);
    if (filled + more <= size_) return;
    // Full: drop what lies farther back than the kept bytes, in whole
    // pieces. The frame being decoded may be among them when the frame
    // search has run far ahead through junk: a file seeks back for it; a
    // stream keeps its window.
    int64_t keep_from = hi_ - keep_;
    keep_from -= keep_from % kAlign;
    if (keep_from > lo_) {
        const size_t drop = static_cast<size_t>(keep_from - lo_);
        std::memmove(buf_.get(), buf_.get() + drop, filled - drop);
        lo_ = keep_from;
    }
    // Grown by doubling up to the kept bytes and the room beyond them (as
    // many again for a stream), so that moving the kept bytes down is rare.
    // The new room is not cleared: only bytes the source has given are read.
    const size_t need = static_cast<size_t>(hi_ - lo_) + more;
    if (need > size_) {
        const size_t room = seekable_ ? kFileRoom : static_cast<size_t>(keep_);
        const size_t limit = static_cast<size_t>(keep_) + room + kFileChunk;
        const size_t grown = std::max(need, std::min(std::max(size_ * 2, 2 * kFileChunk), limit));
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (hi_ > lo_) std::memcpy(bigger.get(), buf_.get(), static_cast<size_t>(hi_ - lo_));
        buf_ = std::move(bigger);
        size_ = grown;
    }
}

void InputWindow::fetch(int64_t upto) {
    const size_t chunk = seekable_ ? kFileChunk : kStreamChunk;
    while (hi_ < upto && !at_end_) {
        make_room(chunk);
        const size_t got = source_.read(buf_.get() + (hi_ - lo_), chunk);
        hi_ += static_cast<int64_t>(got);
        if (got < chunk) at_end_ = true;
    }
}

void InputWindow::restart_at(int64_t position) {
    lo_ = hi_ = position;
    at_end_ = false;
}

const uint8_t* InputWindow::peek(int64_t position, size_t n, size_t& available) {
    available = 0;
    if (position < 0) return nullptr;
    if (position < lo_ || (seekable_ && position > hi_ + kFar)) {
        // A seekable source looks back, or far ahead, by seeking.
        if (!seekable_ || !source_.seek(position)) return nullptr;
        restart_at(position);
    }
    fetch(position + static_cast<int64_t>(n));
    if (position < lo_ || position >= hi_) return nullptr;
    available = static_cast<size_t>(hi_ - position);
    return buf_.get() + (position - lo_);
}

}  // namespace harlune
