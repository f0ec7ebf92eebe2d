// Started by the terminal tests in a fresh process: sets the terminal on
// TTY_FD into key mode, hides the cursor on it, then waits for one byte on
// GO_FD. The test looks at the terminal meanwhile, then sends a signal or the
// byte.
//
//   host_terminal_child TTY_FD GO_FD end   close the keys, show the cursor,
//                                          return 0 (the normal end)
//   host_terminal_child TTY_FD GO_FD exit  exit(3) with nothing undone, so
//                                          only the exit clean-up restores
//   host_terminal_child TTY_FD GO_FD follow
//       TTY_FD is the controlling terminal and this process's group has it
//       in the foreground. Each byte on GO_FD is a step, after which one key
//       poll follows: 'b' hands the foreground to another group (as a shell
//       does for another job), 'f' takes it back without any signal (as fg
//       of a running job), 'g' ends normally as with "end".
#include "host/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <sys/wait.h>
#include <termios.h>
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
    if (std::strcmp(argv[3], "follow") == 0) {
        pid_t other = -1;
        for (;;) {
            do {
                n = read(go, &byte, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1) return 103;
            if (byte == 'b' && other < 0) {
                other = fork();
                if (other == 0) {
                    setpgid(0, 0);
                    for (;;) pause();
                }
                setpgid(other, other);
                if (tcsetpgrp(tty, other) != 0) return 104;
            } else if (byte == 'f') {
                sigset_t ttou;
                sigemptyset(&ttou);
                sigaddset(&ttou, SIGTTOU);
                sigset_t old;
                sigprocmask(SIG_BLOCK, &ttou, &old);
                const int r = tcsetpgrp(tty, getpgrp());
                sigprocmask(SIG_SETMASK, &old, nullptr);
                if (r != 0) return 105;
            } else if (byte == 'g') {
                break;
            }
            host_key_ready();
        }
        if (other > 0) {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        }
        host_keys_close();
        host_cursor_show();
        return 0;
    }
    do {
        n = read(go, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return 103;
    if (std::strcmp(argv[3], "exit") == 0) std::exit(3);
    host_keys_close();
    host_cursor_show();
    return 0;
}
