// Which sync words begin frames.
//
// A header is a candidate when its layer, bit rate and sampling rate are not
// the reserved values; candidates of the same ID, layer and sampling rate are
// compatible. A candidate's frame ends where its header's length says; in
// free format at the next free-format candidate of its kind.
//
// The depth of a candidate, with a slack of s bytes, counts the frames that
// confirm it: 0 when no compatible candidate begins within s bytes after its
// frame's end, otherwise 1 + the depth of that candidate, counted up to 3. A
// frame that ends at the data end (or within s bytes before it) has depth 3;
// one that runs past it has none. In free format every link of the chain is
// as long as the first within one slot (a byte; 4 in Layer I).
//
// A candidate is taken for a frame
// - when it continues the last frame (it begins at that frame's end and is
//   compatible with it): when it is confirmed (depth 1 without slack), unless
//   it is a stray copy of a header in front of a frame with its fixed fields
//   that ends where it ends; when its frame runs past the data end (a cut last
//   frame); otherwise (junk or damage follows it) unless a confirmed
//   candidate begins inside it. What lies inside a confirmed continuation
//   never rejects it: bytes inside audio data confirm each other too often;
// - after junk: the first candidate of depth 1 with a slack of 3 bytes inside
//   which no deeper candidate (without slack) begins;
// - as the data's first frame: as after junk with depth 2; or, when no
//   confirmed candidate begins inside it, when the next frame that would be
//   taken after junk from its end on has its fixed fields (junk may follow
//   the first frame).
// The fixed fields are the ID, layer, protection bit, bit-rate index, sampling
// index and emphasis (not the mode: joint-stereo encoders switch between joint
// and plain stereo). A rejected candidate is searched on from its second byte;
// after a frame the search goes on at its computed end. When the bytes between
// two frames are as many as the first of them holds (within a slot), they are
// a damaged frame, which keeps its place as a frame of silence.
//
// The work is bounded per input byte whatever the input: what the look-aheads
// find (confirmed candidates, free-format links, frames after junk) is kept by
// position, and every look-ahead has a reach.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "stream/bit_reader.h"
#include "stream/input_window.h"
#include "stream/tags.h"

namespace harlune {

// The first four bytes of a frame as the search reads them.
struct CandidateHeader {
    bool valid = false;   // a candidate: sync word, no reserved value
    unsigned key = 0;     // ID, layer and sampling index: what compatible candidates share
    unsigned fixed = 0;   // the fixed fields: ID, layer, protection bit, bit-rate and sampling index, emphasis
    bool free_format = false;
    bool padded = false;
    int length = 0;       // bytes the header fixes; 0 in free format
    int slot = 1;         // bytes of the padding slot: 4 in Layer I
    int layer = 0;        // 1..3
};
CandidateHeader read_candidate(const uint8_t* p);

// Why a candidate was not taken for a frame.
enum class Rejection : uint8_t {
    overlapped,     // junk follows a continuation, and a confirmed candidate begins inside it
    header_copy,    // a stray copy of a header in front of a frame that ends where it ends
    unconfirmed,    // too few frames confirm it
    deeper_inside,  // a candidate better confirmed than it begins inside it
    past_end,       // its frame runs past the data end, and it continues no frame
    no_length,      // free format, and no frame of its kind follows
};

struct RejectedCandidate {
    int64_t position = 0;
    Rejection reason = Rejection::unconfirmed;
};

// What the search found: a frame, and the junk it passed over before it.
struct FoundFrame {
    int64_t position = -1;  // -1: the data end (the junk is what followed the last frame)
    int64_t length = 0;
    uint8_t header[4] = {};
    // A damaged frame: the bytes between two frames, as many as the first of
    // them holds, that are no frame; it takes the first one's header and is
    // played as one frame of silence.
    bool damaged = false;
    int64_t junk_start = 0;  // the junk passed over right before it
    int64_t junk_bytes = 0;
    // The candidates rejected in that junk, when they are kept (keep_rejections).
    std::vector<RejectedCandidate> rejected;
};

class FrameSearch {
public:
    // Bytes a free-format frame may have at most.
    static constexpr int kMaxFreeFormat = 8192;
    // What next() returns when the hook stopped the search.
    static constexpr int64_t kInterrupted = -2;

    explicit FrameSearch(InputWindow& window) : window_(window) {}

