#include "audio_out.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace harlune {

namespace {

// PulseAudio starts playing once this much is there (and again after a
// flush or an underrun), in milliseconds.
constexpr int kPulsePrebufMs = 10;
// How long a server may take to accept the connection, and then the stream.
constexpr int kPulseConnectTimeoutMs = 2000;
// Longest single wait on an ALSA device, so that wake() is seen soon.
constexpr int kAlsaWaitSliceMs = 20;
// What drain() waits beyond the buffered time.
constexpr int kDrainSlackMs = 2000;

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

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


std::string raise_thread_priority() {
#if defined(__linux__)
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    if (param.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0)
        return "real-time";
    // The thread's own nice value (a thread id as the process).
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return "";
    for (int nice = std::max(current - 10, -20); nice < current; ++nice)
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) return "nice " + std::to_string(nice);
#endif
    return "";
}

// The client runs in the thread that uses the output (the sound thread while
// it plays, the caller's otherwise), with no thread of its own: each chunk
// then costs that thread one wake-up, on the server's request for more,
// instead of waking a client thread to receive the request, the writer to
// answer it and the client thread again to send the answer.
struct AudioOutput::Pulse {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    size_t frame_bytes = 4;

    std::string why() const { return pa_strerror(pa_context_errno(context)); }
    bool good() const {
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               (stream == nullptr || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
    }
};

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

void AudioOutput::wake() {
    woken_.store(true);
    std::lock_guard<std::mutex> lk(wake_lock_);
    if (wake_loop_ != nullptr) pa_mainloop_wakeup(wake_loop_);
}

// One round of the client's main loop: sends what is queued, waits at most
// timeout_ms for the server, and handles what came. A wakeable round also
// ends at a wake(), also one that came since the caller last took woken_:
// the loop's preparation empties its wake-up pipe, so a wake-up written
// before it is made again. False when the loop failed.
bool AudioOutput::pulse_iterate(int timeout_ms, bool wakeable) {
    pa_mainloop* loop = pulse_->loop;
    if (pa_mainloop_prepare(loop, timeout_ms * 1000) < 0) return false;
    if (wakeable && woken_.load()) pa_mainloop_wakeup(loop);
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
}

bool AudioOutput::open(int rate, int channels) {
    close();
    error_.clear();
    woken_.store(false);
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
        chunk_frames_ = static_cast<size_t>(static_cast<int64_t>(rate) * kChunkMs / 1000);
        opened_ = backend_;
        return true;
    }
    error_ = "PulseAudio: " + pulse_why + "; ALSA default device: " + alsa_why;
    return false;
}

bool AudioOutput::reopen() {
    const Backend which = opened_;
    const int rate = rate_;
    const int channels = channels_;
    close();
    error_.clear();
    woken_.store(false);
    std::string why;
    const bool opened = which == Backend::pulse  ? open_pulse(rate, channels, why)
                        : which == Backend::alsa ? open_alsa(rate, channels, why)
                                                 : false;
    if (!opened) {
        error_ = std::string(which == Backend::pulse ? "PulseAudio: " : "ALSA default device: ") +
                 (which == Backend::none ? "never opened" : why);
        return false;
    }
    return true;
}

long AudioOutput::queued_frames() {
    if (backend_ == Backend::pulse) {
        pa_usec_t usec = 0;
        int negative = 0;
        if (!pulse_->good() || pa_stream_get_latency(pulse_->stream, &usec, &negative) < 0) return -1;
        return negative != 0 ? 0 : static_cast<long>(static_cast<int64_t>(usec) * rate_ / 1000000);
    }
    if (backend_ == Backend::alsa) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(static_cast<snd_pcm_t*>(alsa_), &delay) < 0) return -1;
        return delay > 0 ? static_cast<long>(delay) : 0;
    }
    return -1;
}

