#include "player/player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "common/errors.h"
#include "decode/decoder.h"
#include "host/console_text.h"
#include "host/http_source.h"
#include "player/check.h"
#include "player/options.h"
#include "player/playback.h"
#include "player/playlist.h"
#include "player/stream_description.h"
#include "player/tag_fields.h"
#include "player/terminal.h"
#include "stream/capture.h"
#include "stream/frame_count.h"
#include "stream/header.h"
#include "decode/frame.h"

namespace harlune {

namespace {

// The console of a run: standard output's lines, standard error's messages
// and the terminal's progress line. Before any line is printed the progress
// line goes off the screen, so the line starts clean and nothing is left of
// it.
struct Console {
    Terminal& terminal;
    bool quiet = false;  // --quiet: standard output stays silent, no progress line

    // A line of the console's own on standard output (not with --quiet).
    void line(const std::string& text) {
        if (quiet) return;
        terminal.clear_progress();
        std::printf("%s\n", text.c_str());
    }
    // Before printf'd lines of the console's own.
    bool lines_wanted() {
        if (quiet) return false;
        terminal.clear_progress();
        return true;
    }
    // Before printf'd lines that come also with --quiet (the reports of -D).
    void clear_progress() { terminal.clear_progress(); }
    // A warning or an error: one line on standard error with the program's
    // name, after what standard output holds so far; names and other text
    // from outside are made safe for the terminal.
    void report(const std::string& text) {
        terminal.clear_progress();
        std::fflush(stdout);
        std::fprintf(stderr, "harlune: %s\n", console_text(text).c_str());
        std::fflush(stderr);
    }
};

// The device across the files of one run: it stays open from one file to the
// next while the rate and channel count it was opened with still fit, so the
// files follow each other on the board without a break.
struct DeviceState {
    OutputDevice& device;
    bool open = false;
    int rate = 0;      // what open() was given
    int channels = 0;
    bool volume_set = false;  // -V given to the board (once: + and - steps stay across files)
    bool sound_shown = false;  // the sound line has been printed
};

// Opens the device at the frame's format, unless it is open at that format
// already. Another format closes it first, so that what the board holds
// plays out at the rate it was queued for; then it opens again. Used at the
// first frame of each file and whenever the format changes within a file.
void open_at_format(const FrameInfo& info, const PlayerOptions& o, DeviceState& d, Console& console) {
    const int playing_rate = header_rate(info.header) / (o.half_rate ? 2 : 1);
    if (d.open && d.rate == playing_rate && d.channels == info.channels) return;
    if (d.open) {
        d.device.close();
        d.open = false;
    }
    d.device.open(playing_rate, info.channels);
    // The sound system is known once the device is open: its line follows
    // the output line (or the input line of a later file), once.
    if (!d.sound_shown) {
        const std::string sound = d.device.sound_system();
        if (!sound.empty()) console.line("  sound      : " + sound);
        d.sound_shown = true;
    }
    // -V is given to the board once: + and - steps stay across files and
    // format changes.
    if (!d.volume_set) {
        d.device.volume(o.volume);
        d.volume_set = true;
    }
    d.open = true;
    d.rate = playing_rate;
    d.channels = info.channels;
}

// What the device has to say about the sound output (a lost server opened
// again), on standard error.
void show_device_notices(OutputDevice& device, Console& console) {
    for (std::string notice = device.take_notice(); !notice.empty(); notice = device.take_notice())
        console.report(notice);
}

// A line of what the source tells, its text made safe to show.
void print_source_line(const SourceLine& line, Console& console) {
    char label[32];
    std::snprintf(label, sizeof label, "  %-11s: ", line.label.c_str());
    console.line(label + console_text_from_utf8(line.text));
}

// The lines the source has for now (a reconnection).
void show_notices(SourceDescription* about, Console& console) {
    if (about == nullptr) return;
    SourceLine line;
    while (about->next_notice(line)) print_source_line(line, console);
    std::fflush(stdout);
}

// What happened in the source's bytes up to `position`: new titles, and
// with -D the gaps, at the number of the frame that follows them (asked
// for, so also with --quiet).
void show_events(SourceDescription* about, int64_t position, int frame_number, bool show_errors, Console& console) {
    show_notices(about, console);
    if (about == nullptr) return;
    SourceEvent e;
    while (about->next_event(position, e)) {
        if (e.kind == SourceEvent::Kind::title) {
            print_source_line(SourceLine{"now playing", e.text}, console);
        } else if (show_errors) {
            console.clear_progress();
            std::printf("Frame:%7d  gap in the stream: %s\n", frame_number, console_text(e.text).c_str());
        }
    }
}

// Whether the format of a frame that differs from the board's holds for
// the two frames after it as well: only then is the board opened again at
// it; a shorter run plays in the format the board has open.
bool new_format_holds(Decoder& decoder, int playing_rate, int channels, const PlayerOptions& o) {
    for (int k = 1; k <= 2; ++k) {
        FrameHeader h;
        if (!decoder.header_ahead(k, h)) return false;
        if (header_rate(h) / (o.half_rate ? 2 : 1) != playing_rate || (h.mode == 3 ? 1 : 2) != channels) return false;
    }
    return true;
}

void first_frame_setup(const FrameInfo& info, PlaybackState& s, const PlayerOptions& o, DeviceState& d,
                       SourceDescription* about, Console& console) {
    const int rate = header_rate(info.header);
    open_at_format(info, o, d, console);
    // The container and the stream taken from it before the stream's own
    // description, a station's name and genre after it.
    if (about != nullptr)
        for (const SourceLine& line : about->lines_before()) print_source_line(line, console);
    if (console.lines_wanted()) describe_stream(info, d.device.rate(), o.half_rate);
    if (about != nullptr)
        for (const SourceLine& line : about->lines_after()) print_source_line(line, console);
    s.samples_per_frame = info.header.layer == 1 ? 384 : 1152;
    s.stream_rate = rate;
    if (s.stream_rate != 0) s.seconds_per_frame = static_cast<double>(s.samples_per_frame) / s.stream_rate;
    const double frames_per_second = static_cast<double>(s.stream_rate) / s.samples_per_frame;
    if (s.start_frame == -1) {
        // Far start positions are held at the largest frame number.
        const double start = o.start_seconds * frames_per_second;
        s.start_frame = start >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(start);
    }
    s.rewind_frames = static_cast<int>(frames_per_second * 5);
}

// The usage screen: the switches, then the device's own.
void print_usage(OutputDevice& device) {
    std::printf("  Device: %s\n", device.name());
    std::printf("  Usage : HARLUNE <in.file> [<-option>]\n");
    std::printf("  Option:  -H       half-rate decode\n");
    std::printf("           -Vnum    sound volume(0-100%%)\n");
    std::printf("           -Lnum    convert level(1-999%%)\n");
    std::printf("           -Snum    start frame\n");
    std::printf("           -SSnum   start sec.\n");
    std::printf("           -D       display errors\n");
    std::fputs(device.usage(), stdout);
}

// The switches beside the usage screen's, for --help after it.
void print_more_switches() {
    std::printf("  More  :  -@file        play the files named in file, one a line (-@-: standard input)\n");
    std::printf("           --list=file   the same as -@file\n");
    std::printf("           --shuffle     play the files in a random order, each once\n");
    std::printf("           --repeat[=N]  play the whole list N times (without N: until stopped)\n");
    std::printf("           --            every argument after it is a file name\n");
    std::printf("           --quiet       only warnings and errors: no other lines, no progress line\n");
    std::printf("           --pid=N       the stream of PID N of a transport stream (stream ID of a program stream)\n");
    std::printf("           --program=N   the first MPEG audio stream of program N of a transport stream\n");
    std::printf("           Playlists (.m3u, .m3u8, .pls) play the files they list.\n");
    std::printf("           Transport and program streams play their MPEG audio; http:// and https:// URLs play.\n");
    std::printf("  Check :  --check       check the files, play nothing: CRC errors, junk, damaged and cut frames\n");
    std::printf("           --check=json  the reports as JSON, one object a file\n");
    std::printf("           --check=full  every frame decoded too (--check=json,full: both)\n");
    std::printf("           --jobs=N      check N files at once\n");
    std::printf("  Env.  :  HARLUNE  switches taken before the command line's\n");
}

// The keys, for --help after the usage screen.
void print_keys() {
    std::printf("  Keys  :  ESC      stop (Space and Q too)\n");
    std::printf("           N        next file\n");
    std::printf("           < >      previous file (this one again after 3 sec.), next file\n");
    std::printf("           P        pause/resume\n");
    std::printf("           + -      volume up/down (up/down arrows too)\n");
    std::printf("           B        back 5 sec. (left arrow too)\n");
    std::printf("           Right    forward 5 sec. (right arrow)\n");
    std::printf("           F        fast-forward on/off\n");
    std::printf("           Tab      resync sound\n");
}

// Seconds as M:SS (minutes without a bound).
std::string minutes_seconds(int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d", static_cast<long long>(seconds / 60), static_cast<int>(seconds % 60));
    return text;
}

// The progress line: the frame and the second, the time left when the
// length is known, and for a while after a key what it did (paused, the
// volume). Drawn by the console's status line, so only on a terminal.
struct Progress {
    bool had_note = false;      // the last line drawn had a note
    int64_t length_seconds = -1;  // whole seconds of the stream, -1 when unknown
};

void show_progress(PlaybackState& s, Progress& p, Terminal& line) {
    const bool volume = s.volume_shown_until > s.seconds;
    if (s.seconds == s.last_shown_second && !s.progress_changed && !(p.had_note && !volume && !s.paused) &&
        !line.progress_resized())
        return;
    s.last_shown_second = s.seconds;
    s.progress_changed = false;
    if (!line.progress_enabled()) return;
    char text[128];
    size_t used = static_cast<size_t>(std::snprintf(text, sizeof text, "Frame:%7d /%6dsec", s.frame_number, s.seconds));
    if (p.length_seconds >= 0) {
        const int64_t left = std::max<int64_t>(p.length_seconds - s.seconds, 0);
        used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "  -%s", minutes_seconds(left).c_str()));
    }
    if (s.paused) used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "  paused"));
    if (volume)
        std::snprintf(text + used, sizeof text - used, s.volume_db > 0 ? "  volume -%d dB" : "  volume %d dB",
                      s.volume_db);
    p.had_note = s.paused || volume;
    line.draw_progress(text);
}

