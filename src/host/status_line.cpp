#include "host/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace harlune {

namespace {

// Counts SIGWINCH: the terminal's size changed.
std::atomic<unsigned> size_changes{0};

void on_size_change(int) { size_changes.fetch_add(1, std::memory_order_relaxed); }

void follow_size_changes() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_size_change;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
        return true;
    }();
    (void)installed;
}

// The terminal's columns; a terminal that does not say has COLUMNS, or 80.
int columns_of(int fd) {
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char* env = std::getenv("COLUMNS");
    const int columns = env != nullptr ? std::atoi(env) : 0;
    return columns > 0 ? columns : 80;
}

}  // namespace

StatusLine::StatusLine(std::FILE* stream) : stream_(stream) {
    const int fd = fileno(stream);
    enabled_ = fd >= 0 && isatty(fd) != 0;
    if (!enabled_) return;
    const char* term = std::getenv("TERM");
    sequences_ = term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
    follow_size_changes();
    size_seen_ = size_changes.load(std::memory_order_relaxed);
    columns_ = columns_of(fd);
}

bool StatusLine::resized() const { return enabled_ && size_changes.load(std::memory_order_relaxed) != size_seen_; }

int StatusLine::width() {
    if (resized()) {
        size_seen_ = size_changes.load(std::memory_order_relaxed);
        columns_ = columns_of(fileno(stream_));
    }
    // The last column stays free: a character there makes some terminals
    // wrap at once.
    return columns_ > 1 ? columns_ - 1 : 1;
}

void StatusLine::draw(std::string_view text) {
    if (!enabled_) return;
    // A terminal that was made narrower may have wrapped the line drawn
    // before onto the next row: after a resize everything below goes too.
    const bool after_resize = resized();
    // Made in place (the line is drawn on every second of play), and
    // written at once.
    char line[kMaxText + 8];
    const size_t fits = std::min(static_cast<size_t>(width()), kMaxText);
    if (text.size() > fits) text = text.substr(0, fits);
    size_t n = text.copy(line, text.size());
    if (sequences_) {
        const char* clear = after_resize ? "\x1b[J" : "\x1b[K";
        std::memcpy(line + n, clear, 3);
        n += 3;
    } else {
        // Blanks over what is left of the line before.
        const size_t before = std::min(drawn_, fits);
        for (; n < before; ++n) line[n] = ' ';
    }
    line[n++] = '\r';
    // What standard output holds comes first.
    std::fflush(stdout);
    std::fwrite(line, 1, n, stream_);
    std::fflush(stream_);
    drawn_ = text.size();
    on_screen_ = true;
}

void StatusLine::clear() {
    if (!on_screen_) return;
    std::fflush(stdout);
    if (sequences_)
        std::fputs("\x1b[K", stream_);
    else
        std::fprintf(stream_, "%*s\r", static_cast<int>(drawn_), "");
    std::fflush(stream_);
    drawn_ = 0;
    on_screen_ = false;
}

}  // namespace harlune
