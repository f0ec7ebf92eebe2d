// A line of status on the console (the player's progress line), redrawn in
// place on standard error.
//
// It is drawn only when standard error is a terminal: in a file or a pipe
// nothing is written for it, so a log holds only whole lines. On a terminal
// the text is cut to one column less than the terminal's width (asked of the
// terminal with TIOCGWINSZ, and again after SIGWINCH), so it never wraps;
// each redraw clears what a longer line before it left (with ESC [ K, or
// with blanks on a terminal without a type or a dumb one; after a resize
// with ESC [ J, which also clears a row the terminal may have wrapped the
// line onto), and leaves the cursor at the start of the line. clear() takes the line off the screen
// before other console text, which then starts on a clean line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace harlune {

class StatusLine {
public:
    // Looks at the stream once: whether it is a terminal, and of what type.
    explicit StatusLine(std::FILE* stream = stderr);

    // Whether the line is drawn at all.
    bool enabled() const { return enabled_; }
    void draw(std::string_view text);
    // Blanks the line if one is drawn; nothing otherwise.
    void clear();
    // The terminal's size has changed since the last draw: the line is to
    // be drawn again (cut to the new width).
    bool resized() const;
    // The columns the text may take.
    int width();
    // The most characters drawn, however wide the terminal.
    static constexpr size_t kMaxText = 500;

private:
    std::FILE* stream_;
    bool enabled_ = false;
    bool sequences_ = false;  // ESC [ K may be written
    int columns_ = 0;
    unsigned size_seen_ = 0;  // the terminal's size change count at the last look
    size_t drawn_ = 0;        // characters of the line on the screen
    bool on_screen_ = false;
};

}  // namespace harlune
