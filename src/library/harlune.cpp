// The C interface over the decoder. A harlune_decoder holds one Decoder and
// its input, the frame count and the positions of every 16th frame (for
// jumps back), and a jump asked for.
//
// Fed input has no bytes to wait for: its decoder runs on a thread of its
// own, whose reads of the bytes not yet fed wait until they are fed (or the
// end is). A call to harlune_decode_frame hands that thread the work of one
// frame and waits until the frame is done or the thread waits for bytes;
// the work goes on with the next call after more bytes came. So the decoder
// sees the bytes as one input, the same however they were fed.
#include "harlune/harlune.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "decode/decoder.h"
#include "stream/byte_source.h"
#include "stream/header.h"

namespace harlune {
namespace {

// Input through the caller's callbacks.
class CallbackSource final : public ByteSource {
public:
    explicit CallbackSource(const harlune_input& input) : input_(input) {}
    size_t read(uint8_t* dst, size_t n) override {
        size_t done = 0;
        while (done < n) {
            const ptrdiff_t got = input_.read(input_.context, dst + done, n - done);
            if (got < 0) throw ReadError("the input's read callback failed");
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        position_ += static_cast<int64_t>(done);
        return done;
    }
    bool seek(int64_t position) override {
        if (input_.seek == nullptr) {
            if (!seek_by_reading(*this, position_, position)) return false;
            position_ = position;
            return true;
        }
        if (input_.seek(input_.context, position) != 0) return false;
        position_ = position;
        return true;
    }
    bool seekable() const override { return input_.seek != nullptr && size() >= 0; }
    int64_t size() const override { return input_.size != nullptr ? input_.size(input_.context) : -1; }

private:
    harlune_input input_;
    int64_t position_ = 0;
};

// The bytes a decoder is fed, and the hand-over of its work between the
// caller's thread and the decoder's.
struct Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;  // fed, from `taken` on not yet read
    size_t taken = 0;
    bool ended = false;   // harlune_feed_end came
    bool quit = false;    // the decoder goes
    bool waiting = false; // the decoder's thread waits for bytes: for `wanted` unread ones
    size_t wanted = 0;
    bool work = false;    // a frame's work is handed over and not yet done
    bool done = false;    // ... and now it is done: its result
    harlune_status result = HARLUNE_OK;
};

struct Quit {};

// Fed bytes as a stream: a read waits until as many bytes as it asks for
// have been fed, or the end came.
class FedSource final : public ByteSource {
public:
    explicit FedSource(Feed& feed) : feed_(feed) {}
    size_t read(uint8_t* dst, size_t n) override {
        std::unique_lock<std::mutex> lock(feed_.mutex);
        while (feed_.bytes.size() - feed_.taken < n && !feed_.ended && !feed_.quit) {
            feed_.waiting = true;
            feed_.wanted = n;
            feed_.changed.notify_all();
            feed_.changed.wait(lock);
        }
        feed_.waiting = false;
        if (feed_.quit) throw Quit{};
        const size_t take = std::min(n, feed_.bytes.size() - feed_.taken);
        std::memcpy(dst, feed_.bytes.data() + feed_.taken, take);
        feed_.taken += take;
        // What has been read goes (the decoder keeps what it needs itself).
        if (feed_.taken >= (size_t{1} << 20) && 2 * feed_.taken >= feed_.bytes.size()) {
            feed_.bytes.erase(feed_.bytes.begin(), feed_.bytes.begin() + static_cast<std::ptrdiff_t>(feed_.taken));
            feed_.taken = 0;
        }
        position_ += static_cast<int64_t>(take);
        return take;
    }
    bool seek(int64_t position) override {
        if (!seek_by_reading(*this, position_, position)) return false;
        position_ = position;
        return true;
    }
    bool seekable() const override { return false; }
    int64_t size() const override { return -1; }

private:
    Feed& feed_;
    int64_t position_ = 0;
};

harlune_status status_of(FrameStatus s) {
    switch (s) {
        case FrameStatus::decoded: return HARLUNE_OK;
        case FrameStatus::crc_failed: return HARLUNE_CRC_FAILED;
        case FrameStatus::damaged: return HARLUNE_DAMAGED;
        case FrameStatus::not_played: return HARLUNE_NOT_PLAYED;
        default: return HARLUNE_END;
    }
}

}  // namespace
}  // namespace harlune

