#include "player/check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "decode/decoder.h"
#include "host/console_text.h"
#include "player/check_output.h"
#include "player/playlist.h"
#include "stream/capture.h"
#include "stream/header.h"
#include "decode/frame.h"

namespace harlune {

namespace {

// The reason of an input that could not be opened: the detail without the
// name before it.
std::string open_failure(const FatalError& e, const std::string& name) {
    const std::string& detail = e.detail;
    if (detail.empty()) return e.what();
    const std::string prefix = name + ": ";
    return detail.rfind(prefix, 0) == 0 ? detail.substr(prefix.size()) : detail;
}

// The frames of an input as they are found, one after the other: their
// numbers, times and formats.
class Scan {
public:
    explicit Scan(CheckReport& report) : r_(report) {}

    int64_t frame() const { return r_.frames; }
    // Seconds of stream before the next frame.
    double time() const {
        if (r_.formats.empty()) return 0.0;
        const CheckFormat& f = r_.formats.back();
        return f.time + static_cast<double>((r_.frames - f.first_frame) * samples_) / f.rate;
    }

    void add(CheckFault::Kind kind, int64_t offset, int64_t bytes, std::vector<RejectedCandidate> rejected = {}) {
        CheckFault f;
        f.kind = kind;
        f.frame = frame();
        f.time = time();
        f.offset = offset;
        f.bytes = bytes;
        f.rejected = std::move(rejected);
        r_.faults.push_back(std::move(f));
    }

    // Counts the frame of this header into its format, opening a new one
    // when it differs. A damaged frame has the header of the frame before
    // it, and no bit rate or CRC of its own.
    void count(const FrameInfo& info, bool damaged) {
        const FrameHeader& h = info.header;
        const int rate = header_rate(h);
        const bool same = !r_.formats.empty() && r_.formats.back().id == h.id && r_.formats.back().layer == h.layer &&
                          r_.formats.back().rate == rate && r_.formats.back().channels == info.channels;
        if (!same) {
            CheckFormat f;
            f.first_frame = r_.frames;
            f.time = time();
            f.id = h.id;
            f.layer = h.layer;
            f.rate = rate;
            f.channels = info.channels;
            f.min_kbps = f.max_kbps = header_bitrate(h);
            r_.formats.push_back(f);
            samples_ = frame_samples(h);
            if (r_.formats.size() > 1) {
                CheckFault change;
                change.kind = CheckFault::Kind::format_change;
                change.frame = r_.frames;
                change.time = f.time;
                change.format = r_.formats.size() - 1;
                r_.faults.push_back(std::move(change));
            }
        }
        CheckFormat& f = r_.formats.back();
        ++f.frames;
        if (!damaged) {
            f.min_kbps = std::min(f.min_kbps, header_bitrate(h));
            f.max_kbps = std::max(f.max_kbps, header_bitrate(h));
            if (h.crc_present == 1) ++f.crc_frames;
        }
    }

