#include "stream/frame_search.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/types.h"
#include "stream/header.h"
#include "stream/tags.h"

namespace harlune {

namespace {

// How far junk after the first frame of the data is searched for the frame
// that confirms it.
constexpr int64_t kFirstJunkReach = 65536;
// Bytes looked at in one go when searching: a few frames' worth, so that a
// stream need not hold much more than the frame at hand.
constexpr size_t kScan = 4096;

// Frame lengths by the header's second and third bytes' fields: ID and layer
// code (3 bits), bit-rate index, sampling index, padding.
struct LengthTable {
    uint16_t length[8][16][4][2];
};

LengthTable make_length_table() {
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

CandidateHeader read_candidate(const uint8_t* p) {
    CandidateHeader c;
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return c;
    const unsigned idl = (p[1] >> 1) & 7u;  // ID bit and layer code
    const unsigned bitrate = p[2] >> 4;
    const unsigned sampling = (p[2] >> 2) & 3u;
    if ((idl & 3) == 0 || bitrate == 15 || sampling == 3) return c;
    c.valid = true;
    c.key = idl << 2 | sampling;
    c.free_format = bitrate == 0;
    c.length = length_table().length[idl][bitrate][sampling][(p[2] >> 1) & 1];
    return c;
}

size_t FrameSearch::copy_out(int64_t position, uint8_t* dst, size_t n) {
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
    TagBytes tag{range.kind, range.offset, {}};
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

void FrameSearch::prepare() {
    if (!started_) start();
}

void FrameSearch::start() {
    started_ = true;
    if (window_.seekable()) {
        data_end_ = tags_at_end(window_.size());
        end_known_ = true;
    }
    // An ID3v2 tag is passed over when a frame follows it; otherwise its
    // bytes are searched like any others.
    size_t n = 0;
    const uint8_t* head = look(0, 10, n);
    const int64_t tag = head != nullptr ? id3v2_tag_size(head, n) : 0;
    Frame f;
    if (tag > 0 && accept(tag, f)) {
        search_ = tag;
        data_start_ = tag;
        keep_tag({TagKind::id3v2, 0, tag});
    }
}

int64_t FrameSearch::end_now() {
    const int64_t read_end = window_.end();
    if (read_end >= 0 && (!end_known_ || read_end < data_end_) && !end_read_) {
        end_read_ = true;
        // The end has been read: the tags there are not audio.
        data_end_ = tags_at_end(read_end);
        end_known_ = true;
    }
    return end_known_ ? data_end_ : INT64_MAX;
}

const uint8_t* FrameSearch::look(int64_t position, size_t n, size_t& available) {
    const bool was_read = end_read_;
    const uint8_t* p = window_.peek(position, n, available);
    const int64_t end = end_now();
    // Reading the tags at a newly found end may have moved the window.
    if (end_read_ != was_read) p = window_.peek(position, n, available);
    if (p == nullptr || position >= end) {
        available = 0;
        return nullptr;
    }
    if (end - position < static_cast<int64_t>(available)) available = static_cast<size_t>(end - position);
    return p;
}

int64_t FrameSearch::find_candidate(int64_t from, int64_t limit) {
    for (int64_t pos = from; limit < 0 || pos < limit;) {
        size_t n = 0;
        const uint8_t* b = look(pos, kScan, n);
        if (b == nullptr || n < 4) return -1;
        // Positions whose four header bytes lie in the data.
        size_t span = n - 3;
        if (limit >= 0 && limit - pos < static_cast<int64_t>(span)) span = static_cast<size_t>(limit - pos);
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
    return -1;
}

bool FrameSearch::frame_at(int64_t p, Frame& f) {
    size_t n = 0;
    const uint8_t* b = look(p, 4, n);
    if (b == nullptr || n < 4) return false;
    f.header = read_candidate(b);
    if (!f.header.valid) return false;
    if (!f.header.free_format) {
        f.end = p + f.header.length;
        return true;
    }
    // Free format: the frame reaches to the next free-format candidate of its
    // kind; without one its length is not known (-1).
    for (int64_t q = p + 1; (q = find_candidate(q, p + kMaxFreeFormat + 1)) >= 0; ++q) {
        const uint8_t* c = look(q, 4, n);
        const CandidateHeader h = read_candidate(c);
        if (h.free_format && h.key == f.header.key) {
            f.end = q;
            return true;
        }
    }
    f.end = -1;
    return true;
}

bool FrameSearch::confirmed(const Frame& f) {
    if (f.end < 0) return false;
    size_t n = 0;
    const uint8_t* b = look(f.end, 4, n);
    const int64_t end = end_now();
    if (f.end == end) return true;
    if (f.end > end || b == nullptr || n < 4) return false;
    const CandidateHeader next = read_candidate(b);
    return next.valid && next.key == f.header.key;
}

bool FrameSearch::confirmed_inside(int64_t p, int64_t end, bool free_format) {
    for (int64_t q = p + 1; (q = find_candidate(q, end)) >= 0; ++q) {
        Frame g;
        if (!frame_at(q, g)) continue;
        // In frames of one fixed size, bytes that repeat at the same place
        // in every frame make a chain of free-format candidates exactly as
        // well confirmed as the frames themselves; inside a frame whose
        // header fixes its length they are not taken for frames.
        if (g.header.free_format && !free_format) continue;
        if (confirmed(g)) return true;
    }
    return false;
}

bool FrameSearch::accept(int64_t p, Frame& f) {
    if (!frame_at(p, f)) return false;
    // A frame that continues the last one needs nothing more: so pass bit
    // rate changes, and a last frame cut short by the end of the data.
    const bool continues = !first_ && p == last_end_ && f.header.key == last_key_;
    if (f.end < 0) {
        // The last frame of a free-format stream: no frame follows to give its
        // length, which is taken to be the one before's.
        if (!continues || !last_free_) return false;
        f.end = p + length_;
    }
    if (!continues) {
        if (!confirmed(f)) {
            if (!first_ || f.end > end_now()) return false;
            // The first frame may be followed by junk: the next confirmed
            // candidate after it must be of its kind.
            bool match = false;
            for (int64_t q = f.end; (q = find_candidate(q, f.end + kFirstJunkReach)) >= 0; ++q) {
                Frame g;
                if (frame_at(q, g) && confirmed(g)) {
                    match = g.header.key == f.header.key;
                    break;
                }
            }
            if (!match) return false;
        }
    }
    return !confirmed_inside(p, f.end, f.header.free_format);
}

int64_t FrameSearch::next() {
    prepare();
    for (;;) {
        const int64_t p = find_candidate(search_, -1);
        if (p < 0) return -1;
        Frame f;
        if (accept(p, f)) {
            first_ = false;
            last_end_ = f.end;
            last_key_ = f.header.key;
            last_free_ = f.header.free_format;
            length_ = f.end - p;
            search_ = f.end;
            return p;
        }
        search_ = p + 1;  // junk: the search goes on from its second byte
    }
}

void FrameSearch::restart(int64_t position) {
    prepare();
    search_ = position;
    first_ = true;
    last_end_ = -1;
}

}  // namespace harlune
