/*
 * Runs private sound servers as child processes, records what they play and compares the recorded
 * samples with expected ones. The server classes point environment variables into a temporary
 * directory before they start a process, so that children and the test itself reach the private
 * server. Their destructors end the processes first and then put the old environment back.
 * Children write to files, which supply the recorded samples, the logs quoted in failure texts and
 * the answers of helper programs. Samples are interleaved 16-bit stereo, and the comparisons line
 * two recordings up at their first nonzero sample, so silence before the sound does not count.
 */
#include "sound_support.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so a failure text can quote a log that
// was not created yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With WNOHANG, waitpid gives 0 while the child still runs. Once it has ended, this call reaps it:
// the exit status is lost to later callers, and a further call gets -1, which also reads as not
// alive.
bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

// Whether the variable existed is kept apart from its value, because a variable set to an empty
// string must come back as empty and not be removed.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {

// stdin_path names a file to open, or stdin_pipe (>= 0) is dup'ed onto 0.
pid_t spawn_impl(const std::vector<std::string>& argv, const std::string& stdout_path,
                 const std::string& stderr_path, const std::string& stdin_path, int stdin_pipe,
                 int close_in_child) {
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn has
    // returned. The cast is needed for the C signature; the strings are not written to.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_pipe >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdin_pipe, 0);
        posix_spawn_file_actions_addclose(&fa, stdin_pipe);
        // The child must not keep the write end of its own input pipe: while any process holds
        // that end open, reading from the pipe does not come to an end of file.
        posix_spawn_file_actions_addclose(&fa, close_in_child);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child gets its own process group, so that signals aimed at the test
    // (a terminal's Ctrl-C) do not reach it twice and it can be ended alone.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // The child receives the environment as it is at this moment, so a ScopedEnv has to be in
    // place before the call. Errors come back as the return value, not through errno.
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    return pid;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& stdout_path,
                    const std::string& stderr_path, const std::string& stdin_path) {
    return spawn_impl(argv, stdout_path, stderr_path, stdin_path, -1, -1);
}

// On success the caller owns the write end and closes it to end the child's input. On failure
// *stdin_fd is left untouched and both pipe ends are closed here.
pid_t spawn_with_pipe(const std::vector<std::string>& argv, const std::string& stdout_path,
                      const std::string& stderr_path, int* stdin_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = spawn_impl(argv, stdout_path, stderr_path, "", fds[0], fds[1]);
    // The read end belongs to the child alone. If the parent kept a copy, writing after the
    // child's end could fill the pipe and block instead of failing with EPIPE.
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return -1;
    }
    *stdin_fd = fds[1];
    return pid;
}

// Codes follow the shell's convention: an exit gives its own code, a signal gives 128 plus its
// number, so SIGKILL (9) gives 137. A child that was already reaped gives -1.
int wait_process(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Polls every 5 ms so that a hanging child cannot hold the test. An end within the limit gives the
// same codes as wait_process; a child killed at the limit gives -1.
int wait_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    wait_process(pid);
    return -1;
}

// A return of -1 covers a program that could not be started as well as a failed wait. There is no
// time limit here, so a program that hangs blocks the caller.
int run_process(const std::vector<std::string>& argv, const std::string& stdout_path,
                const std::string& stderr_path) {
    pid_t pid = spawn_process(argv, stdout_path, stderr_path);
    if (pid < 0) return -1;
    return wait_process(pid);
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // The bound includes dirs.size() so that the last entry is tried too. For "/a:/b", of length
    // 5, pos goes 0, 3 and then 6, which ends the loop.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        // An empty PATH entry, which a shell would take as the current directory, is skipped.
        if (end > pos && access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return "";
}

std::string find_pulseaudio() { return find_program("pulseaudio"); }

// Looks for the module's file without loading it. A library directory outside this list counts as
// not installed.
bool alsa_pulse_plugin_installed() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        std::string p = std::string(dir) + "/alsa-lib/libasound_module_pcm_pulse.so";
        if (access(p.c_str(), R_OK) == 0) return true;
    }
    return false;
}

