// The process's standard descriptors and console streams.
//
// host_console_start() runs first thing in the program: any of descriptors
// 0, 1 and 2 that is closed is opened on /dev/null, so that no file the
// program opens later (the input, a recording) can take their place and
// receive console text or be read as keys; SIGPIPE is ignored, so that a
// console whose reader went away gives write errors (which stop only the
// console text) instead of ending the program; standard output is
// line-buffered, so that a signal loses no finished line; the character type
// (LC_CTYPE) is taken from the environment's locale, so that text from
// outside is shown in the terminal's character set (host/console_text.h).
//
// host_console_take_stdout() gives standard output to data (a WAV file
// streamed to it): the descriptor is duplicated for the data, and
// descriptor 1 then goes where standard error goes, so every console line
// lands on standard error.
#pragma once

namespace harlune {

void host_console_start();

// Returns the descriptor that now carries what was standard output (the
// same one on every call), or -1 when it cannot be had.
int host_console_take_stdout();
// That descriptor, or -1 before host_console_take_stdout().
int host_stdout_data_fd();

}  // namespace harlune
