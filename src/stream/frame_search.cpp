#include "stream/frame_search.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "stream/header.h"
#include "stream/tags.h"

namespace harlune {

namespace {

// How far junk after the data's first frame is searched for the frame that
// shows it to be one.
constexpr int64_t kFirstJunkReach = 65536;
// Bytes looked at in one go when searching: a few frames' worth, so that a
// stream need not hold much more than the frame at hand.
constexpr size_t kScan = 4096;
// Bytes searched without a frame between calls of the hook.
constexpr int64_t kHookBytes = 65536;
// Zero bytes after an ID3v2 tag (padding its size does not count) passed
// over with it, at most.
constexpr int64_t kTagPaddingReach = 65536;
constexpr int kNoDepth = -1;
constexpr int kFullDepth = 3;
// The slack after a frame's end within which the next frame may begin
// after junk.
constexpr int kSlack = 3;

// Frame lengths by the header's second and third bytes' fields: ID and layer
// code (3 bits), bit-rate index, sampling index, padding.
struct LengthTable {
    uint16_t length[8][16][4][2];
};

[[gnu::noinline]] LengthTable make_length_table() {
    LengthTable t{};
    for (int idl = 0; idl < 8; ++idl)
        for (int b = 0; b < 16; ++b)
            for (int s = 0; s < 4; ++s)
                for (int pad = 0; pad < 2; ++pad) {
                    FrameHeader h;
                    h.id = idl >> 2;
                    h.layer = 4 - (idl & 3);
                    h.bitrate_index = b;
                    h.sampling_index = s;
                    h.padding = pad;
                    t.length[idl][b][s][pad] = static_cast<uint16_t>(frame_length(h));
                }
    return t;
}

const LengthTable& length_table() {
    static const LengthTable table = make_length_table();
    return table;
}

}  // namespace

void FrameSearch::Positions::drop_before(int64_t p) {
    while (head_ < at_.size() && at_[head_] < p) ++head_;
    if (head_ == at_.size()) {
        clear();
    } else if (head_ >= 256 && 2 * head_ >= at_.size()) {
        at_.erase(at_.begin(), at_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

int64_t FrameSearch::Positions::first_in(int64_t from, int64_t limit) const {
    const auto it = std::lower_bound(at_.begin() + static_cast<std::ptrdiff_t>(head_), at_.end(), from);
    return it != at_.end() && *it < limit ? *it : -1;
}

void FrameSearch::FoundQueue::push_back(FoundFrame&& f) {
    if (count_ == slots_.size()) {
        // Full: twice the slots, the frames in order from the first.
        std::vector<FoundFrame> more(2 * slots_.size());
        for (size_t i = 0; i < count_; ++i) more[i] = std::move((*this)[i]);
        slots_.swap(more);
        head_ = 0;
    }
    (*this)[count_++] = std::move(f);
}

FoundFrame FrameSearch::FoundQueue::take_front() {
    FoundFrame f = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return f;
}

CandidateHeader read_candidate(const uint8_t* p) {
    CandidateHeader c;
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return c;
    const unsigned idl = (p[1] >> 1) & 7u;  // ID bit and layer code
    const unsigned bitrate = p[2] >> 4;
    const unsigned sampling = (p[2] >> 2) & 3u;
    if ((idl & 3) == 0 || bitrate == 15 || sampling == 3) return c;
    const unsigned pad = (p[2] >> 1) & 1u;
    const LengthTable& t = length_table();
    c.valid = true;
    c.key = idl << 2 | sampling;
    c.fixed = (p[1] & 0x0Fu) << 16 | (p[2] & 0xFCu) << 8 | (p[3] & 0x03u);
    c.free_format = bitrate == 0;
    c.padded = pad != 0;
    c.layer = 4 - static_cast<int>(idl & 3);
    c.slot = c.layer == 1 ? 4 : 1;
    c.length = t.length[idl][bitrate][sampling][pad];
    return c;
}

// ------------------------------------------------------------ the window

size_t FrameSearch::copy_out(int64_t position, uint8_t* dst, size_t n) {
    drop_view();
    size_t got = 0;
    const uint8_t* p = window_.peek(position, n, got);
    if (p == nullptr) return 0;
    got = std::min(got, n);
    std::memcpy(dst, p, got);
    return got;
}

void FrameSearch::keep_tag(const TagRange& range) {
    for (int64_t seen : tag_offsets_)
        if (seen == range.offset) return;
    tag_offsets_.push_back(range.offset);
    TagBytes tag{range.kind, range.offset, {}, range.size};
    const size_t size = static_cast<size_t>(std::min(range.size, kMaxTagBytes));
    tag.bytes.resize(size);
    // In pieces, so that the window need not hold a large tag whole.
    size_t done = 0;
    while (done < size) {
        const size_t got = copy_out(range.offset + static_cast<int64_t>(done), tag.bytes.data() + done,
                                    std::min(size - done, kScan * 16));
        if (got == 0) break;
        done += got;
    }
    tag.bytes.resize(done);
    tags_.push_back(std::move(tag));
}

int64_t FrameSearch::tags_at_end(int64_t end) {
    std::vector<TagRange> found;
    const int64_t start =
        trailing_tags_start(end, [this](int64_t at, uint8_t* dst, size_t n) { return copy_out(at, dst, n); }, &found);
    // In the order of the data.
    for (auto it = found.rbegin(); it != found.rend(); ++it) keep_tag(*it);
    return start;
}

std::vector<TagBytes> FrameSearch::take_tags() {
    std::vector<TagBytes> taken;
    taken.swap(tags_);
    return taken;
}

int64_t FrameSearch::end_now() {
    const int64_t read_end = window_.end();
    if (read_end >= 0 && (!end_known_ || read_end < data_end_) && !end_read_) {
        end_read_ = true;
        // The end has been read: the tags there are not audio.
        data_end_ = tags_at_end(read_end);
        end_known_ = true;
        end_changed_ = true;
    }
    return end_known_ ? data_end_ : INT64_MAX;
}

const uint8_t* FrameSearch::bytes(int64_t position, size_t n, size_t& available) {
    if (view_ != nullptr && position >= view_lo_ &&
        (position + static_cast<int64_t>(n) <= view_hi_ || (view_at_end_ && position < view_hi_))) {
        available = static_cast<size_t>(view_hi_ - position);
        return view_ + (position - view_lo_);
    }
    return refresh_view(position, n, available);
}

const uint8_t* FrameSearch::refresh_view(int64_t position, size_t n, size_t& available) {
    drop_view();
    available = 0;
    size_t got = 0;
    const uint8_t* p = window_.peek(position, n, got);
    const bool was_read = end_read_;
    const int64_t end = end_now();
    // Reading the tags at a newly found end moves the window.
    if (end_read_ != was_read) p = window_.peek(position, n, got);
    if (p == nullptr || position >= end) return nullptr;
    view_ = p;
    view_lo_ = position;
    view_hi_ = position + static_cast<int64_t>(got);
    // Fewer bytes than asked for come only at the end of what can be read.
    view_at_end_ = got < n || view_hi_ >= end;
    if (view_hi_ > end) view_hi_ = end;
    available = static_cast<size_t>(view_hi_ - position);
    return p;
}

CandidateHeader FrameSearch::header_at(int64_t position) {
    size_t n = 0;
    const uint8_t* b = bytes(position, 4, n);
    if (b == nullptr || n < 4) return {};
    return read_candidate(b);
}

int64_t FrameSearch::find_candidate(int64_t from, int64_t limit) {
    for (int64_t pos = from; pos < limit;) {
        size_t n = 0;
        const uint8_t* b = bytes(pos, kScan, n);
        if (b == nullptr || n < 4) return -1;
        // Positions whose four header bytes lie in the data.
        size_t span = std::min(n - 3, kScan);
        if (limit - pos < static_cast<int64_t>(span)) span = static_cast<size_t>(limit - pos);
        const uint8_t* q = b;
        const uint8_t* const stop = b + span;
        while (q < stop) {
            q = static_cast<const uint8_t*>(std::memchr(q, 0xFF, static_cast<size_t>(stop - q)));
            if (q == nullptr) break;
            if ((q[1] & 0xF0) == 0xF0 && read_candidate(q).valid) return pos + (q - b);
            ++q;
        }
        pos += static_cast<int64_t>(span);
    }
    return limit;
}

FrameSpan FrameSearch::span() {
    FrameSpan s;
    s.position = found_.position;
    s.length = found_.length;
    if (s.position < 0) return s;
    drop_view();
    const auto reach = static_cast<size_t>(kFrameReach);
    size_t got = 0;
    const uint8_t* b = window_.peek(s.position, reach, got);
    const bool was_read = end_read_;
    int64_t end = end_now();
    // Reading the tags at a newly found end moves the window.
    if (end_read_ != was_read) b = window_.peek(s.position, reach, got);
    if (b == nullptr) got = 0;
    // Fewer bytes than asked for come only at the end of what can be read.
    if (got < reach) end = std::min(end, s.position + static_cast<int64_t>(got));
    if (end >= s.position + kFrameReach) {
        s.bytes = b;
        s.data_bits = 8 * kFrameReach;
        return s;
    }
    // The data end within reach: the last word (counted from the input's
    // first byte) is read whole, zeros past the end, then one-bits.
    span_copy_.resize(reach);
    const int64_t data = std::max<int64_t>(0, end - s.position);
    const int64_t word_end = ((end + 3) & ~int64_t{3}) - s.position;
    const auto zeros = static_cast<size_t>(std::clamp<int64_t>(word_end, data, kFrameReach));
    if (data > 0) std::memcpy(span_copy_.data(), b, static_cast<size_t>(data));
    std::memset(span_copy_.data() + data, 0, zeros - static_cast<size_t>(data));
    std::memset(span_copy_.data() + zeros, 0xFF, reach - zeros);
    s.bytes = span_copy_.data();
    s.data_bits = std::max<int64_t>(0, 8 * word_end);
    return s;
}

// ------------------------------------------------------ start and restart

void FrameSearch::prepare() {
    if (!started_) start();
}

void FrameSearch::start() {
    started_ = true;
    if (window_.seekable()) {
        data_end_ = tags_at_end(window_.size());
        end_known_ = true;
    }
    // An ID3v2 tag is passed over, with the zero bytes that pad it, when a
    // frame follows it; otherwise its bytes are searched like any others.
    uint8_t head[10];
    const int64_t tag = id3v2_tag_size(head, copy_out(0, head, sizeof head));
    if (tag <= 0) return;
    int64_t at = tag;
    for (size_t n = 0; at < tag + kTagPaddingReach;) {
        const uint8_t* b = bytes(at, kScan, n);
        if (b == nullptr) return;
        const uint8_t* const stop = b + std::min(n, static_cast<size_t>(tag + kTagPaddingReach - at));
        const uint8_t* q = b;
        while (q < stop && *q == 0) ++q;
        at += q - b;
        if (q < stop) break;
    }
    const CandidateHeader c = header_at(at);
    search_ = at;
    reset_marks();
    if (!c.valid || !judge(at, c).frame) {
        search_ = 0;
        reset_marks();
        return;
    }
    junk_from_ = tag;
    data_start_ = tag;
    keep_tag({TagKind::id3v2, 0, tag});
}

void FrameSearch::restart(int64_t position) {
    prepare();
    drop_view();
    queue_.clear();
    rejected_.clear();
    done_ = false;
    interrupted_ = false;
    any_kind_ = false;
    if (position <= data_start_) {
        search_ = data_start_;
        first_ = true;
        continuing_ = false;
        has_last_ = false;
    } else {
        // A frame begins here: whatever candidate begins here continues the
        // stream, as the one that ended here would. The last frame found
        // stays the one before, for its length: a free-format frame that no
        // other follows takes it, and one frame's room is a damaged frame.
        search_ = position;
        first_ = false;
        continuing_ = true;
        any_kind_ = true;
        last_end_ = position;
    }
    junk_from_ = search_;
    reset_marks();
}

// ------------------------------------------------------------- the marks

void FrameSearch::reset_marks() {
    marked_ = false;
    last_mark_ = -1;
    confirmed_to_ = search_;
    for (Positions& m : confirmed_) m.clear();
    for (Positions& m : confirmed_free_) m.clear();
    after_junk_.to = search_;
    after_junk_.at.clear();
    free_to_ = search_;
    for (auto& f : free_) f.clear();
}

void FrameSearch::drop_marks_before(int64_t position) {
    // Nothing before the search position is asked about again.
    confirmed_to_ = std::max(confirmed_to_, position);
    after_junk_.to = std::max(after_junk_.to, position);
    free_to_ = std::max(free_to_, position);
    if (!marked_) return;
    if (last_mark_ < position) {
        for (Positions& m : confirmed_) m.clear();
        for (Positions& m : confirmed_free_) m.clear();
        after_junk_.at.clear();
        for (Positions& f : free_) f.clear();
        marked_ = false;
        return;
    }
    for (Positions& m : confirmed_) m.drop_before(position);
    for (Positions& m : confirmed_free_) m.drop_before(position);
    confirmed_to_ = std::max(confirmed_to_, position);
    after_junk_.at.drop_before(position);
    after_junk_.to = std::max(after_junk_.to, position);
    for (Positions& f : free_) f.drop_before(position);
    free_to_ = std::max(free_to_, position);
}

template <class Each>
void FrameSearch::each_candidate(int64_t& to, int64_t limit, Each&& each) {
    while (to < limit) {
        const int64_t q = find_candidate(to, limit);
        if (q < 0 || q >= limit) {
            to = limit;
            return;
        }
        each(q);
        to = q + 1;
    }
}

void FrameSearch::extend_free(int64_t limit) {
    each_candidate(free_to_, limit, [this](int64_t q) {
        const CandidateHeader c = header_at(q);
        if (c.free_format) mark(free_[c.key], q);
    });
}

void FrameSearch::extend_confirmed(int64_t limit) {
    each_candidate(confirmed_to_, limit, [this](int64_t q) {
        const CandidateHeader c = header_at(q);
        const int d = depth(q, c, 0);
        for (int k = 0; k < d; ++k) mark((c.free_format ? confirmed_free_ : confirmed_)[k], q);
    });
}

void FrameSearch::extend_after_junk(int64_t limit) {
    each_candidate(after_junk_.to, limit, [this](int64_t q) {
        if (after_junk(q)) mark(after_junk_.at, q);
    });
}

int64_t FrameSearch::first_confirmed(int k, int64_t from, int64_t limit, bool free_format) {
    if (k > kFullDepth) return -1;
    extend_confirmed(limit);
    const int64_t fixed = confirmed_[k - 1].first_in(from, limit);
    if (!free_format) return fixed;
    const int64_t free = confirmed_free_[k - 1].first_in(from, limit);
    return fixed < 0 ? free : free < 0 ? fixed : std::min(fixed, free);
}

int64_t FrameSearch::first_after_junk(int64_t from, int64_t limit) {
    // Candidates are looked at in order until the first one taken.
    for (int64_t upto = from; upto < limit;) {
        upto = std::min(limit, std::max(upto, after_junk_.to) + static_cast<int64_t>(kScan));
        extend_after_junk(upto);
        const int64_t q = after_junk_.at.first_in(from, upto);
        if (q >= 0) return q;
        if (end_known_ && upto >= data_end_) break;
    }
    return -1;
}

// --------------------------------------------------------- the frame rule

int64_t FrameSearch::next_free(int64_t p, const CandidateHeader& c) {
    const int64_t limit = p + kMaxFreeFormat + 1;
    extend_free(limit);
    return free_[c.key].first_in(p + 1, limit);
}

int64_t FrameSearch::frame_end(int64_t p, const CandidateHeader& c) {
    return c.free_format ? next_free(p, c) : p + c.length;
}

int FrameSearch::depth(int64_t p, CandidateHeader c, int s, int64_t length, int most) {
    int d = 0;
    int64_t first_link = length;
    for (;;) {
        int64_t end = 0;
        if (d == 0 && length > 0) {
            end = p + length;
        } else if (!c.free_format) {
            end = p + c.length;
        } else {
            const int64_t q = next_free(p, c);
            if (q < 0) {
                // No frame of its kind follows: the last frame of the data
                // when, as long as the first, it ends at the data end.
                if (d == 0) return kNoDepth;
                end_now();
                const int64_t rest = end_known_ ? data_end_ - p : -1;
                return rest >= first_link - c.slot && rest <= first_link + c.slot + s ? kFullDepth : d;
            }
            if (d == 0) first_link = q - p;
            else if (q - p < first_link - c.slot || q - p > first_link + c.slot) return d;
            end = q;
        }
        size_t n = 0;
        const uint8_t* b = bytes(end, static_cast<size_t>(s) + 4, n);
        const int64_t data_end = end_now();
        if (end > data_end) return d == 0 ? kNoDepth : d;
        if (end >= data_end - s) return kFullDepth;
        if (b == nullptr) return d;
        // The next compatible candidate that begins within the slack.
        CandidateHeader next;
        int64_t at = -1;
        for (int i = 0; i <= s && static_cast<size_t>(i) + 4 <= n; ++i) {
            const CandidateHeader h = read_candidate(b + i);
            if (h.valid && h.key == c.key) {
                next = h;
                at = end + i;
                break;
            }
        }
        if (at < 0) return d;
        if (++d == most) return d;
        p = at;
        c = next;
    }
}

bool FrameSearch::stray_copy(int64_t p, const CandidateHeader& c, int64_t end) {
    if (!c.free_format) {
        // A candidate with c's fixed fields is as long as c or a slot longer
        // or shorter: only these two can end where c ends.
        const int64_t plain = c.padded ? c.length - c.slot : c.length;
        for (const int64_t q : {end - plain, end - plain - c.slot}) {
            if (q <= p || q >= end) continue;
            const CandidateHeader h = header_at(q);
            if (h.valid && h.fixed == c.fixed && q + h.length == end) return true;
        }
        return false;
    }
    // In free format the frame ends at the first candidate of its kind: none
    // of them begins inside it.
    return false;
}

bool FrameSearch::after_junk(int64_t p) {
    const CandidateHeader c = header_at(p);
    const int64_t end = frame_end(p, c);
    if (end < 0) return false;
    const int d = depth(p, c, kSlack);
    return d >= 1 && first_confirmed(d + 1, p + 1, end, c.free_format) < 0;
}

FrameSearch::Verdict FrameSearch::judge(int64_t p, const CandidateHeader& c) {
    Verdict v;
    int64_t end = frame_end(p, c);
    if (continuing_ && p == last_end_ && (any_kind_ || c.key == last_key_)) {
        int64_t length = 0;
        if (end < 0) {
            // The last frame of a free-format stream: no frame follows to give
            // its length, which is taken to be the one before's.
            if (!last_free_ || last_length_ <= 0) {
                v.reason = Rejection::no_length;
                return v;
            }
            length = last_length_;
            end = p + length;
        }
        v.end = end;
        // Whether one frame confirms it is all that counts here.
        const int d = depth(p, c, 0, length, 1);
        if (d == kNoDepth) {
            v.frame = true;  // cut short by the data end
        } else if (d >= 1) {
            v.frame = !stray_copy(p, c, end);
            v.reason = Rejection::header_copy;
        } else {
            v.frame = first_confirmed(1, p + 1, end, c.free_format) < 0;
            v.reason = Rejection::overlapped;
        }
        return v;
    }
    if (end < 0) {
        v.reason = Rejection::no_length;
        return v;
    }
    v.end = end;
    const int d = depth(p, c, kSlack);
    if (d == kNoDepth) {
        v.reason = Rejection::past_end;
        return v;
    }
    v.reason = Rejection::unconfirmed;
    if (d >= (first_ ? 2 : 1)) {
        v.frame = first_confirmed(d + 1, p + 1, end, c.free_format) < 0;
        v.reason = Rejection::deeper_inside;
        if (v.frame || !first_) return v;
    } else if (!first_) {
        return v;
    }
    // The first frame may be followed by junk: then the frame after the junk
    // has its fixed fields.
    if (d < 2 && first_confirmed(1, p + 1, end, c.free_format) < 0) {
        const int64_t q = first_after_junk(end, end + kFirstJunkReach);
        v.frame = q >= 0 && header_at(q).fixed == c.fixed;
    }
    return v;
}

void FrameSearch::reject(int64_t p, Rejection reason) {
    if (keep_rejections_) rejected_.push_back({p, reason});
}

bool FrameSearch::produce() {
    interrupted_ = false;
    if (done_) return false;
    int64_t hook_mark = search_;
    for (;;) {
        if (end_changed_) {
            end_changed_ = false;
            reset_marks();
        }
        drop_marks_before(search_);
        if (search_ >= hook_mark + kHookBytes) {
            hook_mark = search_;
            if (hook_ && hook_()) {
                interrupted_ = true;
                return false;
            }
        }
        const int64_t limit = hook_mark + kHookBytes;
        const int64_t p = find_candidate(search_, limit);
        if (p < 0) {
            // The data end: the junk after the last frame.
            done_ = true;
            end_now();
            end_ = FoundFrame{};
            end_.junk_start = junk_from_;
            end_.junk_bytes = std::max<int64_t>(0, (end_known_ ? data_end_ : search_) - junk_from_);
            end_.rejected = std::move(rejected_);
            rejected_.clear();
            return false;
        }
        if (p >= limit) {
            search_ = limit;
            continue;
        }
        const CandidateHeader c = header_at(p);
        const Verdict v = judge(p, c);
        if (end_changed_) continue;  // judged again, with the data end known
        if (!v.frame) {
            reject(p, v.reason);
            search_ = p + 1;  // junk: the search goes on from its second byte
            continue;
        }
        FoundFrame f;
        f.position = p;
        f.length = v.end - p;
        size_t n = 0;
        const uint8_t* b = bytes(p, 4, n);
        std::memcpy(f.header, b, 4);
        const int64_t gap = p - last_end_;
        if (has_last_ && continuing_ && gap > 0 && last_layer_ != 3 && gap >= last_length_ - last_slot_ &&
            gap <= last_length_ + last_slot_) {
            // Exactly one frame's room between two frames: a frame is there
            // that is no longer one. It keeps its place, as silence.
            FoundFrame damaged;
            damaged.position = last_end_;
            damaged.length = gap;
            std::memcpy(damaged.header, last_header_, 4);
            damaged.damaged = true;
            damaged.junk_start = last_end_;
            damaged.rejected = std::move(rejected_);
            queue_.push_back(std::move(damaged));
            f.junk_start = p;
        } else {
            f.junk_start = junk_from_;
            f.junk_bytes = p - junk_from_;
            f.rejected = std::move(rejected_);
        }
        rejected_.clear();
        queue_.push_back(std::move(f));
        first_ = false;
        continuing_ = true;
        any_kind_ = false;
        has_last_ = true;
        last_end_ = v.end;
        last_key_ = c.key;
        last_free_ = c.free_format;
        last_length_ = v.end - p;
        std::memcpy(last_header_, b, 4);
        last_slot_ = c.slot;
        last_layer_ = c.layer;
        search_ = v.end;
        junk_from_ = v.end;
        return true;
    }
}

int64_t FrameSearch::next() {
    prepare();
    drop_view();
    if (queue_.empty() && !produce()) {
        if (interrupted_) return kInterrupted;
        found_ = end_;
        return -1;
    }
    found_ = queue_.take_front();
    // Frames found ahead of a data end found since lie in the tags there.
    if (end_known_ && found_.position >= data_end_) {
        queue_.clear();
        done_ = true;
        found_ = FoundFrame{};
        found_.junk_start = data_end_;
        return -1;
    }
    return found_.position;
}

const FoundFrame* FrameSearch::ahead(int k) {
    prepare();
    drop_view();
    while (queue_.size() < static_cast<size_t>(k) && produce()) {
    }
    if (queue_.size() < static_cast<size_t>(k)) return nullptr;
    const FoundFrame& f = queue_[static_cast<size_t>(k) - 1];
    return end_known_ && f.position >= data_end_ ? nullptr : &f;
}

}  // namespace harlune