PrivatePulse::PrivatePulse(int rate) {
    std::string binary = find_pulseaudio();
    // Checked before anything is changed: with a program missing, the environment stays as it was
    // and failure_ says what to install.
    if (binary.empty() || find_program("pactl").empty() || find_program("parec").empty()) {
        failure_ = "pulseaudio, pactl or parec is missing (apt-get install pulseaudio pulseaudio-utils)";
        return;
    }
    const std::string& d = dir_.path();
    mkdir(dir_.file("run").c_str(), 0700);
    mkdir(dir_.file("state").c_str(), 0700);
    mkdir(dir_.file("home").c_str(), 0700);
    // These must be set before start(), since both the server and the pactl that probes it inherit
    // them. They stay in force until the destructor, so later clients and recorders reach this
    // server as well.
    env_.push_back(new ScopedEnv("XDG_RUNTIME_DIR", d));
    env_.push_back(new ScopedEnv("PULSE_RUNTIME_PATH", dir_.file("run")));
    env_.push_back(new ScopedEnv("PULSE_STATE_PATH", dir_.file("state")));
    env_.push_back(new ScopedEnv("PULSE_COOKIE", dir_.file("cookie")));
    env_.push_back(new ScopedEnv("PULSE_SERVER", server()));
    env_.push_back(new ScopedEnv("HOME", dir_.file("home")));
    // No session bus: the server would otherwise look for one.
    env_.push_back(new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", "disabled:"));

    binary_ = binary;
    rate_ = rate;
    start();
}

// Also serves start_again(), so it relies on binary_, rate_ and the directories from the
// constructor alone. The socket path stays the same, which lets clients find the new server where
// the old one was.
bool PrivatePulse::start() {
    std::string r = std::to_string(rate_);
    // Without daemonizing, pid_ is the server itself, so the signals sent later reach it. -n
    // leaves out the default startup script, so the modules named here are the ones loaded, and
    // the idle time of -1 keeps the server up with no client connected.
    std::vector<std::string> argv = {
        binary_, "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "-n",
        "--disable-shm=yes", "--system=no", "--realtime=no", "--high-priority=no",
        "--log-target=stderr",
        "-L", "module-null-sink sink_name=out rate=" + r + " format=s16le channels=2 norewinds=1",
        "-L", "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" +
                  dir_.file("native")};
    failure_.clear();
    pid_ = spawn_process(argv, "/dev/null", dir_.file("server.log"));
    if (pid_ < 0) {
        failure_ = "cannot start " + binary_;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before each probe, so a server that fails at once is reported with its log and
        // not after 20 seconds. The child is reaped by then, and pid_ is reset so that nothing
        // signals a process number the system may give out again.
        if (!alive(pid_)) {
            pid_ = -1;
            failure_ = "the pulseaudio server ended at start:\n" + slurp(dir_.file("server.log"));
            return false;
        }
        // An answer from pactl shows that the server accepts connections, which the mere existence
        // of its socket would not.
        if (run_process({"pactl", "info"}) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Killed before the log is read, so the text holds everything the server wrote.
    kill_now();
    failure_ = "the pulseaudio server did not answer:\n" + slurp(dir_.file("server.log"));
    return false;
}

bool PrivatePulse::start_again() {
    kill_now();
    return start();
}

// SIGKILL leaves the server no chance to take leave of its clients, and it works on a frozen
// server too. Without a running server this does nothing, so it may be called twice.
void PrivatePulse::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_process(pid_);
        pid_ = -1;
    }
}

// A stopped process keeps its sockets open but reads nothing from them, so clients see a server
// that has gone silent, not a closed connection.
void PrivatePulse::freeze(bool frozen) {
    if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

// The request goes through the server itself, which must therefore not be frozen: it could not
// answer pactl.
bool PrivatePulse::suspend(bool suspended) {
    return run_process({"pactl", "suspend-sink", "out", suspended ? "1" : "0"}) == 0;
}

PrivatePulse::~PrivatePulse() {
    // A stopped process does not act on SIGTERM until it is continued, so without this a frozen
    // server would use up the whole five seconds.
    freeze(false);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (alive(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (alive(pid_)) kill(pid_, SIGKILL);
        // If alive() has already reaped the server this returns at once; after the SIGKILL it does
        // the reaping.
        wait_process(pid_);
    }
    for (auto it = env_.rbegin(); it != env_.rend(); ++it) delete *it;
}

// The monitor of the sink "out" carries what that sink plays, so the server must be up and have
// that sink. If the spawn fails, pid_ is negative and wait_started() returns false.
MonitorRecorder::MonitorRecorder(int rate, std::string path, int latency_ms) : path_(std::move(path)) {
    pid_ = spawn_process({"parec", "--device=out.monitor", "--format=s16le",
                          "--rate=" + std::to_string(rate), "--channels=2", "--raw",
                          "--latency-msec=" + std::to_string(latency_ms)},
                         path_, path_ + ".log");
}

// Each started process is remembered in order, for the watch in wait_for and for the destructor. A
// failed spawn is not recorded, and shows as a wait that runs out.
pid_t PrivatePipeWire::start(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = spawn_process(argv, "/dev/null", dir_.file(log));
    if (pid > 0) pids_.push_back(pid);
    return pid;
}

PrivatePipeWire::PrivatePipeWire(int rate) {
    for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-metadata", "pactl", "parec"}) {
        if (find_program(p).empty()) {
            failure_ = std::string(p) + " is missing (apt-get install pipewire wireplumber pipewire-pulse dbus-daemon pulseaudio-utils)";
            return;
        }
    }
    mkdir(dir_.file("home").c_str(), 0700);
    env_.push_back(new ScopedEnv("XDG_RUNTIME_DIR", dir_.path()));
    env_.push_back(new ScopedEnv("PIPEWIRE_RUNTIME_DIR", dir_.path()));
    env_.push_back(new ScopedEnv("PULSE_RUNTIME_PATH", dir_.file("pulse")));
    env_.push_back(new ScopedEnv("PULSE_SERVER", server()));
    env_.push_back(new ScopedEnv("HOME", dir_.file("home")));
    env_.push_back(new ScopedEnv("XDG_CONFIG_HOME", dir_.file("home/.config")));
    env_.push_back(new ScopedEnv("XDG_STATE_HOME", dir_.file("home/.state")));
    env_.push_back(new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("bus")));
    // The condition is tried before the processes are checked, then every 50 ms for up to 20
    // seconds. One ended process fails the wait early, whichever it is, because the later steps
    // need them all.
    auto wait_for = [&](const std::function<bool()>& ready, const char* what) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            for (pid_t pid : pids_) {
                if (!alive(pid)) {
                    failure_ = std::string("a PipeWire process ended while waiting for ") + what + ":\n" +
                               slurp(dir_.file("pipewire.log")) + slurp(dir_.file("wireplumber.log")) +
                               slurp(dir_.file("pipewire-pulse.log"));
                    return false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        failure_ = std::string("PipeWire: no ") + what + " within 20 s:\n" + slurp(dir_.file("pipewire.log")) +
                   slurp(dir_.file("wireplumber.log")) + slurp(dir_.file("pipewire-pulse.log"));
        return false;
    };
    // The order matters: the bus comes first, then pipewire, and after its socket exists
    // wireplumber and pipewire-pulse, which connect to it. Each wait returns from the constructor
    // on failure, leaving ready_ unset.
    start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_.file("bus")}, "dbus.log");
    if (!wait_for([&] { return access(dir_.file("bus").c_str(), F_OK) == 0; }, "session bus")) return;
    start({"pipewire"}, "pipewire.log");
    if (!wait_for([&] { return access(dir_.file("pipewire-0").c_str(), F_OK) == 0; }, "pipewire socket")) return;
    start({"wireplumber"}, "wireplumber.log");
    start({"pipewire-pulse"}, "pipewire-pulse.log");
    if (!wait_for([&] { return run_process({"pactl", "info"}) == 0; }, "pipewire-pulse answer")) return;
    const std::string r = std::to_string(rate);
    // The forced clock rate matches the rate of the null sink loaded next, so the graph does not
    // resample between them.
    if (run_process({"pw-metadata", "-n", "settings", "0", "clock.force-rate", r}) != 0) {
        failure_ = "pw-metadata could not set the clock rate";
        return;
    }
    if (run_process({"pactl", "load-module", "module-null-sink", "sink_name=out", "rate=" + r, "format=s16le",
                     "channels=2"}) != 0) {
        failure_ = "pactl could not load the null sink";
        return;
    }
    // WirePlumber makes the sink the default once it has seen it.
    ready_ = wait_for(
        [&] {
            // Asked again on every poll, since an early request may come before the session
            // manager knows the sink. The exit code is ignored; what counts is the default the
            // server then reports.
            run_process({"pactl", "set-default-sink", "out"});
            run_process({"pactl", "info"}, dir_.file("info.txt"));
            // The newline in the search text keeps a sink whose name merely begins with "out" from
            // matching.
            return slurp(dir_.file("info.txt")).find("Default Sink: out\n") != std::string::npos;
        },
        "default sink");
}