using namespace harlune;

struct harlune_decoder {
    DecoderOptions options;
    std::unique_ptr<Decoder> decoder;
    bool failed = false;  // a read error ended the input
    // The frames passed so far, the byte position of every 16th, and the
    // frames of the input's first frame's kind in a second (0 until it is
    // known).
    int64_t frames = 0;
    std::vector<int64_t> every_16th;
    double frames_per_second = 0.0;
    // A jump asked for (by the caller's thread, taken by the thread that
    // decodes): to a frame, or to a time (made a frame once the first
    // frame's rate is known).
    std::mutex jump_mutex;
    bool jump_asked = false;
    int64_t asked_frame = 0;
    double asked_seconds = -1.0;
    // The jump being made, and the frame that decoding on is to reach.
    bool jump = false;
    int64_t jump_frame = 0;
    double jump_seconds = -1.0;
    int64_t reach = 0;
    // The last frame's result, handed to the caller.
    FrameResult result;
    harlune_frame frame{};
    // Fed input.
    std::unique_ptr<Feed> feed;
    std::thread worker;

    ~harlune_decoder() {
        if (!feed) return;
        {
            std::lock_guard<std::mutex> lock(feed->mutex);
            feed->quit = true;
        }
        feed->changed.notify_all();
        if (worker.joinable()) worker.join();
        // The decoder goes before the bytes its source reads.
        decoder.reset();
    }

    enum class Jump { failed, back, on };
    // The jump being made: back to the 16th frame at or before the target
    // (failed when the input cannot go there), or on to it by decoding the
    // frames between.
    Jump take_jump() {
        jump = false;
        int64_t target = jump_frame;
        if (jump_seconds >= 0.0) target = static_cast<int64_t>(jump_seconds * frames_per_second);
        if (target >= frames) {
            reach = target;
            return Jump::on;
        }
        const int64_t aligned = std::min<int64_t>(target / 16, static_cast<int64_t>(every_16th.size()) - 1);
        if (aligned < 0 || !decoder->seek(every_16th[static_cast<size_t>(aligned)])) return Jump::failed;
        frames = aligned * 16;
        reach = target;
        return Jump::back;
    }

    // One frame's work: the next frame after any jump, decoded.
    harlune_status next_frame() {
        {
            std::lock_guard<std::mutex> lock(jump_mutex);
            if (jump_asked) {
                jump_asked = false;
                jump = true;
                jump_frame = asked_frame;
                jump_seconds = asked_seconds;
            }
        }
        for (;;) {
            // A jump to a time waits for the first frame's rate.
            if (jump && (jump_seconds < 0.0 || frames_per_second > 0.0) && take_jump() == Jump::failed)
                return HARLUNE_CANNOT_SEEK;
            if (!decoder->read_header()) return HARLUNE_END;
            const FrameInfo& info = decoder->info();
            if (frames_per_second == 0.0 && header_rate(info.header) > 0)
                frames_per_second = static_cast<double>(header_rate(info.header)) / frame_samples(info.header);
            if (frames % 16 == 0 && frames / 16 == static_cast<int64_t>(every_16th.size()))
                every_16th.push_back(decoder->frame_position());
            if (jump && frames_per_second > 0.0) {
                const Jump j = take_jump();
                if (j == Jump::failed) return HARLUNE_CANNOT_SEEK;
                if (j == Jump::back) continue;  // the frame read is not the one wanted
            }
            if (frames < reach) {
                decoder->decode(false);
                ++frames;
                continue;
            }
            result = decoder->decode(true);
            const harlune_status s = status_of(result.status);
            fill_frame(info);
            ++frames;
            return s;
        }
    }

