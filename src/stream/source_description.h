// What a byte source tells about its bytes beside the bytes themselves: where
// they were taken from (the container and the stream chosen in it, a
// station), and what happened along them (gaps, titles, a reconnection).
// The player asks for these to show them; the decoder never does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harlune {

// One line of the console: what it is about ("stream", "station", "genre",
// "reconnect") and its text in UTF-8, as the source has it (outside text,
// not yet made safe to show).
struct SourceLine {
    std::string label;
    std::string text;
};

// Something that happened at a place in the source's bytes: it lies just
// before the byte at `position`.
struct SourceEvent {
    enum class Kind {
        gap,    // bytes of the stream were lost or damaged there; `text` says which
        title,  // a new title begins there
    };
    Kind kind = Kind::gap;
    int64_t position = 0;
    std::string text;
};

class SourceDescription {
public:
    virtual ~SourceDescription() = default;
    // Lines shown before the stream's own description (the container and
    // the stream taken from it) and after it (a station's name and genre).
    virtual std::vector<SourceLine> lines_before() { return {}; }
    virtual std::vector<SourceLine> lines_after() { return {}; }
    // Takes the oldest event not taken yet when it lies at or before
    // `position`; false when there is none.
    virtual bool next_event(int64_t position, SourceEvent& event) = 0;
    // Takes the oldest line to be shown at once (the source is waiting and
    // says why); false when there is none.
    virtual bool next_notice(SourceLine& line) = 0;
    // Why the data ended before their end (a connection that could not be
    // had again); empty while they have not, or when they ended as they
    // should.
    virtual std::string failure() { return {}; }
};

}  // namespace harlune