    // After the frame: the next one's number and time.
    void next(const FrameHeader& h) {
        ++r_.frames;
        if (h.layer == 1 || h.layer == 2) ++r_.audio_frames;
    }

private:
    CheckReport& r_;
    int samples_ = 1152;  // a frame of the last format's
};

// The gaps a source noted up to `position`, at the next frame.
void take_gaps(SourceDescription* about, int64_t position, Scan& scan, CheckReport& r) {
    if (about == nullptr) return;
    SourceEvent e;
    while (about->next_event(position, e)) {
        if (e.kind != SourceEvent::Kind::gap) continue;
        CheckFault f;
        f.kind = CheckFault::Kind::gap;
        f.frame = position == INT64_MAX ? -1 : scan.frame();
        f.time = scan.time();
        f.offset = e.position;
        f.text = e.text;
        r.faults.push_back(std::move(f));
    }
}

// The stream a capture takes, once its tables have been read (at the first
// frame, or at the end).
void take_stream(SourceDescription* about, CheckReport& r) {
    if (about == nullptr || !r.stream.empty()) return;
    for (const SourceLine& line : about->lines_before())
        if (line.label == "stream" && r.stream.empty()) r.stream = line.text;
}

void take_tags(Decoder& decoder, CheckReport& r) {
    for (const TagBytes& t : decoder.take_tags()) r.tags.push_back({t.kind, t.offset, t.size});
}

void scan_frames(Decoder& decoder, SourceDescription* about, const CheckSettings& settings, CheckReport& r) {
    Scan scan(r);
    // The last frame: where it lies and how long its header makes it.
    bool last = false;
    bool last_damaged = false;
    int64_t last_position = 0;
    int64_t last_length = 0;
    int64_t last_frame = 0;
    double last_time = 0.0;
    while (decoder.read_header()) {
        if (r.frames == 0) take_stream(about, r);
        take_tags(decoder, r);
        const FoundFrame& found = decoder.found();
        take_gaps(about, found.position, scan, r);
        if (found.junk_bytes > 0) scan.add(CheckFault::Kind::junk, found.junk_start, found.junk_bytes, found.rejected);
        const FrameInfo& info = decoder.info();
        scan.count(info, found.damaged);
        last = true;
        last_damaged = found.damaged;
        last_position = found.position;
        last_length = found.length;
        last_frame = scan.frame();
        last_time = scan.time();
        // A full check decodes as playing does; the quick one reads only what
        // the CRC covers, by the same code.
        int clipped = 0;
        FrameStatus status = FrameStatus::decoded;
        if (settings.full) {
            const FrameResult result = decoder.decode(true);
            status = result.status;
            clipped = result.clipped;
        } else {
            status = decoder.check();
        }
        if (status == FrameStatus::crc_failed) {
            scan.add(CheckFault::Kind::crc_error, found.position, found.length);
        } else if (status == FrameStatus::damaged) {
            scan.add(CheckFault::Kind::lost, found.position, found.length, found.rejected);
        } else if (clipped > 0) {
            scan.add(CheckFault::Kind::clipped, found.position, found.length);
            r.faults.back().samples = clipped;
        }
        scan.next(info.header);
    }
    const int64_t end = decoder.data_end();
    if (last && !last_damaged && end >= 0 && last_position + last_length > end) {
        CheckFault cut;
        cut.kind = CheckFault::Kind::cut;
        cut.frame = last_frame;
        cut.time = last_time;
        cut.offset = last_position;
        cut.bytes = end - last_position;
        cut.length = last_length;
        r.faults.push_back(std::move(cut));
    }
    // What follows the last frame.
    const FoundFrame& after = decoder.found();
    if (after.junk_bytes > 0) {
        scan.add(CheckFault::Kind::junk, after.junk_start, after.junk_bytes, after.rejected);
        r.faults.back().frame = -1;
    }
    take_gaps(about, INT64_MAX, scan, r);
    take_stream(about, r);
    take_tags(decoder, r);
    r.seconds = scan.time();
}

}  // namespace

CheckReport check_input(const std::string& name, const CheckSettings& settings) {
    CheckReport r;
    r.name = name;
    r.full = settings.full;
    const auto fail = [&r](CheckReport::Failure failure, const std::string& reason) {
        r.failure = failure;
        r.reason = reason;
    };
    if (input_is_url(name)) {
        fail(CheckReport::Failure::not_opened, "a URL, not checked");
        return r;
    }
    try {
        std::unique_ptr<ByteSource> source = open_file_source(name);
        // A capture gives the stream chosen in it.
        source = open_capture(std::move(source), StreamChoice{settings.pid, settings.program});
        SourceDescription* about = source->description();
        DecoderOptions options;
        options.half_rate = settings.half_rate;
        options.level = settings.level;
        Decoder decoder(std::move(source), options);
        decoder.keep_rejections(true);
        try {
            scan_frames(decoder, about, settings, r);
            // A source that knows its data ended early says why.
            const std::string failure = about != nullptr ? about->failure() : "";
            if (!failure.empty()) fail(CheckReport::Failure::read_error, failure);
        } catch (const ReadError& e) {
            fail(CheckReport::Failure::read_error, e.what());
        }
        std::stable_sort(r.tags.begin(), r.tags.end(),
                         [](const CheckTag& a, const CheckTag& b) { return a.offset < b.offset; });
    } catch (const FatalError& e) {
        fail(CheckReport::Failure::not_opened, open_failure(e, name));
    } catch (const ReadError& e) {
        fail(CheckReport::Failure::read_error, e.what());
    }
    if (r.failure == CheckReport::Failure::none && r.audio_frames == 0)
        fail(CheckReport::Failure::no_audio, "no Layer I or II audio in it");
    return r;
}

namespace {

// Checks inputs 0..count-1 on `jobs` threads and hands each report to
// `done` in the order of the inputs, on the calling thread, as soon as it
// and those before it are ready.
template <class Check, class Done>
void check_in_order(size_t count, int jobs, Check&& check, Done&& done) {
    const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), count);
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) done(check(i));
        return;
    }
    std::vector<std::unique_ptr<CheckReport>> ready(count);
    std::mutex m;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                auto report = std::make_unique<CheckReport>(check(i));
                const std::lock_guard<std::mutex> lock(m);
                ready[i] = std::move(report);
                cv.notify_all();
            }
        });
    }
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<CheckReport> report;
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return ready[i] != nullptr; });
            report = std::move(ready[i]);
        }
        done(*report);
    }
    for (std::thread& w : workers) w.join();
}

void report_line(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "harlune: %s\n", console_text(text).c_str());
    std::fflush(stderr);
}

}  // namespace

int check_main(const PlayerOptions& o) {
    const ExpandedInputs inputs = expand_inputs(o.input_names, o.name_lists);
    for (const std::string& line : inputs.problems) report_line(line);
    bool failed = !inputs.problems.empty();
    const bool text = !o.check_json && !o.quiet;
    if (text) std::printf("HARLUNE ver1.0\n");
    CheckSettings settings;
    settings.full = o.check_full;
    settings.half_rate = o.half_rate;
    settings.level = o.level;
    settings.pid = o.pid;
    settings.program = o.program;
    size_t clean = 0;
    check_in_order(
        inputs.names.size(), o.jobs, [&](size_t i) { return check_input(inputs.names[i], settings); },
        [&](const CheckReport& r) {
            if (!o.quiet) {
                const std::string out = o.check_json ? check_json(r) : check_text(r);
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fflush(stdout);
            }
            for (const std::string& line : check_messages(r)) report_line(line);
            if (r.clean()) ++clean;
            else failed = true;
        });
    if (text && inputs.names.size() > 1)
        std::printf("  checked    : %zu inputs, %zu clean, %zu not clean\n", inputs.names.size(), clean,
                    inputs.names.size() - clean);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace harlune
