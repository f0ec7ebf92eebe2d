// Started by the terminal tests in a fresh process: sets the terminal on
// TTY_FD into key mode, hides the cursor on it, then waits for one byte on
// GO_FD. The test looks at the terminal meanwhile, then sends a signal or the
// byte.
//
//   host_terminal_child TTY_FD GO_FD end   close the keys, show the cursor,
//                                          return 0 (the normal end)
//   host_terminal_child TTY_FD GO_FD exit  exit(3) with nothing undone, so
//                                          only the exit clean-up restores
#include "host/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

using namespace harlune;

int main(int argc, char** argv) {
    if (argc != 4) return 100;
    int tty = std::atoi(argv[1]);
    int go = std::atoi(argv[2]);
    host_keys_open_fd(tty);
    if (host_key_source() != HostKeySource::terminal) return 101;
    host_cursor_hide_fd(tty);
    if (!host_cursor_hidden()) return 102;
    char byte = 0;
    ssize_t n = 0;
    do {
        n = read(go, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return 103;
    if (std::strcmp(argv[3], "exit") == 0) std::exit(3);
    host_keys_close();
    host_cursor_show();
    return 0;
}