// The length of a regular file before it plays: its frames counted by the
// frame search over a second reading of it. -1 when it is no regular file,
// cannot be read again, or `stop` gave the count up (a key came meanwhile).
int64_t frames_in_file(const std::string& name, const std::function<bool()>& stop) {
    try {
        const std::unique_ptr<ByteSource> again = open_file_source(name);
        if (!again->seekable()) return -1;
        return count_frames(*again, stop);
    } catch (const FatalError&) {
    } catch (const ReadError&) {
    }
    return -1;
}

// The tag lines for tags found since the last call; `fields` holds what the
// lines shown so far gave.
void show_tags(Decoder& decoder, std::vector<TagBytes>& tags, TagFields& fields, Console& console) {
    std::vector<TagBytes> more = decoder.take_tags();
    if (more.empty() || console.quiet) return;
    for (TagBytes& t : more) tags.push_back(std::move(t));
    const TagFields merged = merge_tag_fields(tags);
    for (const std::string& l : tag_lines(merged, fields)) console.line(l);
    fields = merged;
}

// How one file went.
struct FileResult {
    bool opened = false;    // opened and read to its end (or to a key)
    bool audio = false;     // some Layer I or II frame was found in it
    bool stop_run = false;  // a stop key was pressed
    bool read_failed = false;  // the input could not be read to its end
    int64_t layer3_frames = 0;  // Layer III frames found (counted, not played)
    int step = 1;  // the input to play next: +1 the next, -1 the one before, 0 this one again
};