    void fill_frame(const FrameInfo& info) {
        harlune_frame& f = frame;
        f.left = result.left;
        f.right = result.right;
        f.samples = result.frames;
        f.channels = info.channels;
        f.sample_rate = header_rate(info.header) / (options.half_rate ? 2 : 1);
        f.layer = info.header.layer;
        f.bitrate = header_bitrate(info.header);
        f.mode = info.header.mode;
        f.crc_protected = info.header.crc_present;
        f.clipped = result.clipped;
        f.number = frames;
        f.position = decoder->frame_position();
    }

    // next_frame, with what it throws made a status.
    harlune_status guarded_next_frame() {
        try {
            return next_frame();
        } catch (const ReadError&) {
            failed = true;
            return HARLUNE_READ_ERROR;
        } catch (const std::bad_alloc&) {
            return HARLUNE_NO_MEMORY;
        }
    }

    // The fed decoder's thread: one frame's work at a time.
    void run_worker() {
        std::unique_lock<std::mutex> lock(feed->mutex);
        for (;;) {
            feed->changed.wait(lock, [this] { return feed->quit || (feed->work && !feed->done); });
            if (feed->quit) return;
            lock.unlock();
            harlune_status s = HARLUNE_OK;
            try {
                s = guarded_next_frame();
            } catch (const Quit&) {
                return;
            }
            lock.lock();
            feed->result = s;
            feed->done = true;
            feed->changed.notify_all();
        }
    }

    harlune_status fed_frame() {
        std::unique_lock<std::mutex> lock(feed->mutex);
        if (!feed->work) {
            feed->work = true;
            feed->done = false;
            feed->changed.notify_all();
        }
        feed->changed.wait(lock, [this] { return feed->done || (feed->waiting && !feed->ended); });
        if (!feed->done) return HARLUNE_NEED_MORE;
        feed->work = false;
        return feed->result;
    }
};

namespace {

harlune_status open_with(harlune_decoder* d, std::unique_ptr<ByteSource> source) {
    d->decoder = std::make_unique<Decoder>(std::move(source), d->options);
    return HARLUNE_OK;
}

}  // namespace

