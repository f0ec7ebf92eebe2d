// Which sync words begin frames. A header is a candidate when its layer, bit
// rate and sampling rate are not the reserved values; a candidate is
// confirmed when the data end, or another candidate of the same ID, layer and
// sampling rate begins, where its length says it ends. A candidate is taken
// for a frame when it continues the last frame (it begins at that frame's
// end with its ID, layer and rate), or else when it is confirmed; either way
// only when no confirmed candidate begins inside it, for then it is junk
// shaped like a frame lying over the real one. The first frame of the data
// may also be followed by junk. Whatever is not a frame is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/input_window.h"
#include "stream/tags.h"

namespace harlune {

// The first four bytes of a frame as the search reads them.
struct CandidateHeader {
    bool valid = false;  // a candidate: sync word, no reserved value
    unsigned key = 0;    // ID, layer and sampling index: what must match
    bool free_format = false;
    int length = 0;      // bytes the header fixes; 0 in free format
};
CandidateHeader read_candidate(const uint8_t* p);

class FrameSearch {
public:
    // Bytes a free-format frame may have at most.
    static constexpr int kMaxFreeFormat = 8192;

    explicit FrameSearch(InputWindow& window) : window_(window) {}

    // The position of the next frame, from where the search stands; -1 when
    // none is left. The search then stands at that frame's computed end.
    int64_t next();
    // The length of the frame `next` found last.
    int64_t frame_length() const { return length_; }
    // Goes on from a position (a frame found before): no frame precedes it.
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

private:
    struct Frame {
        CandidateHeader header;
        int64_t end = 0;  // -1: a free-format frame that no other follows
    };
    void start();
    // Copies up to n bytes at a position out of the window; the count.
    size_t copy_out(int64_t position, uint8_t* dst, size_t n);
    // The data end as far as the window has read; INT64_MAX while unknown.
    int64_t end_now();
    // Bytes from a position, at least n unless the data end first (then
    // `available` says how many); nullptr when there are none.
    const uint8_t* look(int64_t position, size_t n, size_t& available);
    // The first candidate at or after `from`; -1 when none is left.
    int64_t find_candidate(int64_t from, int64_t limit);
    // The candidate at p with its computed end; false when it is none or its
    // length cannot be known.
    bool frame_at(int64_t p, Frame& f);
    bool confirmed(const Frame& f);
    bool confirmed_inside(int64_t p, int64_t end, bool free_format);
    bool accept(int64_t p, Frame& f);
    // Copies a tag's bytes out for take_tags, once per tag.
    void keep_tag(const TagRange& range);
    // The start of the tags at the end of data that end at `end`; their bytes
    // are kept.
    int64_t tags_at_end(int64_t end);

    InputWindow& window_;
    bool started_ = false;
    int64_t search_ = 0;       // where the next search begins
    bool first_ = true;        // no frame found yet (since the start or a restart)
    int64_t last_end_ = -1;    // computed end of the last frame found
    unsigned last_key_ = 0;
    bool last_free_ = false;
    int64_t length_ = 0;
    int64_t data_start_ = 0;
    int64_t data_end_ = 0;
    bool end_known_ = false;
    bool end_read_ = false;    // the tags at the end the reads met were looked for
    std::vector<TagBytes> tags_;         // found, not yet taken
    std::vector<int64_t> tag_offsets_;   // where the tags kept so far begin
};

}  // namespace harlune
