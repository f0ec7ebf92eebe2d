#include "stream/input_window.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace harlune {

namespace {

// Bytes asked of a source at a time: a stream's reads wait until that many
// have come (or the end), so it is asked for no more than the bit reader's
// block.
constexpr size_t kFileChunk = 65536;
constexpr size_t kStreamChunk = 16384;
// Bytes of a seekable source kept behind: enough for the frame search's look
// ahead and a bit reader block; farther back, a seek is cheap.
constexpr int64_t kFileKeep = 65536;
// Room of a seekable source's window beyond the kept bytes: the kept bytes
// are moved down once per this many bytes read.
constexpr size_t kFileRoom = size_t{1} << 20;
// The window's oldest byte stays at a multiple of this, the bit reader's
// block, so that a block the reader seeks to is whole in the window.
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
    // blocks. The reading position may be among them: the frame search can
    // run far ahead of the reader through junk, and what it passed over is
    // not read again (a file seeks back for it; a stream keeps its window).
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

size_t InputWindow::read(uint8_t* dst, size_t n) {
    if (seekable_ && (pos_ < lo_ || pos_ > hi_)) {
        // A look elsewhere moved the window away: back to the reading position.
        if (!source_.seek(pos_)) return 0;
        restart_at(pos_);
    }
    fetch(pos_ + static_cast<int64_t>(n));
    if (pos_ < lo_ || pos_ >= hi_) return 0;
    const size_t take = std::min(n, static_cast<size_t>(hi_ - pos_));
    std::memcpy(dst, buf_.get() + (pos_ - lo_), take);
    pos_ += static_cast<int64_t>(take);
    return take;
}

bool InputWindow::seek(int64_t position) {
    if (position < 0) return false;
    if (position >= lo_ && position <= hi_) {
        pos_ = position;
        return true;
    }
    if (!seekable_) {
        if (position < lo_) return false;
        pos_ = position;  // ahead: the bytes between are read when needed
        return true;
    }
    if (!source_.seek(position)) return false;
    restart_at(position);
    pos_ = position;
    return true;
}

const uint8_t* InputWindow::peek(int64_t position, size_t n, size_t& available) {
    available = 0;
    if (position < 0) return nullptr;
    if (position < lo_ || (seekable_ && position > hi_ + kFar)) {
        // A seekable source looks back, or far ahead, by seeking; the reading
        // position stays where it is.
        if (!seekable_ || !source_.seek(position)) return nullptr;
        restart_at(position);
    }
    fetch(position + static_cast<int64_t>(n));
    if (position < lo_ || position >= hi_) return nullptr;
    available = static_cast<size_t>(hi_ - position);
    return buf_.get() + (position - lo_);
}

}  // namespace harlune
