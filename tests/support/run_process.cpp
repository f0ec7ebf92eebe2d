/*
 * Starts a child process, feeds its standard input, gathers its output and reports how it ended.
 * run_process prepares pipes, environment and arguments before the fork, so the child just wires
 * up its descriptors and calls execve. The parent then serves the streams from one poll loop until
 * both outputs close or time runs out, and reaps the child last. A failure to set up the pipes or
 * terminal returns the default result, with exit_code -1.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        // Empty PATH entries are skipped. For "/a:/b" pos goes 0, 3, 6, and 6 is past the length
        // of 5, which ends the loop.
        if (end > pos && access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return "";
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
    const bool feed = !options.stdin_data.empty();
    // Standard error on a terminal: the pipe's ends give way to the
    // terminal's (the master read here, the slave the child's).
    const bool terminal = options.stderr_terminal_columns > 0;
    if (terminal) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(options.stderr_terminal_columns);
        ws.ws_row = 24;
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return result;
        termios t{};
        tcgetattr(slave, &t);
        // With output processing on, the terminal would turn a newline into CR LF and `err` would
        // differ from the bytes written.
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &t);
        close(err_pipe[0]);
        close(err_pipe[1]);
        err_pipe[0] = master;
        err_pipe[1] = slave;
    }

    // The extra entries take the place of inherited ones of the same name.
    std::vector<std::string> extra = options.env;
    // The name is compared with its '=', so an extra "PATH=/x" replaces PATH but leaves PATHEXT
    // alone.
    const auto set_by_extra = [&extra](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const std::string& e : extra)
            if (e.compare(0, name.size(), name) == 0) return true;
        return false;
    };
    if (terminal && !set_by_extra("TERM=")) extra.emplace_back("TERM=xterm");
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e)
        if (!set_by_extra(*e)) env_store.emplace_back(*e);
    for (const auto& e : extra) env_store.push_back(e);
    // These pointers reach into env_store's strings, so nothing may be added to it from here on.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    // The lookup uses this process's PATH, not one given in options.env. When nothing is found the
    // name becomes empty, execve fails and the child exits with 127.
    if (!args.empty() && args[0].find('/') == std::string::npos) args[0] = find_program(args[0]);
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, without a controlling terminal: a player run
        // from a test never takes the keys of the terminal the tests were
        // started from (nor changes its settings).
        setsid();
        if (feed) {
            dup2(in_pipe[0], 0);
        } else if (!options.stdin_path.empty()) {
            int fd = open(options.stdin_path.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else if (options.stdin_devnull) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else {
            close(0);
        }
        dup2(terminal && options.stdout_on_terminal ? err_pipe[1] : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // A child that kept in_pipe's write end would hold its own input open and wait for an end
        // of file that cannot come.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        execve(cargv[0], cargv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held a write end of the output, its reads would not reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!feed) close(in_pipe[1]);

    size_t fed = 0;
    int in_fd = feed ? in_pipe[1] : -1;
    // A blocking write of a large input could stall against a child that is itself blocked on a
    // full output pipe.
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // Writing to a child that has closed its input then returns an error instead of ending the
    // tests. The setting is process-wide and outlasts this call.
    signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // The 100 ms limit lets the deadline be checked even when the child is silent.
        const int r = poll(fds, static_cast<nfds_t>(n), 100);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (r <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = write(in_fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
                if (w > 0) fed += static_cast<size_t>(w);
                if (w < 0 || fed == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            // A terminal's master reads EIO once the child's side is closed.
            if (got <= 0) {
                // The loop waits for both streams to close, not for the child's exit, so a
                // descendant that inherited them keeps it running until the deadline.
                if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
                continue;
            }
            (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // After a timeout this collects the killed child, and output read before then stays in the
    // result.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