// Fast-forward in real-time play runs at about ten times the stream's
// speed, so that F finds a place by ear and by the progress line; a
// recording (on the board's virtual clock) goes on as fast as decoding.
class FastForwardPace {
public:
    static constexpr double kSpeed = 10.0;

    // Once a pass of the frame loop, after its frame.
    void keep(const PlaybackState& s) {
        // F's fast-forward: no start frame is sought (the right arrow's
        // jump and -S still go as fast as they can).
        const bool on = s.skip_synthesis && s.start_frame == 0 && s.seconds_per_frame > 0.0;
        const auto now = std::chrono::steady_clock::now();
        if (!on || !running_) {
            running_ = on;
            from_ = now;
            frames_ = 0;
            return;
        }
        ++frames_;
        const std::chrono::duration<double> stream_time(static_cast<double>(frames_) * s.seconds_per_frame);
        const auto due = from_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(stream_time / kSpeed);
        if (due > now) {
            std::this_thread::sleep_until(due);
        } else if (now - due > std::chrono::milliseconds(200)) {
            // Held up (a pause, a slow input): go on from here, without a
            // rush to catch up.
            from_ = now;
            frames_ = 0;
        }
    }

private:
    bool running_ = false;
    std::chrono::steady_clock::time_point from_;
    int64_t frames_ = 0;  // passes since from_
};

