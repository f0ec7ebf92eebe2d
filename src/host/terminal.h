// The console on the host: the text cursor and the key source.
//
// Cursor. The player hides the cursor while it plays and shows it again on
// every way out. On this host the sequences are the terminal's own,
// ESC [ ? 25 l (hide) and ESC [ ? 25 h (show); they are written only when the
// descriptor is a terminal, so redirected output stays clean.
//
// Keys. The key source is chosen once from standard input (or a given
// descriptor):
// - a terminal: switched to non-canonical input without echo, one byte per
//   key, read without waiting; signals stay on, so Ctrl-C still interrupts.
//   The original settings come back on host_keys_close(), at exit, on
//   SIGINT, SIGTERM, SIGHUP and SIGQUIT, and while the process is stopped by
//   Ctrl-Z (SIGTSTP); SIGCONT puts the key mode and the hidden cursor back.
//   Key mode also follows the foreground at every host_key_ready(): a
//   process that has been given the terminal (fg of a running job sends no
//   signal) sets it and hides the cursor again; one that has lost it gives
//   the terminal its settings and the cursor back.
// - a pipe, a socket or a regular file: its bytes are the keys, in order.
//   Once its end is reached there are no more keys.
// - anything else (closed, /dev/null or another device that is not a
//   terminal, any error): no keys.
//
// host_key_ready() never waits. Each host_key_ready()/host_key_read() pair
// takes exactly one byte, so keys written all at once into a pipe are acted
// on one per call, the same on every run.
//
// All of these belong to the main flow (they are not for other threads); the
// clean-ups that run in signal handlers are internal and async-signal-safe.
#pragma once

namespace harlune {

enum class HostKeySource { none, terminal, pipe, file };

// Hides the cursor on standard error (fd 2) or on the given descriptor.
// Nothing is written unless it is a terminal; a second hide while hidden
// writes nothing.
void host_cursor_hide();
void host_cursor_hide_fd(int fd);
// Shows the cursor again on the descriptor it was hidden on; writes nothing
// unless it is hidden. Safe to call any number of times.
void host_cursor_show();
// Whether the hide sequence was written and not yet undone.
bool host_cursor_hidden();

// Chooses the key source from standard input (fd 0) or from in_fd, closing
// any source opened before. The descriptor is not closed by this module.
void host_keys_open();
void host_keys_open_fd(int in_fd);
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
