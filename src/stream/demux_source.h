// The common part of the sources that take the bytes of one stream out of a
// container read from another source (transport and program streams, a Video
// CD's sectors): the bytes taken out are read forward only, and the inner
// source's lines and events are passed on with this source's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "stream/byte_source.h"

namespace harlune {

class DemuxSource : public ByteSource, public SourceDescription {
public:
    size_t read(uint8_t* dst, size_t n) final;
    // Forward only, by reading what lies between; a position already read
    // cannot be gone back to.
    bool seek(int64_t position) final;
    bool seekable() const final { return false; }
    int64_t size() const final { return -1; }
    SourceDescription* description() final { return this; }
    void set_wait_hook(std::function<bool()> hook) final { inner_->set_wait_hook(std::move(hook)); }

    std::vector<SourceLine> lines_before() override;
    std::vector<SourceLine> lines_after() override;
    bool next_event(int64_t position, SourceEvent& event) final;
    bool next_notice(SourceLine& line) final;
    std::string failure() final;

protected:
    // `input_size`: the room of the container's bytes read ahead (in_), for
    // the sources that take packets apart there.
    explicit DemuxSource(std::unique_ptr<ByteSource> inner, size_t input_size = 0);

    // Takes more of the stream out of the container (through emit); false
    // once the container has no more.
    virtual bool produce() = 0;
    // This source's own line before the description, if any.
    virtual bool stream_line(SourceLine& line) const = 0;

    // Appends bytes of the stream.
    void emit(const uint8_t* p, size_t n);
    // Notes a gap where the stream stands now: `count` of what `singular` or
    // `plural` names, then `suffix`. A gap of the same kind where the last
    // one stands adds to its count.
    void note_gap(const char* singular, const char* plural, int64_t count, const std::string& suffix);
    size_t read_inner(uint8_t* dst, size_t n);
    // Makes at least `n` bytes of the container available in in_ from in_pos_
    // on, unless the data end comes first; the bytes available.
    size_t fill(size_t n);
    // Bytes read from the inner source so far.
    int64_t inner_read() const { return inner_read_; }
    // The inner source's events up to `consumed` (its bytes taken apart so
    // far) are taken over at the place the stream has reached.
    void pass_inner_events(int64_t consumed);

    // The container's bytes read from the inner source: those from in_pos_
    // to in_len_ are not taken apart yet; in_end_ once the inner source ended.
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    bool in_end_ = false;

private:

    std::unique_ptr<ByteSource> inner_;
    SourceDescription* inner_about_;
    std::vector<uint8_t> out_;  // taken out, not yet read
    size_t out_pos_ = 0;
    int64_t produced_ = 0;      // bytes emitted in all
    int64_t given_ = 0;         // bytes read() has given
    int64_t inner_read_ = 0;    // bytes read from the inner source
    bool ended_ = false;
    struct Gap {
        const char* singular;
        const char* plural;
        std::string suffix;
        int64_t count;
    };
    std::deque<SourceEvent> events_;
    // The last gap noted, while it is the last event and nothing was emitted
    // since: a gap of its kind there adds to it.
    bool gap_open_ = false;
    Gap last_gap_{};
};

}  // namespace harlune