struct Run {
    const PlayerOptions& options;
    DeviceState device;
    KeySource& keys;
    Console& console;
    bool device_ready = false;  // init() done and the output line printed
    bool keys_open = false;
    bool device_opened = false;  // the device was opened at some first frame
    std::unique_ptr<SeekIndex, void (*)(void*)> index{nullptr, std::free};
    bool stdin_is_input = false;  // "-" is among the inputs
};

// Plays a file, the `number`-th (from 1) of `count` in the order they play;
// the device is closed after it when it is the `last`.
FileResult play_file(Run& run, const std::string& name, size_t number, size_t count, bool last) {
    const PlayerOptions& o = run.options;
    Console& console = run.console;
    FileResult result;
    // The name as given opens the file; the console shows it made safe.
    console.line("  input file : " + console_text(name));
    if (count > 1) console.line("  file       : " + std::to_string(number) + " of " + std::to_string(count));
    if (!run.device_ready) {
        run.device.device.init(o.device_options);
        console.line(std::string("  output     : ") + run.device.device.name());
        run.device_ready = true;
    }
    std::fflush(stdout);

    // A URL other than http:// and https:// names nothing that can be read:
    // it is reported and skipped.
    if (input_is_url(name) && !is_http_url(name)) {
        console.report(name + ": a URL, not playable");
        return result;
    }

    // Keys come from a terminal (or -XK's file), never from the bytes of
    // standard input; a terminal on standard input that carries the stream
    // ("-") is not read for keys either.
    if (!run.keys_open && !(run.stdin_is_input && isatty(STDIN_FILENO) != 0)) {
        console.terminal.open_keys();
        run.keys_open = true;
    }
    PlaybackState s;
    s.start_frame = o.start_frame;

    // A source that waits (for the network) shows why and takes the keys
    // meanwhile, also while its first bytes are looked at: a stop key or N
    // ends the wait, the others wait their turn.
    SourceDescription* about = nullptr;
    const auto source_hook = [&] {
        show_notices(about, console);
        return take_key_while_source_waits(run.keys, s);
    };
    std::unique_ptr<ByteSource> source;
    try {
        // A URL is read through the network, anything else as a file.
        source = is_http_url(name) ? open_url_source(name) : open_file_source(name);
        source->set_wait_hook(source_hook);
        about = source->description();
        // A capture gives the stream chosen in it.
        source = open_capture(std::move(source), StreamChoice{o.pid, o.program});
    } catch (const FatalError& e) {
        console.line(console_text(e.what()));
        console.report(e.detail.empty() ? name : e.detail);
        return result;
    }
    // A regular file, and no capture: its length can be counted before it plays.
    const bool regular_file = source->seekable() && source->description() == nullptr;
    about = source->description();
    ByteSource& input = *source;
    DecoderOptions decoder_options;
    decoder_options.half_rate = o.half_rate;
    decoder_options.level = o.level;
    Decoder decoder(std::move(source), decoder_options);
    // The hook goes with this file's state (before the decoder and its
    // source go).
    struct SourceHookRemoval {
        ByteSource& input;
        ~SourceHookRemoval() { input.set_wait_hook({}); }
    } source_hook_removal{input};
    // The seek index is large, so it is not on the stack; each file starts
    // with an empty one. The first comes zeroed from calloc, whose fresh
    // pages cost nothing until the stream reaches them.
    if (!run.index) {
        run.index.reset(static_cast<SeekIndex*>(std::calloc(1, sizeof(SeekIndex))));
        if (!run.index) throw std::bad_alloc();
    } else {
        std::fill(std::begin(run.index->position), std::end(run.index->position), 0);
    }
    SeekIndex& index = *run.index;

    result.opened = true;

    OutputDevice& device = run.device.device;
    const KeyTargets targets{decoder, device};
    // A key that drops what is queued ends a write that waits for room; the
    // hook goes with this file's state, however the file ends. The device's
    // notices are shown meanwhile (the board waits while the output is lost).
    device.set_wait_hook([&] {
        show_device_notices(device, console);
        return take_key_while_waiting(run.keys, s);
    });
    // A long search for a frame (through junk) takes the keys meanwhile: a
    // stop key or N ends it, the others wait their turn.
    decoder.set_search_hook([&] { return take_key_while_source_waits(run.keys, s); });
    struct HookRemoval {
        OutputDevice& device;
        ~HookRemoval() { device.set_wait_hook({}); }
    } hook_removal{device};
    Progress progress;
    std::vector<TagBytes> tags;
    TagFields tag_fields_shown;
    FastForwardPace pace;
    const bool real_time = device.real_time();
    // Frames found of Layers I and II, and of Layer III, for an honest end.
    int64_t played_frames = 0;
    int64_t layer3_frames = 0;
    std::string read_error;

    try {
        while (!s.stop_requested && !s.next_requested && decoder.read_header()) {
            const FrameInfo& info = decoder.info();
            if (info.header.layer == 3) ++layer3_frames;
            else ++played_frames;
            seek_record(index, s.frame_number, decoder.frame_position());
            if (s.first_frame_pending) {
                s.first_frame_pending = false;
                first_frame_setup(info, s, o, run.device, about, console);
                run.device_opened = true;
                show_tags(decoder, tags, tag_fields_shown, console);
                // The length, before the first frame plays: what the frame
                // search finds in the whole file, in the first frame's time
                // base (that of the progress line and the totals).
                if (!console.quiet && regular_file && s.stream_rate > 0) {
                    // A stop key or N during a long count gives it up.
                    const int64_t frames =
                        frames_in_file(name, [&] { return take_key_while_source_waits(run.keys, s); });
                    if (frames >= 0) {
                        progress.length_seconds = frames * s.samples_per_frame / s.stream_rate;
                        console.line("  length     : " + minutes_seconds(progress.length_seconds) + " (" +
                                     std::to_string(frames) + " frames)");
                    }
                }
            } else {
                // The tags at the end of a stream, once its end has been read.
                show_tags(decoder, tags, tag_fields_shown, console);
            }

            show_events(about, decoder.frame_position(), s.frame_number, o.show_errors, console);

            check_start_position(s);

            if (!console.quiet) show_progress(s, progress, console.terminal);
            std::fflush(stderr);

            count_frame_time(s);

            const FrameResult r = decoder.decode(!s.skip_synthesis);
            // A frame of another rate or channel count than the device plays
            // (a joined stream, a capture): when the new format holds for 3
            // frames in a row, the board plays out and opens again at it, so
            // no channel is lost and every part plays at its own rate. A
            // shorter run plays in the format the board has open: a
            // one-channel frame on both channels, a two-channel frame on a
            // one-channel board by its left channel, another rate as it is.
            // The time base stays the first frame's. A header with a
            // forbidden bitrate or rate gives no format to change to.
            if (r.frames > 0 && header_rate(info.header) != 0 && info.header.bitrate_index != 15) {
                const int rate = header_rate(info.header) / (o.half_rate ? 2 : 1);
                const DeviceState& d = run.device;
                if (!d.open) {
                    open_at_format(info, o, run.device, console);
                } else if (rate != d.rate || info.channels != d.channels) {
                    if (new_format_holds(decoder, rate, info.channels, o))
                        open_at_format(info, o, run.device, console);
                    else if (o.show_errors) {
                        console.clear_progress();
                        std::printf("Frame:%7d  %dHz %dch frame played as %dHz %dch\n", s.frame_number - 1, rate,
                                    info.channels, d.rate, d.channels);
                    }
                }
            }
            hand_to_device(device, s, r);
            // The reports of -D, asked for, are printed also with --quiet.
            if (r.status == FrameStatus::crc_failed) {
                if (o.show_errors) {
                    console.clear_progress();
                    std::printf("Frame:%7d  !!CRC error!! Mute thies Frame.\n", s.frame_number - 1);
                }
            } else if (r.status == FrameStatus::damaged) {
                if (o.show_errors) {
                    console.clear_progress();
                    std::printf("Frame:%7d  !!damaged frame!! Muted in its place.\n", s.frame_number - 1);
                }
            } else if (o.show_errors && r.clipped > 0) {
                console.clear_progress();
                std::printf("Frame:%7d %4d samples clipped\n", s.frame_number - 1, r.clipped);
            }

            if (real_time) pace.keep(s);
            poll_keys(run.keys, s, index, targets);
            show_device_notices(device, console);
            // Paused: the board holds what it has; only the keys are read,
            // one per poll, until P again (or a key that ends this file or
            // the run). A key source that ends meanwhile gives no P any
            // more: play goes on.
            while (s.paused && !s.stop_requested && !s.next_requested) {
                if (!console.quiet) show_progress(s, progress, console.terminal);
                std::fflush(stderr);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                poll_keys(run.keys, s, index, targets);
                if (s.paused && run.keys.keys_ended()) break;
            }
            if (s.paused) {
                s.paused = false;
                device.pause(false);
            }
            update_resync_delay(s, info.header);
        }
        // A stop key taken while the source waited, when no frame came
        // after it (the other keys have nothing left to act on).
        if (is_stop_key(s.pending_key) && !s.stop_requested) {
            if (run.device.open) device.abort();
            s.stop_requested = true;
        }
        show_events(about, INT64_MAX, s.frame_number, o.show_errors, console);
        // The data ended early: what came has played.
        if (about != nullptr) read_error = about->failure();
    } catch (const ReadError& e) {
        // Not the end of the data: play ends here.
        read_error = e.what();
    }
    // The end of a file plays out in full: no key cuts it short.
    device.set_wait_hook({});

    if (s.next_requested) result.step = s.next_step;
    if (s.stop_requested) {
        // The stop key has stopped the device already.
        run.device.open = false;
        result.stop_run = true;
    }
    if (!s.first_frame_pending && run.device.open) {
        if (s.resync_pending || s.tab_pending) device.flush();
        if (last) {
            device.close();
            run.device.open = false;
        }
    }
    // The tags at the end of a stream whose last frame came before its end
    // was read.
    if (!s.first_frame_pending) show_tags(decoder, tags, tag_fields_shown, console);
    if (!read_error.empty()) {
        console.report("Read error in " + name + ": " + read_error);
        result.read_failed = true;
    }
    if (console.lines_wanted()) {
        std::printf("  total frame:%7d      \n", s.frame_number);
        std::printf("  total time :%9.1fsec \n", s.seconds_per_frame * s.frame_number);
    }
    result.audio = played_frames > 0;
    result.layer3_frames = layer3_frames;
    std::fflush(stdout);
    return result;
}

