// The terminal the player runs at, as the frame loop reaches it: the
// progress line on standard error, the cursor, the terminal's keys and the
// use of standard output for data. The program hands the player its host's.
#pragma once

namespace harlune {

class Terminal {
public:
    virtual ~Terminal() = default;

    // The progress line: whether it is drawn at all (only on a terminal),
    // whether the terminal's width changed since it was last drawn, the
    // line drawn anew in place, and the line taken off the screen (before
    // any other line is printed).
    virtual bool progress_enabled() = 0;
    virtual bool progress_resized() = 0;
    virtual void draw_progress(const char* text) = 0;
    virtual void clear_progress() = 0;

    // The cursor: hidden while the player runs, shown again on every way out.
    virtual void hide_cursor() = 0;
    virtual void show_cursor() = 0;

    // The terminal's keys (or a key file's), read while files play; closed
    // again at the end, with the terminal's settings back.
    virtual void open_keys() = 0;
    virtual void close_keys() = 0;

    // Standard output given to data (a WAV file streamed to it): from then
    // on every console line goes to standard error.
    virtual void give_standard_output_to_data() = 0;
    // The descriptor that carries what was standard output: standard
    // output's own until it is given to data.
    virtual int standard_output_fd() = 0;
};

}  // namespace harlune
