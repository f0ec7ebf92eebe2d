#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>

namespace harlune {

namespace {

int data_fd = -1;

}  // namespace

void host_console_start() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one, as
        // the ones below it are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The terminal's character set is the locale's; only LC_CTYPE is taken,
    // so numbers are still printed and read with a decimal point.
    std::setlocale(LC_CTYPE, "");
}

int host_console_take_stdout() {
    if (data_fd >= 0) return data_fd;
    std::fflush(stdout);
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(fd);
        return -1;
    }
    data_fd = fd;
    return data_fd;
}

int host_stdout_data_fd() { return data_fd; }

}  // namespace harlune
