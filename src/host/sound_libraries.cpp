// The PulseAudio and ALSA functions that the sound output calls, loaded on
// their first call instead of at program start.
//
// Linking the sound libraries maps and relocates some thirty shared objects
// (PulseAudio's own dependencies) before main, a few milliseconds on every
// run, also on those that only record. Here each function the sound output
// uses is defined with the library's own prototype and forwards to the
// library's definition, found with dlopen/dlsym when it is first called.
// Where a library cannot be loaded, its functions fail as they do for a
// missing server or device (a null object, a negative error code), so the
// sound output reports that it could not open and a recording is not
// affected at all.
#include <alsa/asoundlib.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <dlfcn.h>

#include <cerrno>
#include <mutex>

namespace harlune {
namespace {

enum Library { pulse, alsa, library_count };

constexpr const char* kLibraryNames[library_count] = {"libpulse.so.0", "libasound.so.2"};

// The library's handle, or null where it cannot be loaded. Loaded once; the
// handles stay open to the end of the process.
void* library(Library which) {
    static void* handles[library_count] = {};
    static std::once_flag once[library_count];
    std::call_once(once[which], [which] { handles[which] = dlopen(kLibraryNames[which], RTLD_NOW | RTLD_LOCAL); });
    return handles[which];
}

// The library's definition of `name`, or null.
void* symbol(Library which, const char* name) {
    void* handle = library(which);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

}  // namespace
}  // namespace harlune

// One forwarding definition: the function `name` of library `lib` with the
// header's parameters and the arguments to pass on; `missing` is what it
// returns where the library or the function is not there. The address is
// looked up once per function.
#define HARLUNE_FORWARD(lib, ret, name, params, args, missing)                                               \
    extern "C" ret name params {                                                                             \
        static const auto real = reinterpret_cast<decltype(&::name)>(harlune::symbol(harlune::lib, #name)); \
        if (real == nullptr) return missing;                                                                 \
        return real args;                                                                                    \
    }

// Nothing to return from a void function.
#define HARLUNE_NOTHING

HARLUNE_FORWARD(pulse, pa_mainloop*, pa_mainloop_new, (void), (), nullptr)
HARLUNE_FORWARD(pulse, void, pa_mainloop_free, (pa_mainloop * m), (m), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * m), (m), nullptr)
HARLUNE_FORWARD(pulse, int, pa_mainloop_prepare, (pa_mainloop * m, int timeout), (m, timeout), -1)
HARLUNE_FORWARD(pulse, int, pa_mainloop_poll, (pa_mainloop * m), (m), -1)
HARLUNE_FORWARD(pulse, int, pa_mainloop_dispatch, (pa_mainloop * m), (m), -1)
HARLUNE_FORWARD(pulse, void, pa_mainloop_wakeup, (pa_mainloop * m), (m), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, pa_context*, pa_context_new, (pa_mainloop_api * mainloop, const char* name), (mainloop, name),
                nullptr)
HARLUNE_FORWARD(pulse, int, pa_context_connect,
                (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
                (c, server, flags, api), -1)
HARLUNE_FORWARD(pulse, void, pa_context_disconnect, (pa_context * c), (c), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, void, pa_context_unref, (pa_context * c), (c), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, pa_context_state_t, pa_context_get_state, (const pa_context* c), (c), PA_CONTEXT_FAILED)
HARLUNE_FORWARD(pulse, int, pa_context_errno, (const pa_context* c), (c), PA_ERR_NOTSUPPORTED)
HARLUNE_FORWARD(pulse, const char*, pa_strerror, (int error), (error), "the PulseAudio library could not be loaded")

HARLUNE_FORWARD(pulse, const char*, pa_context_get_server, (const pa_context* c), (c), nullptr)
HARLUNE_FORWARD(pulse, void, pa_operation_cancel, (pa_operation * o), (o), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o),
                PA_OPERATION_CANCELLED)
HARLUNE_FORWARD(pulse, void, pa_operation_unref, (pa_operation * o), (o), HARLUNE_NOTHING)

HARLUNE_FORWARD(pulse, pa_stream*, pa_stream_new,
                (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
                (c, name, ss, map), nullptr)
HARLUNE_FORWARD(pulse, int, pa_stream_connect_playback,
                (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
                 const pa_cvolume* volume, pa_stream* sync_stream),
                (s, dev, attr, flags, volume, sync_stream), -1)
HARLUNE_FORWARD(pulse, int, pa_stream_disconnect, (pa_stream * s), (s), -1)
HARLUNE_FORWARD(pulse, pa_operation*, pa_stream_drain, (pa_stream * s, pa_stream_success_cb_t cb, void* userdata),
                (s, cb, userdata), nullptr)
HARLUNE_FORWARD(pulse, pa_operation*, pa_stream_flush, (pa_stream * s, pa_stream_success_cb_t cb, void* userdata),
                (s, cb, userdata), nullptr)
HARLUNE_FORWARD(pulse, pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p), PA_STREAM_FAILED)
HARLUNE_FORWARD(pulse, void, pa_stream_unref, (pa_stream * s), (s), HARLUNE_NOTHING)
HARLUNE_FORWARD(pulse, size_t, pa_stream_writable_size, (const pa_stream* p), (p), 0)
HARLUNE_FORWARD(pulse, int, pa_stream_get_latency, (pa_stream * s, pa_usec_t* r_usec, int* negative),
                (s, r_usec, negative), -PA_ERR_NOTSUPPORTED)
HARLUNE_FORWARD(pulse, int, pa_stream_write,
                (pa_stream * p, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                 pa_seek_mode_t seek),
                (p, data, nbytes, free_cb, offset, seek), -1)

HARLUNE_FORWARD(alsa, int, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler), -ENOENT)
HARLUNE_FORWARD(alsa, const char*, snd_strerror, (int errnum), (errnum), "the ALSA library could not be loaded")
HARLUNE_FORWARD(alsa, int, snd_pcm_open, (snd_pcm_t * *pcm, const char* name, snd_pcm_stream_t stream, int mode),
                (pcm, name, stream, mode), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_close, (snd_pcm_t * pcm), (pcm), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_nonblock, (snd_pcm_t * pcm, int nonblock), (pcm, nonblock), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_prepare, (snd_pcm_t * pcm), (pcm), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_drain, (snd_pcm_t * pcm), (pcm), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_drop, (snd_pcm_t * pcm), (pcm), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_recover, (snd_pcm_t * pcm, int err, int silent), (pcm, err, silent), -ENOENT)
HARLUNE_FORWARD(alsa, snd_pcm_sframes_t, snd_pcm_writei,
                (snd_pcm_t * pcm, const void* buffer, snd_pcm_uframes_t size), (pcm, buffer, size), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_get_params,
                (snd_pcm_t * pcm, snd_pcm_uframes_t* buffer_size, snd_pcm_uframes_t* period_size),
                (pcm, buffer_size, period_size), -ENOENT)
HARLUNE_FORWARD(alsa, size_t, snd_pcm_hw_params_sizeof, (void), (), 0)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_any, (snd_pcm_t * pcm, snd_pcm_hw_params_t* params), (pcm, params),
                -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_access,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access), (pcm, params, access),
                -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_format,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, snd_pcm_format_t val), (pcm, params, val), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_channels,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int val), (pcm, params, val), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_rate_resample,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int val), (pcm, params, val), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_rate,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int val, int dir), (pcm, params, val, dir),
                -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_period_time_near,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int* val, int* dir),
                (pcm, params, val, dir), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params_set_buffer_time_near,
                (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int* val, int* dir),
                (pcm, params, val, dir), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_hw_params, (snd_pcm_t * pcm, snd_pcm_hw_params_t* params), (pcm, params),
                -ENOENT)