    // The position of the next frame (or damaged frame), from where the
    // search stands; -1 when none is left. The search then stands at that
    // frame's computed end.
    int64_t next();
    // What `next` found last.
    const FoundFrame& found() const { return found_; }
    // The length of the frame `next` found last.
    int64_t frame_length() const { return found_.length; }
    // The bytes of the frame `next` found last, as the decoder reads them:
    // in the window where it holds them and the data go on past the span,
    // else a copy with the data's end made as the reader takes it (zeros to
    // the end of its last word, then one-bits). Valid until the next call.
    FrameSpan span();
    // The k-th frame (k from 1) after the one `next` found last, found ahead
    // of time (next then returns it); null when the data end first (or the
    // hook stopped the search).
    const FoundFrame* ahead(int k);
    // Goes on from a position, where a frame begins (as the frame search
    // found it before): a candidate there continues it, of whatever kind.
    // At or before the data's start the search begins as at the start.
    void restart(int64_t position);
    // Looks at the data's start and end (tags) before the first search.
    void prepare();
    // Where the audio data end (tags at the end excluded), once known; -1
    // before (a stream whose end has not been read).
    int64_t data_end() const { return end_known_ ? data_end_ : -1; }
    // Where the audio data begin: after an ID3v2 tag that a frame follows.
    int64_t data_start() const { return data_start_; }
    // The tags found since the last call, with their bytes (of a tag larger
    // than kMaxTagBytes, its first kMaxTagBytes): the ID3v2 tag in front once
    // the search has started, those at the end once the end is known (at the
    // start for a seekable source, when the end is read for a stream).
    std::vector<TagBytes> take_tags();
    static constexpr int64_t kMaxTagBytes = int64_t{16} << 20;
    // Called whenever the search has passed over another 64 KiB without a
    // frame; when it returns true the search stops there and `next` returns
    // kInterrupted (a later call goes on).
    void set_hook(std::function<bool()> hook) { hook_ = std::move(hook); }
    // Whether the rejected candidates are listed in what `next` finds.
    void keep_rejections(bool keep) { keep_rejections_ = keep; }

private:
    // Ascending positions in one buffer that is used again: those before the
    // search position are dropped from the front without freeing, so that a
    // long stream allocates nothing frame after frame.
    class Positions {
    public:
        void push_back(int64_t p) { at_.push_back(p); }
        void clear() {
            at_.clear();
            head_ = 0;
        }
        void drop_before(int64_t p);
        // The first position in [from, limit); -1 when none.
        int64_t first_in(int64_t from, int64_t limit) const;

    private:
        std::vector<int64_t> at_;
        size_t head_ = 0;
    };
    // Positions of the candidates that have a property, for every candidate
    // from the search position up to `to` looked at.
    struct Marks {
        int64_t to = 0;
        Positions at;
    };
    // The frames found ahead of `next`, in order, in slots used again.
    class FoundQueue {
    public:
        FoundQueue() : slots_(8) {}
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        FoundFrame& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
        void push_back(FoundFrame&& f);
        FoundFrame take_front();
        void clear() { head_ = count_ = 0; }

    private:
        std::vector<FoundFrame> slots_;
        size_t head_ = 0;
        size_t count_ = 0;
    };
    struct Verdict {
        bool frame = false;
        int64_t end = 0;
        Rejection reason = Rejection::unconfirmed;
    };

    void start();
    // Finds the next frame and queues it (after a damaged frame's room, when
    // there is one); false at the data end or when the hook stops the search.
    bool produce();
    Verdict judge(int64_t p, const CandidateHeader& c);
    // The depth of the candidate at p with a slack of s bytes, counted up to
    // `most` (1..3); kNoDepth when its frame runs past the data end or has no
    // length. A length given is the first frame's.
    int depth(int64_t p, CandidateHeader c, int s, int64_t length = 0, int most = 3);
    bool stray_copy(int64_t p, const CandidateHeader& c, int64_t end);
    // Whether the search would take the candidate at p for a frame after junk.
    bool after_junk(int64_t p);
    // The first candidate in [from, limit) whose depth without slack is at
    // least k (1..3); -1 when none. Inside a frame whose header fixes its
    // length, free-format candidates are not looked for: bytes that recur at
    // one place in every frame make chains of them as long as the frames'.
    int64_t first_confirmed(int k, int64_t from, int64_t limit, bool free_format);
    // The first candidate in [from, limit) taken after junk; -1 when none.
    int64_t first_after_junk(int64_t from, int64_t limit);
    // Where the free-format frame at p ends: the next free-format candidate
    // of its kind; -1 when none is within reach.
    int64_t next_free(int64_t p, const CandidateHeader& c);
    // The frame's computed end; -1 for free format without a next frame.
    int64_t frame_end(int64_t p, const CandidateHeader& c);
    // Calls `each` for every candidate from `to` up to `limit`, and moves
    // `to` on: the reach of one kind of marks.
    template <class Each>
    void each_candidate(int64_t& to, int64_t limit, Each&& each);
    void extend_confirmed(int64_t limit);
    void extend_after_junk(int64_t limit);
    void extend_free(int64_t limit);
    void reset_marks();
    void drop_marks_before(int64_t position);
    void reject(int64_t p, Rejection reason);