PrivatePipeWire::~PrivatePipeWire() {
    // Last started, first ended: clients go before pipewire, and the bus goes last.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        kill(*it, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (alive(*it) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (alive(*it)) kill(*it, SIGKILL);
        wait_process(*it);
    }
    for (auto it = env_.rbegin(); it != env_.rend(); ++it) delete *it;
}

// Harmless after an explicit stop(): pid_ is -1 by then, and the file is just read once more.
MonitorRecorder::~MonitorRecorder() { stop(); }

bool MonitorRecorder::wait_started() {
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The monitor delivers silence too, so the first frame arrives without any sound being
        // played. Sound started after this point is recorded from its beginning.
        if (frames_so_far() > 0) return true;
        if (!alive(pid_)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

size_t MonitorRecorder::frames_so_far() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return 0;
    // A frame is two channels of two bytes. A partly written frame is rounded down, and a file
    // that does not exist yet counts as zero frames.
    return static_cast<size_t>(st.st_size) / 4;
}

std::vector<int16_t> MonitorRecorder::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting for the end before reading means the file no longer grows. A second stop()
        // returns the same samples.
        wait_process(pid_);
        pid_ = -1;
    }
    return read_samples(path_);
}

std::vector<int16_t> decoded(const TempDir& dir, const std::string& stream, bool half) {
    const std::string decoder = std::string(HARLUNE_BINARY_DIR) + "/decode-speed";
    const std::string out = dir.file("decoded.raw");
    std::vector<std::string> argv = {decoder, "-o", out, stream};
    // The option goes right behind the program name, ahead of -o, because the stream has to stay
    // the last argument. A decoder that fails gives an empty result.
    if (half) argv.insert(argv.begin() + 1, "-H");
    if (run_process(argv) != 0) return {};
    return read_samples(out);
}

