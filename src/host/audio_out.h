// Real-time sound output of the host: signed 16-bit PCM, interleaved, to the
// PulseAudio server when one answers, otherwise to ALSA's "default" device.
//
// The sound system's buffer is kept small (about 60 ms with PulseAudio, 80 ms
// with ALSA), so write() blocks at the playing pace and drop() silences the
// output almost at once. One thread at a time uses an AudioOutput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace harlune {

class AudioOutput {
public:
    enum class Backend { none, pulse, alsa };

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

    // Plays `frames` frames (channels samples each, interleaved), waiting while
    // the sound system's buffer is full. False when the output is gone (the
    // server went away, the device failed); error() then says why.
    bool write(const int16_t* interleaved, size_t frames);

    // Discards what the sound system still holds, so the sound ends now. The
    // stream stays open and can be written again.
    void drop();

    // Waits until everything written has been played.
    void drain();

    // Closes the stream without playing what is still buffered (call drain()
    // first to hear the end). Safe to call when not open.
    void close();

    bool is_open() const { return backend_ != Backend::none; }
    Backend backend() const { return backend_; }
    // "PulseAudio", "ALSA", or "" when not open.
    const char* backend_name() const;
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const std::string& error() const { return error_; }

private:
    bool open_pulse(int rate, int channels, std::string& why);
    bool open_alsa(int rate, int channels, std::string& why);

    Backend backend_ = Backend::none;
    void* handle_ = nullptr;  // pa_simple* or snd_pcm_t*
    int rate_ = 0;
    int channels_ = 0;
    bool pulse_silent_ = false;  // a server took the connection and never answered
    std::string error_;
};

}  // namespace harlune
