// The console on the host: the text cursor and the key source.
//
// Cursor. The player hides the cursor while it plays and shows it again on
// every way out. On this host the sequences are the terminal's own,
// ESC [ ? 25 l (hide) and ESC [ ? 25 h (show); they are written only when the
// descriptor is a terminal and TERM names a type other than "dumb", so
// redirected output and dumb terminals stay clean.
//
// Keys. host_keys_open() chooses the key source:
// - standard input when it is a terminal; otherwise the controlling terminal
//   (/dev/tty) when there is one and our process group is in its
//   foreground. Never the bytes of a pipe, file or socket on standard input:
//   they belong to the program (a shell loop's list, the audio itself).
//   A terminal is switched to non-canonical input without echo, one byte per
//   key, read without waiting; signals stay on, so Ctrl-C still interrupts.
//   The original settings come back on host_keys_close(), at exit, on
//   every signal that ends the program (host/signals.h), and while the
//   process is stopped by Ctrl-Z (SIGTSTP); SIGCONT puts the key mode and the hidden cursor back.
//   Key mode also follows the foreground at every host_key_ready(): a
//   process that has been given the terminal (fg of a running job sends no
//   signal) sets it and hides the cursor again; one that has lost it gives
//   the terminal its settings and the cursor back.
//   An escape sequence from the terminal (CSI ESC [ ... final, SS3 ESC O x,
//   ESC with another key) is read whole: the arrow keys give their codes
//   (common/key_codes.h), every other sequence no key; ESC alone is ESC, known once
//   nothing has followed it for 20 ms.
// - a key file chosen with host_keys_script() (-XK): its bytes are the keys,
//   in order, each byte one key (no escape sequences); at its end, no more.
// host_keys_open_fd() takes a given descriptor by its kind: a terminal as
// above, a pipe, socket or regular file as a key file, anything else
// (closed, /dev/null or another device, any error) as no keys.
// host_key_ready() never waits (but for the rest of an escape sequence).
// Each host_key_ready()/host_key_read() pair takes exactly one key (one byte
// of a key file), so keys written all at once into a pipe are acted on one
// per call, the same on every run.
//
// All of these belong to the main flow (they are not for other threads); the
// clean-ups that run in signal handlers are internal and async-signal-safe.
#pragma once

#include <string>

#include "common/key_codes.h"

namespace harlune {

enum class HostKeySource { none, terminal, pipe, file };

// Hides the cursor on standard error (fd 2) or on the given descriptor.
// Nothing is written unless it is a terminal and TERM is set and not "dumb";
// a second hide while hidden writes nothing.
void host_cursor_hide();
void host_cursor_hide_fd(int fd);
// Shows the cursor again on the descriptor it was hidden on; writes nothing
// unless it is hidden. Safe to call any number of times.
void host_cursor_show();
// Whether the hide sequence was written and not yet undone.
bool host_cursor_hidden();

// Chooses the key source (see above) or takes in_fd, closing any source
// opened before. A descriptor given is not closed by this module; one it
// opened (/dev/tty, a key file) is closed with the source.
void host_keys_open();
void host_keys_open_fd(int in_fd);
// The next host_keys_open() reads keys from this file or FIFO ("-": standard
// input) instead of a terminal. Opens it now (a FIFO waits for its writer);
// false with errno set when it cannot be opened.
bool host_keys_script(const std::string& path);
// Gives the terminal its original settings back (when a terminal was the
// source) and leaves no key source. Safe to call any number of times.
void host_keys_close();
HostKeySource host_key_source();

// Nonzero when a key waits. Never blocks.
int host_key_ready();
// One key code 0..255. Waits for a key if none is there. With no key source
// (never opened, closed, end of the pipe or file reached, an error) it
// returns 0 at once, so a caller that reads without asking first cannot hang.
int host_key_read();

}  // namespace harlune
