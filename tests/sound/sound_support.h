// Real sound systems for the sound tests: a private PulseAudio server with a
// null sink, a recorder of that sink's monitor, temporary folders and
// helpers to compare PCM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A child process with standard output and error sent to files, in a
// process group of its own, with the current environment.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& stdout_path,
                    const std::string& stderr_path, const std::string& stdin_path = "/dev/null");
// The same with standard input a pipe; *stdin_fd receives its write end.
pid_t spawn_with_pipe(const std::vector<std::string>& argv, const std::string& stdout_path,
                      const std::string& stderr_path, int* stdin_fd);
// Waits for the child; returns its exit status, or 128 + signal.
int wait_process(pid_t pid);
// Waits up to `limit` for the child; -1 (and the child killed) if it is
// still running then.
int wait_within(pid_t pid, std::chrono::milliseconds limit);
// Runs to the end; returns the exit status.
int run_process(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null",
                const std::string& stderr_path = "/dev/null");

// A headless PulseAudio server of our own: one null sink "out" at the given
// rate, the native protocol on a socket in a temporary folder, no
// authentication. The constructor points PULSE_SERVER and the server's
// paths at that folder in this process, so every client started from here
// reaches this server; the destructor stops it and restores them.
class PrivatePulse {
public:
    explicit PrivatePulse(int rate);
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool running() const { return pid_ > 0; }
    // Why the start failed, with the server's log.
    const std::string& failure() const { return failure_; }
    // Kills the server at once (SIGKILL), as a crashing server would go.
    void kill_now();
    // A new server at the same address, after kill_now() (or killing the
    // running one first). False, with failure() set, when it does not answer.
    bool start_again();
    // Stops the server's process (SIGSTOP) or lets it go on (SIGCONT): a
    // server that neither plays nor answers, then comes back.
    void freeze(bool frozen);
    // Suspends sink "out" or resumes it (pactl suspend-sink): the server
    // answers but plays nothing, so its streams fill up and wait.
    bool suspend(bool suspended);
    std::string server() const { return "unix:" + dir_.file("native"); }

private:
    bool start();
    TempDir dir_;
    std::vector<ScopedEnv*> env_;
    std::string binary_;
    int rate_ = 0;
    pid_t pid_ = -1;
    std::string failure_;
};

// A private PipeWire session: a session bus of its own (dbus-daemon, which
// WirePlumber needs), pipewire, wireplumber and pipewire-pulse in a runtime
// folder of their own, with a null sink "out" at the given rate as the
// default sink and the graph's clock forced to that rate (no resampling).
// Like PrivatePulse, it points PULSE_SERVER and the session's paths at that
// folder in this process for its lifetime.
class PrivatePipeWire {
public:
    explicit PrivatePipeWire(int rate);
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    bool running() const { return ready_; }
    const std::string& failure() const { return failure_; }
    std::string server() const { return "unix:" + dir_.file("pulse/native"); }

private:
    pid_t start(const std::vector<std::string>& argv, const std::string& log);
    TempDir dir_;
    std::vector<ScopedEnv*> env_;
    std::vector<pid_t> pids_;  // started in order, stopped in reverse
    bool ready_ = false;
    std::string failure_;
};

// Records the monitor of sink "out" as raw s16le stereo into a file with a
// small latency (10 ms unless told), so that the file grows almost in real time.
class MonitorRecorder {
public:
    MonitorRecorder(int rate, std::string path, int latency_ms = 10);
    ~MonitorRecorder();  // stop()
    // Waits until the recording runs (data arrive); false after 10 s.
    bool wait_started();
    // Frames in the file so far.
    size_t frames_so_far() const;
    // Stops the recorder (SIGTERM) and returns everything recorded.
    std::vector<int16_t> stop();

private:
    std::string path_;
    pid_t pid_ = -1;
};

// The decoded PCM of a stream, as the player hands it to the device: the
// build's decode-speed -o (with -H for half rate), into a file in `dir`.
std::vector<int16_t> decoded(const TempDir& dir, const std::string& stream, bool half = false);

// Deterministic stereo noise, interleaved; no sample is zero, so that silence
// in a recording marks exactly where the sound stopped.
std::vector<int16_t> make_noise(size_t frames, uint32_t seed);

std::vector<int16_t> read_samples(const std::string& path);
std::vector<char> read_bytes(const std::string& path);
std::string slurp_text(const std::string& path);

// Index (in frames) of the first frame with a non-zero sample, or npos.
size_t first_sound_frame(const std::vector<int16_t>& pcm);
// Index (in frames) one past the last frame with a non-zero sample, or 0.
size_t end_of_sound_frame(const std::vector<int16_t>& pcm);

// Describes where `recorded` stops holding `expected` bit for bit after
// aligning the first sound of both; empty when it holds all of it.
std::string compare_aligned(const std::vector<int16_t>& recorded,
                            const std::vector<int16_t>& expected);

// The gaps of a recording against the PCM it should hold, after aligning the
// first sound of both: each place where the recording leaves the PCM with a
// run of zeros or a jump, and then holds it again from some later frame.
struct Gap {
    size_t at;      // frame of the PCM (from its first sound) where it happens
    size_t zeros;   // zero frames in the recording there
    size_t lost;    // frames of the PCM never recorded
};
struct GapReport {
    std::vector<Gap> gaps;
    std::string wrong;  // empty, or where the recording stops holding the PCM for good
    std::string describe() const;
};
GapReport find_gaps(const std::vector<int16_t>& recorded, const std::vector<int16_t>& expected);

// Writes an ALSA configuration (~/.asoundrc) into `home` whose default
// device is `pcm_definition` (the body of pcm.!default).
void write_asoundrc(const std::string& home, const std::string& pcm_definition);
// Makes alsa-lib read its configuration again (HOME changed).
void reload_alsa_config();

// A program on PATH, or empty when it is not there.
std::string find_program(const std::string& name);
// The pulseaudio server binary, or empty when it is not installed.
std::string find_pulseaudio();
// ALSA's PulseAudio plugin (package libasound2-plugins).
bool alsa_pulse_plugin_installed();
