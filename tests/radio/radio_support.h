// Servers for the internet radio tests, started by the tests on 127.0.0.1
// on free ports and stopped at the end: Icecast fed by ezstream, and a small
// HTTP and ICY server of our own in a thread, whose answers a test writes. And
// the player as a process whose output is read as it comes, so that a test
// waits for the line it needs (never for a time).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();
// Waits until something accepts connections on the port; false after
// `seconds`.
bool wait_for_port(int port, double seconds);
// The status code of a GET of `path` (0 when there is no answer), with extra
// request header lines.
int http_status(int port, const std::string& path, const std::string& headers = "");

// A child process (a session of its own) whose standard output and error are
// read as they come.
class LiveProcess {
public:
    explicit LiveProcess(const std::vector<std::string>& argv);
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits until `done` holds for the output so far, or the process has
    // ended, or `seconds` have passed; whether it holds.
    bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& done, double seconds);
    bool wait_for_out(const std::string& text, double seconds);
    // Waits for the end; the exit status (128 + signal), or -1 when it had
    // not ended after `seconds` (it is then killed).
    int wait(double seconds);
    // SIGTERM, then SIGKILL after `seconds`; the exit status.
    int stop(double seconds = 10);
    bool ended();
    std::string out();
    std::string err();

private:
    void read_loop(int out_fd, int err_fd);
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool ended_ = false;
    int status_ = -1;
};

// Asks `done` every 20 ms until it holds (true) or `seconds` have passed
// (false): for what shows only in a file, such as a recording that grows.
bool wait_until(const std::function<bool()>& done, double seconds);

// Frames of 1152 stereo samples that a recording growing at `path` holds
// past the board's start-up silence so far.
size_t recorded_frames(const std::string& path);

// Icecast on a port of its own, with a configuration in `dir`; a source
// password "srcpw", admin "admin" / "adminpw". Icecast will not run as root
// unless told to change to another user: then it runs as nobody.
class Icecast {
public:
    Icecast(const TempDir& dir, int port);
    ~Icecast();
    // Starts it and waits until it answers; false (with the reason) when it
    // does not.
    bool start(std::string& why);
    // Stops it (SIGTERM) and waits for its end.
    void stop();
    int port() const { return port_; }
    // Sets the title of a mount, through the admin interface.
    bool set_title(const std::string& mount, const std::string& title);

private:
    std::string config_;
    int port_;
    LiveProcess* process_ = nullptr;
};

// ezstream sending a file to an Icecast mount over and over, as it is (no
// encoder), with a station name and genre.
class Ezstream {
public:
    Ezstream(const TempDir& dir, const std::string& file, int port, const std::string& mount);
    ~Ezstream();
    // Starts it and waits until the mount plays; false (with the reason)
    // when it does not.
    bool start(std::string& why);
    void stop();

private:
    std::string config_;
    int port_;
    std::string mount_;
    LiveProcess* process_ = nullptr;
};

// An HTTP or ICY server in a thread, on a free port: connection k gets
// answer k (its status line and headers up to the empty line, its body),
// then, as the answer says, the end of the connection or a stall until the
// client goes (or the server is destroyed). Connections after the last
// answer are refused (the port is closed). The requests are kept.
class TestServer {
public:
    struct Answer {
        std::string head;
        std::string body;
        bool stall = false;
    };
    explicit TestServer(std::vector<Answer> answers);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    int port() const { return port_; }
    std::string requests();

private:
    void run(int listen_fd);
    std::vector<Answer> answers_;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::string requests_;
};
