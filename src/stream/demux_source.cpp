/*
 * Hands out the bytes of one stream while a derived class takes the container apart. A read drains
 * the output buffer and, once it is empty, calls the derived produce(), which gets container bytes
 * through fill() or read_inner() and returns stream bytes through emit(). Events wait in a queue,
 * placed by the count of bytes emitted so far, until the reader asks for those up to its position.
 */
#include "stream/demux_source.h"

#include <algorithm>
#include <cstring>

namespace harlune {

// The description is asked of the member, as the parameter has been moved from by then; this
// relies on inner_ being declared before inner_about_.
DemuxSource::DemuxSource(std::unique_ptr<ByteSource> inner, size_t input_size)
    : in_(input_size), inner_(std::move(inner)), inner_about_(inner_->description()) {}

// `n` must not exceed the size of in_. Unread bytes may move to the front, so pointers into in_
// taken before the call no longer hold.
size_t DemuxSource::fill(size_t n) {
    if (in_len_ - in_pos_ >= n || in_end_) return in_len_ - in_pos_;
    std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
    while (in_len_ < n && !in_end_) {
        const size_t want = in_.size() - in_len_;
        const size_t got = read_inner(in_.data() + in_len_, want);
        in_len_ += got;
        // The whole free room is asked for, so a short read means the end.
        if (got < want) in_end_ = true;
    }
    return in_len_;
}

size_t DemuxSource::read(uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
            if (ended_) break;
            // The last bytes taken out may come with the end.
            if (!produce()) ended_ = true;
            // A produce() that emitted nothing just leads to another round.
            continue;
        }
        const size_t take = std::min(n - got, out_.size() - out_pos_);
        std::memcpy(dst + got, out_.data() + out_pos_, take);
        out_pos_ += take;
        got += take;
    }
    given_ += static_cast<int64_t>(got);
    return got;
}

bool DemuxSource::seek(int64_t position) { return seek_by_reading(*this, given_, position); }

void DemuxSource::emit(const uint8_t* p, size_t n) {
    if (n == 0) return;
    out_.insert(out_.end(), p, p + n);
    produced_ += static_cast<int64_t>(n);
    gap_open_ = false;
}

void DemuxSource::note_gap(const char* singular, const char* plural, int64_t count, const std::string& suffix) {
    // Counts of 1 and then 2 at one place give a single event whose text begins with "3" and the
    // plural. The singular's pointer is kept for this comparison, so its text must outlive the
    // call.
    const bool same = gap_open_ && !events_.empty() && events_.back().position == produced_ &&
                      std::strcmp(last_gap_.singular, singular) == 0 && last_gap_.suffix == suffix;
    if (same) {
        last_gap_.count += count;
    } else {
        last_gap_ = Gap{singular, plural, suffix, count};
        SourceEvent e;
        e.kind = SourceEvent::Kind::gap;
        e.position = produced_;
        events_.push_back(std::move(e));
        gap_open_ = true;
    }
    events_.back().text =
        std::to_string(last_gap_.count) + " " + (last_gap_.count == 1 ? singular : plural) + last_gap_.suffix;
}

size_t DemuxSource::read_inner(uint8_t* dst, size_t n) {
    const size_t got = inner_->read(dst, n);
    inner_read_ += static_cast<int64_t>(got);
    return got;
}

void DemuxSource::pass_inner_events(int64_t consumed) {
    if (inner_about_ == nullptr) return;
    SourceEvent e;
    while (inner_about_->next_event(consumed, e)) {
        // What the inner source marks lies, in this source's bytes, where the
        // stream has got to when the container's bytes up to it are taken apart.
        e.position = produced_;
        events_.push_back(std::move(e));
        // A later gap must not overwrite this event's text with its own.
        gap_open_ = false;
    }
}

std::vector<SourceLine> DemuxSource::lines_before() {
    std::vector<SourceLine> lines;
    SourceLine own;
    if (stream_line(own)) lines.push_back(std::move(own));
    if (inner_about_ != nullptr)
        for (SourceLine& l : inner_about_->lines_before()) lines.push_back(std::move(l));
    return lines;
}

std::vector<SourceLine> DemuxSource::lines_after() {
    return inner_about_ != nullptr ? inner_about_->lines_after() : std::vector<SourceLine>{};
}

bool DemuxSource::next_event(int64_t position, SourceEvent& event) {
    if (events_.empty() || events_.front().position > position) return false;
    event = std::move(events_.front());
    events_.pop_front();
    // With its event handed out, a gap can no longer grow; the next one starts a new event.
    if (events_.empty()) gap_open_ = false;
    return true;
}

bool DemuxSource::next_notice(SourceLine& line) {
    return inner_about_ != nullptr && inner_about_->next_notice(line);
}

std::string DemuxSource::failure() { return inner_about_ != nullptr ? inner_about_->failure() : std::string(); }

}  // namespace harlune
