// The player's terminal on this host: the progress line drawn by the host's
// status line on standard error, the cursor and the keys of the host's
// terminal (or of -XK's key file), and the host's standard output.
#pragma once

#include "host/status_line.h"
#include "player/terminal.h"

namespace harlune {

class HostTerminal final : public Terminal {
public:
    bool progress_enabled() override { return progress_.enabled(); }
    bool progress_resized() override { return progress_.resized(); }
    void draw_progress(const char* text) override { progress_.draw(text); }
    void clear_progress() override { progress_.clear(); }
    void hide_cursor() override;
    void show_cursor() override;
    void open_keys() override;
    void close_keys() override;
    void give_standard_output_to_data() override;
    int standard_output_fd() override;

private:
    StatusLine progress_;
};

}  // namespace harlune