// Whether two names are one file: the same text, or (for names that can be
// looked at) the same device and inode, so also through a symbolic or a hard
// link. "-" is the standard descriptor it stands for.
bool same_file(const std::string& a, int a_stdio_fd, const std::string& b, int b_stdio_fd) {
    if (a == b && a != "-") return true;
    struct stat sa {};
    struct stat sb {};
    const int ra = a == "-" ? ::fstat(a_stdio_fd, &sa) : ::stat(a.c_str(), &sa);
    const int rb = b == "-" ? ::fstat(b_stdio_fd, &sb) : ::stat(b.c_str(), &sb);
    return ra == 0 && rb == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
}

// The first of the names that is also the file the device writes, or null;
// `output_fd` carries what was standard output.
const std::string* input_written_to(const std::vector<std::string>& names, const std::string& output,
                                    int output_fd) {
    if (output.empty()) return nullptr;
    for (const std::string& name : names)
        if (same_file(name, STDIN_FILENO, output, output_fd)) return &name;
    return nullptr;
}

// Whether a path names the file on standard output (/dev/stdout,
// /proc/self/fd/1, the terminal or pipe it is).
bool is_standard_output(const std::string& path) {
    struct stat sp {};
    struct stat so {};
    return ::stat(path.c_str(), &sp) == 0 && ::fstat(STDOUT_FILENO, &so) == 0 && sp.st_dev == so.st_dev &&
           sp.st_ino == so.st_ino;
}

