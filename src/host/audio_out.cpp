#include "audio_out.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/simple.h>

#include <chrono>

namespace harlune {

namespace {

// Server-side buffering for PulseAudio, in milliseconds.
constexpr int kPulseTargetMs = 60;
constexpr int kPulseMinRequestMs = 10;
constexpr int kPulsePrebufMs = 10;
// How long a server may take to accept the connection.
constexpr int kPulseConnectTimeoutMs = 2000;

// ALSA buffer and period, in microseconds.
constexpr unsigned kAlsaBufferUs = 80000;
constexpr unsigned kAlsaPeriodUs = 10000;

uint32_t bytes_for_ms(int rate, int channels, int ms) {
    return static_cast<uint32_t>(static_cast<int64_t>(rate) * ms / 1000) *
           static_cast<uint32_t>(channels) * 2u;
}

// ALSA prints its own diagnostics on standard error by default; the reason
// of a failure goes into our message instead.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

enum class Probe { answered, absent, silent };

// Asks the default server whether it is there, without spawning one and
// within a time limit; pa_simple_new alone may try to start a server and has
// no time limit. `why` says what went wrong when it did not answer.
Probe pulse_probe(std::string& why) {
    why.clear();
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) {
        why = "cannot create a main loop";
        return Probe::absent;
    }
    Probe result = Probe::absent;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "HARLUNE");
    if (ctx == nullptr) {
        why = "cannot create a context";
    } else if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        why = std::string("cannot connect to the server (") + pa_strerror(pa_context_errno(ctx)) + ")";
    } else {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kPulseConnectTimeoutMs);
        for (;;) {
            pa_context_state_t st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) {
                result = Probe::answered;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(st)) {
                why = std::string("cannot connect to the server (") +
                      pa_strerror(pa_context_errno(ctx)) + ")";
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                why = "the server did not answer within 2 seconds";
                result = Probe::silent;
                break;
            }
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                why = "main loop failed";
                break;
            }
        }
        pa_context_disconnect(ctx);
    }
    if (ctx != nullptr) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return result;
}

}  // namespace

AudioOutput::AudioOutput() = default;

AudioOutput::~AudioOutput() { close(); }

const char* AudioOutput::backend_name() const {
    switch (backend_) {
        case Backend::pulse: return "PulseAudio";
        case Backend::alsa: return "ALSA";
        case Backend::none: break;
    }
    return "";
}

bool AudioOutput::open(int rate, int channels) {
    close();
    error_.clear();
    if (rate <= 0 || (channels != 1 && channels != 2)) {
        error_ = "unsupported sound format";
        return false;
    }
    std::string pulse_why;
    std::string alsa_why;
    bool opened = open_pulse(rate, channels, pulse_why);
    if (!opened) {
        if (pulse_silent_) {
            // ALSA's configuration asks the same server whether it runs (the
            // PulseAudio plugin's hook), which waits 30 seconds for it.
            alsa_why = "not tried, its configuration would wait for the same server";
        } else {
            opened = open_alsa(rate, channels, alsa_why);
        }
    }
    if (opened) {
        rate_ = rate;
        channels_ = channels;
        return true;
    }
    error_ = "PulseAudio: " + pulse_why + "; ALSA default device: " + alsa_why;
    return false;
}

bool AudioOutput::open_pulse(int rate, int channels, std::string& why) {
    Probe probe = pulse_probe(why);
    pulse_silent_ = probe == Probe::silent;
    if (probe != Probe::answered) return false;

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<uint32_t>(rate);
    spec.channels = static_cast<uint8_t>(channels);

    pa_buffer_attr attr{};
    attr.tlength = bytes_for_ms(rate, channels, kPulseTargetMs);
    attr.maxlength = attr.tlength * 2;
    attr.prebuf = bytes_for_ms(rate, channels, kPulsePrebufMs);
    attr.minreq = bytes_for_ms(rate, channels, kPulseMinRequestMs);
    attr.fragsize = static_cast<uint32_t>(-1);

    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "HARLUNE", PA_STREAM_PLAYBACK, nullptr, "playback",
                                 &spec, nullptr, &attr, &err);
    if (s == nullptr) {
        why = std::string("cannot open a playback stream (") + pa_strerror(err) + ")";
        return false;
    }
    handle_ = s;
    backend_ = Backend::pulse;
    return true;
}