extern "C" {

void harlune_default_options(harlune_options* options) {
    if (options == nullptr) return;
    options->half_rate = 0;
    options->level = 1.0;
}

harlune_status harlune_decoder_new(harlune_decoder** decoder, const harlune_options* options) {
    if (decoder == nullptr) return HARLUNE_BAD_ARGUMENT;
    *decoder = nullptr;
    harlune_options o;
    harlune_default_options(&o);
    if (options != nullptr) o = *options;
    if (!(o.level >= 0.01 && o.level <= 9.99)) return HARLUNE_BAD_ARGUMENT;
    auto* d = new (std::nothrow) harlune_decoder;
    if (d == nullptr) return HARLUNE_NO_MEMORY;
    d->options.half_rate = o.half_rate != 0;
    d->options.level = o.level;
    *decoder = d;
    return HARLUNE_OK;
}

void harlune_decoder_free(harlune_decoder* decoder) { delete decoder; }

harlune_status harlune_open_file(harlune_decoder* d, const char* path) {
    if (d == nullptr || path == nullptr || d->decoder) return HARLUNE_BAD_ARGUMENT;
    try {
        return open_with(d, open_file_source(path));
    } catch (const FatalError&) {
        return HARLUNE_CANNOT_OPEN;
    } catch (const std::bad_alloc&) {
        return HARLUNE_NO_MEMORY;
    }
}

harlune_status harlune_open_input(harlune_decoder* d, const harlune_input* input) {
    if (d == nullptr || input == nullptr || input->read == nullptr || d->decoder) return HARLUNE_BAD_ARGUMENT;
    try {
        return open_with(d, std::make_unique<CallbackSource>(*input));
    } catch (const std::bad_alloc&) {
        return HARLUNE_NO_MEMORY;
    }
}

harlune_status harlune_feed(harlune_decoder* d, const void* bytes, size_t size) {
    if (d == nullptr || (bytes == nullptr && size > 0) || (d->decoder && !d->feed)) return HARLUNE_BAD_ARGUMENT;
    try {
        if (!d->feed) {
            d->feed = std::make_unique<Feed>();
            open_with(d, std::make_unique<FedSource>(*d->feed));
            d->worker = std::thread([d] { d->run_worker(); });
        }
        std::lock_guard<std::mutex> lock(d->feed->mutex);
        if (d->feed->ended) return HARLUNE_BAD_ARGUMENT;
        const auto* b = static_cast<const uint8_t*>(bytes);
        d->feed->bytes.insert(d->feed->bytes.end(), b, b + size);
        // A read that waits is woken once the bytes it waits for are there
        // (until then a frame asked for needs more, at once).
        Feed& feed = *d->feed;
        if (feed.waiting && feed.bytes.size() - feed.taken >= feed.wanted) {
            feed.waiting = false;
            feed.changed.notify_all();
        }
        return HARLUNE_OK;
    } catch (const std::bad_alloc&) {
        return HARLUNE_NO_MEMORY;
    } catch (const std::system_error&) {
        return HARLUNE_NO_MEMORY;  // no thread to be had
    }
}

harlune_status harlune_feed_end(harlune_decoder* d) {
    if (d == nullptr) return HARLUNE_BAD_ARGUMENT;
    if (!d->feed) {
        const harlune_status s = harlune_feed(d, nullptr, 0);
        if (s != HARLUNE_OK) return s;
    }
    {
        std::lock_guard<std::mutex> lock(d->feed->mutex);
        d->feed->ended = true;
    }
    d->feed->changed.notify_all();
    return HARLUNE_OK;
}

harlune_status harlune_decode_frame(harlune_decoder* d, harlune_frame* frame) {
    if (d == nullptr || frame == nullptr || !d->decoder) return HARLUNE_BAD_ARGUMENT;
    if (d->failed) return HARLUNE_READ_ERROR;
    const harlune_status s = d->feed ? d->fed_frame() : d->guarded_next_frame();
    if (s == HARLUNE_OK || s == HARLUNE_CRC_FAILED || s == HARLUNE_DAMAGED || s == HARLUNE_NOT_PLAYED) {
        *frame = d->frame;
    } else {
        *frame = harlune_frame{};
    }
    return s;
}

harlune_status harlune_seek_frame(harlune_decoder* d, int64_t number) {
    if (d == nullptr || !d->decoder || number < 0) return HARLUNE_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->jump_mutex);
    d->jump_asked = true;
    d->asked_frame = number;
    d->asked_seconds = -1.0;
    return HARLUNE_OK;
}

harlune_status harlune_seek_seconds(harlune_decoder* d, double seconds) {
    if (d == nullptr || !d->decoder || !(seconds >= 0.0) || !std::isfinite(seconds)) return HARLUNE_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(d->jump_mutex);
    d->jump_asked = true;
    d->asked_frame = 0;
    d->asked_seconds = seconds;
    return HARLUNE_OK;
}

const char* harlune_strerror(harlune_status status) {
    switch (status) {
        case HARLUNE_OK: return "done";
        case HARLUNE_NEED_MORE: return "more input needed";
        case HARLUNE_END: return "no frame left";
        case HARLUNE_CRC_FAILED: return "CRC error: the frame is muted";
        case HARLUNE_DAMAGED: return "damaged frame: muted in its place";
        case HARLUNE_NOT_PLAYED: return "Layer III frame: not played";
        case HARLUNE_READ_ERROR: return "the input could not be read";
        case HARLUNE_CANNOT_OPEN: return "the file cannot be opened";
        case HARLUNE_CANNOT_SEEK: return "the input cannot go back that far";
        case HARLUNE_BAD_ARGUMENT: return "bad argument";
        case HARLUNE_NO_MEMORY: return "not enough memory";
    }
    return "unknown status";
}

const char* harlune_version(void) { return HARLUNE_VERSION_STRING; }

}  // extern "C"