// The seed of --shuffle: HARLUNE_SHUFFLE_SEED when it is set (for tests:
// the same order on every run), else a random one.
uint64_t shuffle_seed() {
    const char* fixed = std::getenv("HARLUNE_SHUFFLE_SEED");
    if (fixed != nullptr && fixed[0] != '\0') return std::strtoull(fixed, nullptr, 10);
    std::random_device random;
    return static_cast<uint64_t>(random()) << 32 ^ random();
}

int play(const PlayerOptions& o, OutputDevice& device, KeySource& keys, Console& console) {
    const std::string output = device.output_file(o.device_options);
    // Playlists and files of names are read first, so every name is known
    // before anything is written.
    const ExpandedInputs inputs = expand_inputs(o.input_names, o.name_lists);
    const int output_fd = console.terminal.standard_output_fd();
    const std::string* input = input_written_to(inputs.names, output, output_fd);
    if (input == nullptr) input = input_written_to(o.input_names, output, output_fd);
    if (input != nullptr) {
        // Nothing is opened or written: the input would be destroyed.
        console.report(*input + ": the input is also the output file " + output);
        return 1;
    }
    for (const std::string& line : inputs.problems) console.report(line);
    Run run{o, DeviceState{device}, keys, console, false, false, false, {nullptr, std::free}};
    run.stdin_is_input = std::find(inputs.names.begin(), inputs.names.end(), "-") != inputs.names.end();
    const size_t count = inputs.names.size();
    PlayOrder order(count, o.shuffle, o.repeat, o.shuffle ? shuffle_seed() : 0);
    bool any_failed = !inputs.problems.empty();
    bool any_opened = false;
    size_t without_audio = 0;  // inputs in a row that gave no audio
    for (size_t at = 0; order.has(at);) {
        const std::string& name = inputs.names[order.at(at)];
        // Its place in the round of the order.
        const FileResult r = play_file(run, name, at % count + 1, count, !order.has(at + 1));
        any_opened = any_opened || r.opened;
        // A file that cannot be opened or read, or holds no Layer I or II
        // audio, fails the run.
        if (!r.opened || !r.audio || r.read_failed) any_failed = true;
        if (r.opened && !r.audio && !r.read_failed) {
            std::string why = name + ": no Layer I or II audio in it";
            if (r.layer3_frames > 0) why += " (" + std::to_string(r.layer3_frames) + " Layer III frames, not played)";
            console.report(why);
        }
        if (r.stop_run) break;
        // A whole round without audio: repeating it would give none either.
        without_audio = r.audio ? 0 : without_audio + 1;
        if (without_audio >= count) break;
        if (r.step > 0) ++at;
        else if (r.step < 0 && at > 0 && order.has(at - 1)) --at;
        // Otherwise this input again (< within its first seconds, or at the start).
    }
    if (run.device.open) {
        device.close();
        run.device.open = false;
    }
    show_device_notices(device, console);
    if (run.keys_open) console.terminal.close_keys();
    if (!output.empty() && !run.device_opened) {
        // No frame came: the recording was never made, and a file of that
        // name is as it was.
        console.report(output + ": not written, no frame to record");
        any_failed = true;
    }
    if (any_opened) console.line("finished.");
    std::fflush(stdout);
    return any_failed ? 1 : 0;
}

}  // namespace