    // The first candidate at or after `from`: -1 when the data end comes
    // first, `limit` when none begins before it.
    int64_t find_candidate(int64_t from, int64_t limit);
    CandidateHeader header_at(int64_t position);
    // Bytes from a position, at least n unless the data end first (then
    // `available` says how many); nullptr when there are none. Valid until
    // the next call that reads the window.
    const uint8_t* bytes(int64_t position, size_t n, size_t& available);
    const uint8_t* refresh_view(int64_t position, size_t n, size_t& available);
    void drop_view() { view_ = nullptr, view_lo_ = view_hi_ = 0, view_at_end_ = false; }
    // The data end as far as the window has read; INT64_MAX while unknown.
    int64_t end_now();
    // Copies up to n bytes at a position out of the window; the count.
    size_t copy_out(int64_t position, uint8_t* dst, size_t n);
    // Copies a tag's bytes out for take_tags, once per tag.
    void keep_tag(const TagRange& range);
    // The start of the tags at the end of data that end at `end`; their bytes
    // are kept.
    int64_t tags_at_end(int64_t end);

    InputWindow& window_;
    bool started_ = false;
    int64_t search_ = 0;        // where the next search begins
    bool first_ = true;         // no frame found yet since the start
    bool continuing_ = false;   // a frame ends at last_end_: a candidate there continues it
    bool any_kind_ = false;     // ... of whatever kind (after a restart)
    bool has_last_ = false;     // the frame before is known (its header and length)
    int64_t last_end_ = -1;
    unsigned last_key_ = 0;
    bool last_free_ = false;
    int64_t last_length_ = 0;
    uint8_t last_header_[4] = {};
    int last_slot_ = 1;
    int last_layer_ = 0;
    int64_t junk_from_ = 0;     // where the junk before the next frame begins
    std::vector<RejectedCandidate> rejected_;
    bool keep_rejections_ = false;
    FoundQueue queue_;          // found ahead of `next`
    FoundFrame found_;
    FoundFrame end_;            // what lies after the last frame, once the data end is reached
    bool done_ = false;         // the data end was reached
    bool interrupted_ = false;
    std::function<bool()> hook_;

    // Candidates confirmed without slack (depth at least 1, 2, 3; fixed and
    // free format apart) up to confirmed_to_, candidates taken after junk, and
    // free-format candidates by kind.
    int64_t confirmed_to_ = 0;
    Positions confirmed_[3];
    Positions confirmed_free_[3];
    Marks after_junk_;
    int64_t free_to_ = 0;
    Positions free_[32];
    // Whether any of those positions may be kept, and the last one kept:
    // frame after frame of a clean stream keeps none.
    bool marked_ = false;
    int64_t last_mark_ = -1;
    void mark(Positions& at, int64_t q) {
        at.push_back(q);
        marked_ = true;
        last_mark_ = std::max(last_mark_, q);
    }

    std::vector<uint8_t> span_copy_;  // a span near the data end (kFrameReach bytes)

    const uint8_t* view_ = nullptr;  // bytes of the window from view_lo_ to view_hi_
    int64_t view_lo_ = 0;
    int64_t view_hi_ = 0;
    bool view_at_end_ = false;       // view_hi_ is the data end

    int64_t data_start_ = 0;
    int64_t data_end_ = 0;
    bool end_known_ = false;
    bool end_read_ = false;     // the tags at the end the reads met were looked for
    bool end_changed_ = false;  // ... since the marks were made
    std::vector<TagBytes> tags_;         // found, not yet taken
    std::vector<int64_t> tag_offsets_;   // where the tags kept so far begin
};

}  // namespace harlune
