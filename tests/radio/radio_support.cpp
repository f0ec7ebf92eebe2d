/*
 * Gives the radio tests real peers to talk to, all on the loopback address. LiveProcess forks a
 * program and keeps a reader thread that drains its two pipes into strings guarded by a mutex;
 * waiting callers are woken through a condition variable whenever output arrives or the program
 * ends. Icecast and Ezstream each write a configuration file, run their server or source as a
 * LiveProcess, and count as started once http_status gets a 200 from them. Icecast has to be up
 * before Ezstream can reach it. TestServer instead plays prepared answers from a thread of this
 * process, which a byte in its wake pipe ends.
 */
#include "radio_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "run_process.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns a connected descriptor the caller must close, or -1. Close-on-exec keeps it out of the
// programs LiveProcess starts.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with "=" for each missing
// byte. "ad" gives v = 0x616400, the digits 24, 22 and 16, and so "YWQ=".
std::string base64(const std::string& s) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise be
        // sign-extended and overwrite its neighbours' bits.
        uint32_t v = static_cast<uint8_t>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 8;
        if (i + 2 < s.size()) v |= static_cast<uint8_t>(s[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < s.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Escapes every byte that isn't alphanumeric, so a "&" in a title (%26) can't end the query
// parameter it stands in. UTF-8 letters are escaped byte by byte.
std::string url_encoded(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            out += c;
        } else {
            // Room for "%", two hex digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

void write_text(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. chmod sets the exact mode whatever the umask is.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads back which one. The port is released
// before returning and nothing reserves it; 0 means none was obtained.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True says only that something accepts connections on the port, not which program it is.
bool wait_for_port(int port, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Asked again a moment later: the server is starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns the status code, or 0 when there is no connection, the request can't be sent or no
// status line comes. `headers` must be whole lines that each end in CRLF, since the blank line
// closing the request follows directly.
int http_status(int port, const std::string& path, const std::string& headers) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    const timeval five{5, 0};
    // A silent server makes recv fail after five seconds, which ends the loop below.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    std::string answer;
    char buf[512];
    // Reads no further than the status line: the body of a live mount has no end.
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int code = 0;
    // Skips the protocol word: "HTTP/1.0 200 OK" gives 200, and an empty answer leaves 0.
    std::sscanf(answer.c_str(), "%*s %d", &code);
    return code;
}

// ------------------------------------------------------------ LiveProcess

LiveProcess::LiveProcess(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = argv;
    // execv does not search PATH, so a bare name is resolved here, before the fork.
    if (!args.empty() && args[0].find('/') == std::string::npos) args[0] = find_program(args[0]);
    // These pointers lead into the strings of `args`, which must not change until execv has used
    // them.
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Makes the child leader of a new process group numbered pid_, so that kill(-pid_) also
        // reaches the processes it starts.
        setsid();
        // Ignored signals stay ignored across exec; without the reset the child could inherit that
        // and not react to SIGTERM.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // dup2 leaves close-on-exec off on the copy, so descriptors 1 and 2 survive execv while
        // the original pipe ends close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(cargv[0], cargv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. 127 is the
        // shell's code for a command not found.
        _exit(127);
    }
    // While this process held the write ends, the pipes would never report end of file.
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        close(out[0]);
        close(err[0]);
        return;
    }
    // From here the read ends belong to the thread, which closes them.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
}

// Runs on reader_. Draining both pipes at once keeps the child from blocking on a full one;
// afterwards the child is reaped and its status published.
void LiveProcess::read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    bool exited = false;
    int status = 0;
    while (open_fds > 0) {
        // The 100 ms limit lets the loop notice a child that has ended even when no output comes.
        const int r = poll(fds, 2, 100);
        bool got = false;
        for (int k = 0; k < 2 && r > 0; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (k == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                got = true;
            } else {
                // End of file or an error. poll skips entries with a negative descriptor, so the
                // other pipe goes on being read.
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
        if (got) changed_.notify_all();
        // A child that has ended while another process holds its pipes: what
        // is there has been read.
        if (!exited && waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
        if (exited && r == 0) break;
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    // Both pipes can close before the child ends; this waits for it to do so.
    if (!exited) waitpid(pid_, &status, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Follows the shell's convention: a child killed by SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Set under the same lock as status_ and after the last append, so whoever sees ended_ also
    // sees the final status and all collected output.
    ended_ = true;
    changed_.notify_all();
}

LiveProcess::~LiveProcess() {
    if (pid_ > 0 && !ended()) stop(5);
    // The thread uses this object's members, so it has to finish before they are destroyed.
    if (reader_.joinable()) reader_.join();
}

// Calls `done` with mutex_ held, so it must not call out(), err() or ended(), which lock it again.
bool LiveProcess::wait_for(const std::function<bool(const std::string&, const std::string&)>& done, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        // Checked before ended_, so text printed just before the program ended still counts.
        if (done(out_, err_)) return true;
        if (ended_) return false;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return done(out_, err_);
    }
}

// Searches all output since the start, so text that was printed earlier matches at once.
bool LiveProcess::wait_for_out(const std::string& text, double seconds) {
    return wait_for([&text](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                    seconds);
}

// Returns the exit status, or -1 if the program never started or had to be killed at the time
// limit.
int LiveProcess::wait(double seconds) {
    if (pid_ <= 0) return -1;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        if (changed_.wait_until(lock, deadline, [this] { return ended_; })) return status_;
    }
    // SIGKILL can't be caught or ignored, so the second wait needs no limit. read_loop then stores
    // 137, but the caller gets -1.
    kill(-pid_, SIGKILL);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
    return -1;
}

// Asks the whole group to end with SIGTERM and leaves it `seconds` before wait() kills it. For a
// program that has already ended, this just returns its status.
int LiveProcess::stop(double seconds) {
    if (pid_ <= 0) return -1;
    if (!ended()) kill(-pid_, SIGTERM);
    return wait(seconds);
}

bool LiveProcess::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::string LiveProcess::out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string LiveProcess::err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// Tests the condition before the clock, so it is evaluated at least once even with zero seconds.
bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts whole 1152-sample frames from the file size alone: 42028 bytes are 10496 samples after
// the header, 2304 after the silence, so 2 frames. A missing file counts as 0.
size_t recorded_frames(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // The header, then 8192 frames of silence, 4 bytes a stereo sample.
    const auto samples = static_cast<size_t>(st.st_size > 44 ? (st.st_size - 44) / 4 : 0);
    // The comparison guards the unsigned subtraction, which would wrap to a huge count for a short
    // file.
    return samples > 8192 ? (samples - 8192) / 1152 : 0;
}

// ---------------------------------------------------------------- Icecast

Icecast::Icecast(const TempDir& dir, int port) : config_(dir.file("icecast.xml")), port_(port) {
    // Root must name a user to change to.
    const std::string owner = geteuid() == 0
                                  ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
                                  : "";
    // The passwords here must match those used elsewhere: Ezstream's configuration sends srcpw,
    // and set_title logs in as admin with adminpw.
    write_text(config_,
               "<icecast>\n"
               "  <limits><clients>20</clients><sources>4</sources><burst-size>65536</burst-size></limits>\n"
               "  <authentication><source-password>srcpw</source-password>"
               "<admin-user>admin</admin-user><admin-password>adminpw</admin-password></authentication>\n"
               "  <hostname>127.0.0.1</hostname>\n"
               "  <listen-socket><port>" + std::to_string(port) +
                   "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
                   "  <fileserve>0</fileserve>\n"
                   "  <paths><logdir>" + dir.path() +
                   "</logdir><webroot>/usr/share/icecast2/web</webroot>"
                   "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
                   "  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>2</loglevel></logging>\n"
                   "  <security><chroot>0</chroot>" + owner + "</security>\n"
                   "</icecast>\n",
               0644);
}

Icecast::~Icecast() { stop(); }

bool Icecast::start(std::string& why) {
    process_ = new LiveProcess({"icecast2", "-c", config_});
    // Ready when its own status page answers: a port that merely takes
    // connections may be another program's that took it first (this Icecast
    // then ends, unable to listen there).
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Stops early if the program ends, rather than using up the full 20 seconds.
    while (process_->started() && !process_->ended() && Clock::now() < deadline) {
        if (http_status(port_, "/status-json.xsl") == 200) return true;
        // Asked again a moment later: the server is starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "icecast2 did not answer on port " + std::to_string(port_) + ": " + process_->out() + process_->err();
    return false;
}

// Can be called repeatedly, as the destructor does after an explicit stop: the pointer is null
// once the process is gone.
void Icecast::stop() {
    if (process_ == nullptr) return;
    process_->stop(10);
    delete process_;
    process_ = nullptr;
}

// Only the title is escaped; `mount` goes into the query as it stands. True means Icecast answered
// 200.
bool Icecast::set_title(const std::string& mount, const std::string& title) {
    return http_status(port_, "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + url_encoded(title),
                       "Authorization: Basic " + base64("admin:adminpw") + "\r\n") == 200;
}

// --------------------------------------------------------------- Ezstream

Ezstream::Ezstream(const TempDir& dir, const std::string& file, int port, const std::string& mount)
    : config_(dir.file("ezstream.xml")), port_(port), mount_(mount) {
    // ezstream refuses a configuration others may read (it holds the password).
    write_text(config_,
               "<ezstream>\n"
               "  <servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                   std::to_string(port) +
                   "</port><password>srcpw</password></server></servers>\n"
                   "  <streams><stream><mountpoint>" + mount +
                   "</mountpoint><format>MP3</format><stream_name>Test Station</stream_name>"
                   "<stream_genre>Test Tones</stream_genre></stream></streams>\n"
                   "  <intakes><intake><type>file</type><filename>" + file +
                   "</filename></intake></intakes>\n"
                   "  <metadata><no_updates>Yes</no_updates></metadata>\n"
                   "</ezstream>\n",
               0600);
}

Ezstream::~Ezstream() { stop(); }

// All attempts share one 20-second deadline. `why` gathers the output of each failed attempt, so
// it can hold text even when a later one succeeds.
bool Ezstream::start(std::string& why) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // ezstream gives up when its first connection fails; it is started again
    // (a few times) rather than failing the test on one refused connection.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Ends and frees the process of the previous attempt before the pointer is replaced.
        stop();
        process_ = new LiveProcess({"ezstream", "-c", config_});
        while (Clock::now() < deadline && !process_->ended()) {
            if (http_status(port_, mount_) == 200) return true;
            // The source is connecting; asked again a moment later.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why += "the mount " + mount_ + " did not play: " + process_->out() + process_->err();
        if (Clock::now() >= deadline) break;
    }
    return false;
}

void Ezstream::stop() {
    if (process_ == nullptr) return;
    process_->stop(10);
    delete process_;
    process_ = nullptr;
}

// ------------------------------------------------------------- TestServer

TestServer::TestServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(a.sin_port);
    // The socket is already listening, so a client may connect before the thread reaches accept:
    // the kernel queues it.
    thread_ = std::thread([this, fd] { run(fd); });
}

TestServer::~TestServer() {
    if (wake_[1] >= 0) {
        // Wakes the thread from whichever poll it is in. The pipe may be closed only after the
        // join, because the thread polls it until then.
        const char c = 'x';
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

std::string TestServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Gives each accepted connection the next answer in turn, one client at a time, and stops
// listening when the answers run out.
void TestServer::run(int listen_fd) {
    // Waits for `fd` to be ready for `events`; false when the server is to end.
    auto ready = [this](int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0) continue;
            // The byte is never read, so the pipe stays readable and each later call returns false
            // too, which unwinds all the loops below.
            if (p[1].revents != 0) return false;
            if (p[0].revents != 0) return true;
        }
    };
    for (const Answer& answer : answers_) {
        if (!ready(listen_fd, POLLIN)) break;
        const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[1024];
        // Reads up to the blank line that ends the headers; a request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos && ready(c, POLLIN)) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer goes out, so a client that has its answer can rely on
            // finding its request in requests().
            requests_ += request;
        }
        const std::string all = answer.head + answer.body;
        size_t sent = 0;
        bool going = true;
        while (going && sent < all.size()) {
            going = ready(c, POLLOUT);
            // MSG_DONTWAIT sends only what fits, so a client that stops reading leaves the thread
            // in poll, where the wake pipe still reaches it. MSG_NOSIGNAL turns a vanished client
            // into an error instead of a SIGPIPE that could end the test program.
            const ssize_t n = going ? send(c, all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
            if (n < 0 && errno != EAGAIN) going = false;
            if (n > 0) sent += static_cast<size_t>(n);
        }
        // Stalled: nothing more, until the client goes or the server ends.
        while (going && answer.stall && ready(c, POLLIN)) {
            // Whatever the client still sends is dropped; 0 means it has closed its side.
            if (recv(c, buf, sizeof buf, 0) <= 0) break;
        }
        close(c);
    }
    // Later connections are refused.
    close(listen_fd);
}