int player_main(int argc, const char* const* argv, OutputDevice& device, KeySource& keys, Terminal& terminal) {
    // The command line is read first (it prints nothing of its own): a
    // recording to standard output takes it before the banner, and the
    // console text goes to standard error from then on.
    PlayerOptions o;
    const CommandLine cl = parse_command_line(argc, argv, o, std::getenv("HARLUNE"), &device);
    // A check plays nothing: no device, no progress line, no cursor to hide.
    // Its usage errors are named on standard error only, so that standard
    // output holds nothing but reports.
    if (cl.check && cl.action == CommandLineAction::usage) {
        Console console{terminal};
        for (const std::string& line : cl.diagnostics) console.report(line);
        console.report("usage: harlune --check[=json|=full|=json,full] [--jobs=N] <in.file> ... (--help for more)");
        return 2;
    }
    if (cl.action == CommandLineAction::play && o.check) return check_main(o);
    terminal.hide_cursor();
    std::string output = cl.action == CommandLineAction::play ? device.output_file(o.device_options) : "";
    // A path that is standard output is recorded to as standard output is,
    // so that the console text goes elsewhere.
    if (!output.empty() && output != "-" && is_standard_output(output)) {
        device.record_to_standard_output(o.device_options);
        output.assign(1, '-');  // by count: with a literal GCC 12 at -O3 warns of an overlap that cannot be
    }
    // A WAV file is never written to a terminal.
    const bool output_on_terminal = output == "-" && isatty(STDOUT_FILENO) != 0;
    if (output == "-" && !output_on_terminal) terminal.give_standard_output_to_data();
    Console console{terminal};
    // --quiet leaves out the banner; the usage and help screens still come.
    console.quiet = o.quiet && cl.action == CommandLineAction::play;
    console.line("HARLUNE ver1.0");
    int status = 1;
    try {
        for (const std::string& line : cl.diagnostics) console.report(line);
        switch (cl.action) {
        case CommandLineAction::usage:
            throw UsageError();
        case CommandLineAction::help:
            print_usage(device);
            print_more_switches();
            print_keys();
            status = 0;
            break;
        case CommandLineAction::version:
            status = 0;
            break;
        case CommandLineAction::play:
            if (output_on_terminal) {
                console.report("standard output is a terminal: give -XW<file>");
                break;
            }
            status = play(o, device, keys, console);
            break;
        }
    } catch (const UsageError&) {
        print_usage(device);
    } catch (const OutputError& e) {
        // Not one of the console's own messages: on standard error only,
        // after what the device said before it failed.
        show_device_notices(device, console);
        console.report(e.what());
    } catch (const FatalError& e) {
        // The console's own fatal message stays on standard output; standard
        // error says it too, or names what failed and why.
        console.line(console_text(e.what()));
        console.report(e.detail.empty() ? e.what() : e.detail);
    }
    std::fflush(stdout);
    terminal.close_keys();
    terminal.show_cursor();
    return status;
}

}  // namespace harlune