std::vector<int16_t> make_noise(size_t frames, uint32_t seed) {
    std::vector<int16_t> pcm(frames * 2);
    // The xorshift state must not be zero, or each later value would be zero as well. Seeds 0 and
    // 1 therefore give the same noise.
    uint32_t x = seed != 0 ? seed : 1;
    for (auto& s : pcm) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The upper half of the state is the sample. From seed 1 the first state is 270369, and
        // shifted by 16 that gives 4.
        auto v = static_cast<int16_t>(x >> 16);
        // No sample may be zero: zeros mean silence to the functions that find the start of sound
        // and the gaps.
        s = v != 0 ? v : int16_t{1};
    }
    return pcm;
}

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string slurp_text(const std::string& path) {
    std::vector<char> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

std::vector<int16_t> read_samples(const std::string& path) {
    std::vector<char> bytes = read_bytes(path);
    // An odd last byte is dropped: 7 bytes give 3 samples. The bytes are taken in the machine's
    // own order, which fits s16le on a little-endian machine.
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// One nonzero channel is enough: for 0, 0, 0, 5 the index is 3 and the frame is 1. Silence or an
// empty recording gives npos, which callers must test before they compute with it.
size_t first_sound_frame(const std::vector<int16_t>& pcm) {
    for (size_t i = 0; i < pcm.size(); ++i)
        if (pcm[i] != 0) return i / 2;
    return std::string::npos;
}

// Gives the frame after the last one with sound, so it can serve as a length: 0, 5, 0, 0 gives 1,
// and silence gives 0.
size_t end_of_sound_frame(const std::vector<int16_t>& pcm) {
    for (size_t i = pcm.size(); i > 0; --i)
        if (pcm[i - 1] != 0) return (i - 1) / 2 + 1;
    return 0;
}

// An empty string means a match; otherwise the first difference is described. The recording may
// run on past the expected samples, and what follows them is not looked at.
std::string compare_aligned(const std::vector<int16_t>& recorded,
                            const std::vector<int16_t>& expected) {
    size_t rec_start = first_sound_frame(recorded);
    size_t exp_start = first_sound_frame(expected);
    if (exp_start == std::string::npos) return "the expected PCM is silent";
    if (rec_start == std::string::npos) return "the recording is silent";
    size_t exp_frames = expected.size() / 2 - exp_start;
    size_t rec_frames = recorded.size() / 2 - rec_start;
    for (size_t f = 0; f < exp_frames; ++f) {
        if (f >= rec_frames) {
            std::ostringstream o;
            o << "the recording ends after " << f << " of " << exp_frames << " frames";
            return o.str();
        }
        for (size_t c = 0; c < 2; ++c) {
            int16_t want = expected[(exp_start + f) * 2 + c];
            int16_t got = recorded[(rec_start + f) * 2 + c];
            if (want != got) {
                std::ostringstream o;
                o << "frame " << f << " channel " << c << ": recorded " << got << ", expected "
                  << want << " (sound starts at recorded frame " << rec_start << ")";
                return o.str();
            }
        }
    }
    return "";
}

// Walks both recordings with one cursor each and, at a difference, skips the zero frames and looks
// for the place where the expected samples go on. Gaps found before a failure stay in the report
// next to its wrong text.
GapReport find_gaps(const std::vector<int16_t>& recorded, const std::vector<int16_t>& expected) {
    constexpr size_t kResync = 64;  // frames that must match again after a gap
    GapReport report;
    const size_t rs = first_sound_frame(recorded);
    const size_t es = first_sound_frame(expected);
    if (es == std::string::npos) {
        report.wrong = "the expected PCM is silent";
        return report;
    }
    if (rs == std::string::npos) {
        report.wrong = "the recording is silent";
        return report;
    }
    const size_t rn = recorded.size() / 2 - rs;
    const size_t en = expected.size() / 2 - es;
    auto rec = [&](size_t f, size_t c) { return recorded[(rs + f) * 2 + c]; };
    auto exp = [&](size_t f, size_t c) { return expected[(es + f) * 2 + c]; };
    auto same = [&](size_t e, size_t r) { return exp(e, 0) == rec(r, 0) && exp(e, 1) == rec(r, 1); };
    // i counts expected frames and j recorded ones, both from the start of sound. They drift apart
    // by the zeros inserted and the frames lost.
    size_t i = 0, j = 0;
    while (i < en) {
        if (j >= rn) {
            std::ostringstream o;
            o << "the recording ends after " << i << " of " << en << " frames";
            report.wrong = o.str();
            return report;
        }
        if (same(i, j)) {
            ++i;
            ++j;
            continue;
        }
        // z may be 0: then frames are missing with no silence in their place. Zero frames of the
        // PCM itself that directly follow a gap are counted here too, and so also as lost.
        size_t z = 0;
        while (j + z < rn && rec(j + z, 0) == 0 && rec(j + z, 1) == 0) ++z;
        // Where the PCM goes on after the gap: the next kResync frames match.
        size_t found = std::string::npos;
        // The search starts at i, so the nearest match wins and the loss reported is the smallest
        // that fits.
        for (size_t k = i; k < en && found == std::string::npos; ++k) {
            size_t m = 0;
            while (m < kResync && k + m < en && j + z + m < rn && same(k + m, j + z + m)) ++m;
            // Near the end fewer than kResync frames are left, so a match that reaches the last
            // expected frame is accepted as well.
            if (m == kResync || (m > 0 && k + m == en)) found = k;
        }
        if (found == std::string::npos) {
            std::ostringstream o;
            o << "frame " << i << ": recorded " << rec(j, 0) << "," << rec(j, 1) << ", expected " << exp(i, 0) << ","
              << exp(i, 1) << ", and the PCM does not go on after it";
            report.wrong = o.str();
            return report;
        }
        // If frames 100 to 109 are replaced by 3 zero frames, i is 100, z is 3 and found is 110,
        // so the gap is stored as 100, 3, 10. With z at 0, found cannot equal i, because that pair
        // has just differed; so at least one cursor moves and the loop ends.
        report.gaps.push_back({i, z, found - i});
        i = found;
        j += z;
    }
    return report;
}

std::string GapReport::describe() const {
    std::ostringstream o;
    o << gaps.size() << " gap(s)";
    for (const Gap& g : gaps) o << "; at frame " << g.at << ": " << g.zeros << " zero frames, " << g.lost << " lost";
    if (!wrong.empty()) o << "; wrong: " << wrong;
    return o.str();
}

void write_asoundrc(const std::string& home, const std::string& pcm_definition) {
    std::ofstream out(home + "/.asoundrc");
    // The exclamation mark makes ALSA replace its existing default device instead of merging this
    // definition into it.
    out << "pcm.!default {\n" << pcm_definition << "\n}\n";
}

// ALSA keeps its parsed configuration for the whole process. Dropping it makes the next open read
// the files again, so this belongs after HOME or .asoundrc has changed.
void reload_alsa_config() { snd_config_update_free_global(); }