HARLUNE_FORWARD(alsa, size_t, snd_pcm_sw_params_sizeof, (void), (), 0)
HARLUNE_FORWARD(alsa, int, snd_pcm_sw_params_current, (snd_pcm_t * pcm, snd_pcm_sw_params_t* params),
                (pcm, params), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_sw_params_set_start_threshold,
                (snd_pcm_t * pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t val), (pcm, params, val), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_sw_params_set_avail_min,
                (snd_pcm_t * pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t val), (pcm, params, val), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_sw_params, (snd_pcm_t * pcm, snd_pcm_sw_params_t* params), (pcm, params),
                -ENOENT)
HARLUNE_FORWARD(alsa, snd_pcm_sframes_t, snd_pcm_avail_update, (snd_pcm_t * pcm), (pcm), -ENOENT)
HARLUNE_FORWARD(alsa, const char*, snd_pcm_name, (snd_pcm_t * pcm), (pcm), "")
HARLUNE_FORWARD(alsa, int, snd_pcm_wait, (snd_pcm_t * pcm, int timeout), (pcm, timeout), -ENOENT)
HARLUNE_FORWARD(alsa, int, snd_pcm_delay, (snd_pcm_t * pcm, snd_pcm_sframes_t* delayp), (pcm, delayp), -ENOENT)