bool AudioOutput::open_pulse(int rate, int channels, std::string& why) {
    Probe probe = pulse_probe(why);
    pulse_silent_ = probe == Probe::silent;
    if (probe != Probe::answered) return false;

    auto* p = new Pulse;
    p->frame_bytes = static_cast<size_t>(channels) * 2u;
    pulse_ = p;
    backend_ = Backend::pulse;  // close() undoes whatever part was made
    auto fail = [&](std::string message) {
        why = std::move(message);
        close();
        return false;
    };
    p->loop = pa_mainloop_new();
    if (p->loop == nullptr) return fail("cannot create a main loop");
    {
        std::lock_guard<std::mutex> lk(wake_lock_);
        wake_loop_ = p->loop;
    }
    p->context = pa_context_new(pa_mainloop_get_api(p->loop), "HARLUNE");
    if (p->context == nullptr) return fail("cannot create a context");
    if (pa_context_connect(p->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail("cannot connect to the server (" + p->why() + ")");

    // Both the connection and the stream answer within the time limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPulseConnectTimeoutMs);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(p->context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return fail("cannot connect to the server (" + p->why() + ")");
        if (ms_left(deadline) == 0) return fail("the server did not answer within 2 seconds");
        if (!pulse_iterate(ms_left(deadline), false)) return fail("main loop failed");
    }

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<uint32_t>(rate);
    spec.channels = static_cast<uint8_t>(channels);
    pa_buffer_attr attr{};
    attr.tlength = bytes_for_ms(rate, channels, kTargetMs);
    attr.maxlength = attr.tlength * 2;
    attr.prebuf = bytes_for_ms(rate, channels, kPulsePrebufMs);
    attr.minreq = bytes_for_ms(rate, channels, kChunkMs);
    attr.fragsize = static_cast<uint32_t>(-1);

    p->stream = pa_stream_new(p->context, "playback", &spec, nullptr);
    if (p->stream == nullptr) return fail("cannot open a playback stream (" + p->why() + ")");
    // The timing reports let queued_frames() tell what a lost server still had to play.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(p->stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return fail("cannot open a playback stream (" + p->why() + ")");
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(p->stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(p->context)))
            return fail("cannot open a playback stream (" + p->why() + ")");
        if (ms_left(deadline) == 0) return fail("the server did not open the stream within 2 seconds");
        if (!pulse_iterate(ms_left(deadline), false)) return fail("main loop failed");
    }
    const char* server = pa_context_get_server(p->context);
    where_ = server != nullptr ? server : "default server";
    return true;
}

bool AudioOutput::open_alsa(int rate, int channels, std::string& why) {
    snd_lib_error_set_handler(alsa_quiet);

    snd_pcm_t* pcm = nullptr;
    // Non-blocking throughout: a busy device fails at once instead of
    // waiting, and writes wait only in wait_room(), which has a bound.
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
    unsigned period_us = static_cast<unsigned>(kChunkMs) * 1000u;
    unsigned buffer_us = static_cast<unsigned>(kTargetMs) * 1000u;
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

    alsa_ = pcm;
    backend_ = Backend::alsa;
    where_ = snd_pcm_name(pcm);
    return true;
}

long AudioOutput::wait_room(size_t frames, int timeout_ms) {
    if (backend_ == Backend::pulse) return pulse_room(frames, timeout_ms);
    if (backend_ == Backend::alsa) return alsa_room(frames, timeout_ms);
    error_ = "sound output is not open";
    return -1;
}

long AudioOutput::pulse_room(size_t frames, int timeout_ms) {
    Pulse* p = pulse_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const bool woken = woken_.exchange(false);
        const size_t bytes = p->good() ? pa_stream_writable_size(p->stream) : static_cast<size_t>(-1);
        if (bytes == static_cast<size_t>(-1)) {
            error_ = "PulseAudio: playback failed: " + p->why();
            return -1;
        }
        const size_t room = bytes / p->frame_bytes;
        if (room >= frames || woken) return static_cast<long>(room);
        const int left = ms_left(deadline);
        if (left == 0) return 0;
        if (!pulse_iterate(left, true)) {
            error_ = "PulseAudio: playback failed: main loop failed";
            return -1;
        }
    }
}