bool AudioOutput::open_alsa(int rate, int channels, std::string& why) {
    snd_lib_error_set_handler(alsa_quiet);

    snd_pcm_t* pcm = nullptr;
    // Opened non-blocking: a busy device fails at once instead of waiting.
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        why = std::string("cannot open (") + snd_strerror(err) + ")";
        return false;
    }
    auto fail = [&](const char* what, int code) {
        why = std::string(what) + ": " + snd_strerror(code);
        snd_pcm_close(pcm);
        return false;
    };
    if ((err = snd_pcm_nonblock(pcm, 0)) < 0) return fail("cannot switch to blocking mode", err);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("no configuration", err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("interleaved access", err);
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0)
        return fail("16-bit format", err);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels))) < 0)
        return fail("channel count", err);
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0)) < 0)
        return fail("sample rate", err);
    unsigned period_us = kAlsaPeriodUs;
    unsigned buffer_us = kAlsaBufferUs;
    int dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
    dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("hardware parameters", err);

    snd_pcm_uframes_t buffer_size = 0;
    snd_pcm_uframes_t period_size = 0;
    snd_pcm_get_params(pcm, &buffer_size, &period_size);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return fail("software parameters", err);
    // Start as soon as two periods are queued rather than a whole buffer.
    snd_pcm_uframes_t start = period_size * 2;
    if (start == 0 || start > buffer_size) start = buffer_size;
    snd_pcm_sw_params_set_start_threshold(pcm, sw, start);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period_size != 0 ? period_size : 1);
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return fail("software parameters", err);

    handle_ = pcm;
    backend_ = Backend::alsa;
    return true;
}

bool AudioOutput::write(const int16_t* interleaved, size_t frames) {
    if (backend_ == Backend::pulse) {
        int err = 0;
        if (frames == 0) return true;
        if (pa_simple_write(static_cast<pa_simple*>(handle_), interleaved,
                            frames * static_cast<size_t>(channels_) * 2u, &err) < 0) {
            error_ = std::string("PulseAudio: playback failed: ") + pa_strerror(err);
            return false;
        }
        return true;
    }
    if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(handle_);
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, interleaved, frames);
            if (n < 0) {
                // Underrun, suspend or signal: recover and go on.
                int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
                if (err < 0) {
                    error_ = std::string("ALSA: playback failed: ") + snd_strerror(err);
                    return false;
                }
                continue;
            }
            frames -= static_cast<size_t>(n);
            interleaved += static_cast<size_t>(n) * static_cast<size_t>(channels_);
        }
        return true;
    }
    error_ = "sound output is not open";
    return false;
}

void AudioOutput::drop() {
    if (backend_ == Backend::pulse) {
        int err = 0;
        pa_simple_flush(static_cast<pa_simple*>(handle_), &err);
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(handle_);
        snd_pcm_drop(pcm);
        snd_pcm_prepare(pcm);
    }
}

void AudioOutput::drain() {
    if (backend_ == Backend::pulse) {
        int err = 0;
        pa_simple_drain(static_cast<pa_simple*>(handle_), &err);
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(handle_);
        snd_pcm_drain(pcm);
        snd_pcm_prepare(pcm);
    }
}

void AudioOutput::close() {
    if (backend_ == Backend::pulse) {
        pa_simple_free(static_cast<pa_simple*>(handle_));
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(handle_);
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
    handle_ = nullptr;
    backend_ = Backend::none;
}

}  // namespace harlune
