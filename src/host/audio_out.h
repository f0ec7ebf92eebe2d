// Real-time sound output of the host: signed 16-bit PCM, interleaved, to the
// PulseAudio server when one answers, otherwise to ALSA's "default" device.
//
// The sound system holds about a quarter of a second (kTargetMs), so that a
// writer delayed by the scheduler does not leave it dry; it asks for more in
// pieces of at least kChunkMs. Nothing here waits on the sound system without
// a bound: wait_room() gives up after its time limit or when another thread
// calls wake(), so a frozen server or a suspended sink never holds the
// writer's caller for long. The PulseAudio client has no thread of its own:
// it runs in the thread that uses the output, at that thread's priority. One
// thread at a time uses the output; wake() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct pa_mainloop;

namespace harlune {

// Raises the calling thread's scheduling priority as far as the system lets
// it: the round-robin real-time class, else a lower nice value. Failing is no
// error; returns what was obtained ("real-time", "nice N" or "").
std::string raise_thread_priority();

class AudioOutput {
public:
    enum class Backend { none, pulse, alsa };

    // What the sound system is asked to hold, and the least it asks for.
    static constexpr int kTargetMs = 250;
    static constexpr int kChunkMs = 50;

    AudioOutput();
    ~AudioOutput();  // close()
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Opens a stream at `rate` Hz with 1 or 2 channels: PulseAudio first, then
    // ALSA. On failure returns false and error() names each backend and why
    // it failed. Never waits for long: no server is spawned, and a server
    // that takes the connection but does not answer within two seconds makes
    // open fail without trying ALSA (whose configuration would wait for it).
    bool open(int rate, int channels = 2);

    // Opens the output again at the rate and channel count it had, through
    // the sound system it used (no other is tried), after it was lost. False
    // when it cannot; error() then says why.
    bool reopen();

    // Frames written that the sound system has not played yet, as it last
    // told (PulseAudio interpolates its timing between reports); -1 when it
    // does not know.
    long queued_frames();

    // Frames that one write of a chunk carries: kChunkMs at the stream's rate.
    size_t chunk_frames() const { return chunk_frames_; }

    // Waits until the sound system takes at least `frames` frames, at most
    // `timeout_ms`, or until wake(). Returns the frames it takes now (0 when
    // it gave up), or -1 when the output is gone; error() then says why.
    long wait_room(size_t frames, int timeout_ms);
    // Ends a wait_room() now; callable from any thread.
    void wake();

    // Plays `frames` frames (channels samples each, interleaved), waiting while
    // the sound system's buffer is full. False when the output is gone (the
    // server went away, the device failed); error() then says why.
    bool write(const int16_t* interleaved, size_t frames);

    // Discards what the sound system still holds, so the sound ends now. The
    // stream stays open and can be written again. Does not wait for the
    // sound system's answer.
    void drop();

    // Waits until everything written has been played (at most the buffered
    // time and two seconds more).
    void drain();

    // Closes the stream without playing what is still buffered (call drain()
    // first to hear the end). Safe to call when not open; does not wait for
    // the sound system.
    void close();

    bool is_open() const { return backend_ != Backend::none; }
    Backend backend() const { return backend_; }
    // "PulseAudio", "ALSA", or "" when not open.
    const char* backend_name() const;
    // The PulseAudio server's address or the ALSA device's name; "" when not open.
    const std::string& where() const { return where_; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const std::string& error() const { return error_; }

private:
    struct Pulse;
    bool open_pulse(int rate, int channels, std::string& why);
    bool open_alsa(int rate, int channels, std::string& why);
    long pulse_room(size_t frames, int timeout_ms);
    long alsa_room(size_t frames, int timeout_ms);
    bool pulse_write(const int16_t* interleaved, size_t frames);
    bool alsa_write(const int16_t* interleaved, size_t frames);
    bool pulse_iterate(int timeout_ms, bool wakeable);
    void pulse_send_queued();

    Backend backend_ = Backend::none;
    Backend opened_ = Backend::none;  // the sound system last opened, for reopen()
    Pulse* pulse_ = nullptr;
    void* alsa_ = nullptr;  // snd_pcm_t*
    int rate_ = 0;
    int channels_ = 0;
    size_t chunk_frames_ = 0;
    bool pulse_silent_ = false;  // a server took the connection and never answered
    std::string where_;
    std::string error_;

    std::atomic<bool> woken_{false};
    // The PulseAudio main loop that wake() may interrupt from another thread
    // (while the output is open), guarded against its closing.
    std::mutex wake_lock_;
    pa_mainloop* wake_loop_ = nullptr;
};

}  // namespace harlune