long AudioOutput::alsa_room(size_t frames, int timeout_ms) {
    auto* pcm = static_cast<snd_pcm_t*>(alsa_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const bool woken = woken_.exchange(false);
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            // Underrun or suspend: recover and go on.
            const int err = snd_pcm_recover(pcm, static_cast<int>(avail), 1);
            if (err < 0) {
                error_ = std::string("ALSA: playback failed: ") + snd_strerror(err);
                return -1;
            }
            continue;
        }
        if (static_cast<size_t>(avail) >= frames || woken) return static_cast<long>(avail);
        const int left = ms_left(deadline);
        if (left == 0) return 0;
        const int err = snd_pcm_wait(pcm, std::min(left, kAlsaWaitSliceMs));
        if (err < 0 && snd_pcm_recover(pcm, err, 1) < 0) {
            error_ = std::string("ALSA: playback failed: ") + snd_strerror(err);
            return -1;
        }
    }
}

// The data is copied and sent in the next round of the main loop (the
// writer's wait for room next).
bool AudioOutput::pulse_write(const int16_t* interleaved, size_t frames) {
    Pulse* p = pulse_;
    if (pa_stream_write(p->stream, interleaved, frames * p->frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        error_ = "PulseAudio: playback failed: " + p->why();
        return false;
    }
    return true;
}

bool AudioOutput::alsa_write(const int16_t* interleaved, size_t frames) {
    auto* pcm = static_cast<snd_pcm_t*>(alsa_);
    while (frames > 0) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, interleaved, frames);
        if (n == -EAGAIN) {
            if (alsa_room(1, kAlsaWaitSliceMs) < 0) return false;
            continue;
        }
        if (n < 0) {
            // Underrun, suspend or signal: recover and go on.
            const int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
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

bool AudioOutput::write(const int16_t* interleaved, size_t frames) {
    if (backend_ == Backend::none) {
        error_ = "sound output is not open";
        return false;
    }
    while (frames > 0) {
        const long room = wait_room(std::min(frames, chunk_frames_), 1000);
        if (room < 0) return false;
        const size_t n = std::min(frames, static_cast<size_t>(room));
        if (n == 0) continue;
        if (!(backend_ == Backend::pulse ? pulse_write(interleaved, n) : alsa_write(interleaved, n))) return false;
        frames -= n;
        interleaved += n * static_cast<size_t>(channels_);
    }
    return true;
}

// What is queued goes out on the socket now, without waiting for the server
// (the socket does not block; a frozen server leaves it queued).
void AudioOutput::pulse_send_queued() {
    for (int i = 0; i < 2; ++i)
        if (!pulse_iterate(0, false)) return;
}

void AudioOutput::drop() {
    if (backend_ == Backend::pulse) {
        Pulse* p = pulse_;
        if (p->good()) {
            if (pa_operation* op = pa_stream_flush(p->stream, nullptr, nullptr)) pa_operation_unref(op);
            pulse_send_queued();
        }
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(alsa_);
        snd_pcm_drop(pcm);
        snd_pcm_prepare(pcm);
    }
}

void AudioOutput::drain() {
    if (backend_ == Backend::pulse) {
        Pulse* p = pulse_;
        if (!p->good()) return;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTargetMs + kDrainSlackMs);
        pa_operation* op = pa_stream_drain(p->stream, nullptr, nullptr);
        if (op == nullptr) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && p->good() && ms_left(deadline) > 0)
            if (!pulse_iterate(ms_left(deadline), false)) break;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(alsa_);
        snd_pcm_nonblock(pcm, 0);
        snd_pcm_drain(pcm);
        snd_pcm_nonblock(pcm, 1);
        snd_pcm_prepare(pcm);
    }
}

void AudioOutput::close() {
    if (backend_ == Backend::pulse && pulse_ != nullptr) {
        Pulse* p = pulse_;
        // Disconnecting sends no request that waits for an answer, so a
        // frozen server does not hold this up.
        if (p->stream != nullptr) {
            pa_stream_disconnect(p->stream);
            pa_stream_unref(p->stream);
        }
        if (p->context != nullptr) {
            pa_context_disconnect(p->context);
            pa_context_unref(p->context);
        }
        {
            std::lock_guard<std::mutex> lk(wake_lock_);
            wake_loop_ = nullptr;
        }
        if (p->loop != nullptr) pa_mainloop_free(p->loop);
        delete p;
        pulse_ = nullptr;
    } else if (backend_ == Backend::alsa) {
        auto* pcm = static_cast<snd_pcm_t*>(alsa_);
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
        alsa_ = nullptr;
    }
    backend_ = Backend::none;
    where_.clear();
}

}  // namespace harlune
