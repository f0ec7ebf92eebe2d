#include "player/player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/errors.h"
#include "decode/decoder.h"
#include "host/console.h"
#include "host/safe_text.h"
#include "host/terminal.h"
#include "player/options.h"
#include "player/playback.h"
#include "player/playlist.h"
#include "player/stream_description.h"
#include "stream/capture.h"
#include "stream/header.h"

namespace harlune {

namespace {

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
void open_at_format(const FrameInfo& info, const PlayerOptions& o, DeviceState& d) {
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
        if (!sound.empty()) std::printf("  sound      : %s\n", sound.c_str());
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

// A line of what the source tells, its text made safe to show.
void print_source_line(const SourceLine& line) {
    std::printf("  %-11s: %s\n", line.label.c_str(), safe_console_text(line.text).c_str());
}

// The lines the source has for now (a reconnection).
void show_notices(SourceDescription* about) {
    if (about == nullptr) return;
    SourceLine line;
    while (about->next_notice(line)) print_source_line(line);
    std::fflush(stdout);
}

// What happened in the source's bytes up to `position`: new titles, and
// with -D the gaps, at the number of the frame that follows them.
void show_events(SourceDescription* about, int64_t position, int frame_number, bool show_errors) {
    show_notices(about);
    if (about == nullptr) return;
    SourceEvent e;
    while (about->next_event(position, e)) {
        if (e.kind == SourceEvent::Kind::title)
            print_source_line(SourceLine{"now playing", e.text});
        else if (show_errors)
            std::printf("Frame:%7d  gap in the stream: %s\n", frame_number, safe_console_text(e.text).c_str());
    }
}

void first_frame_setup(const FrameInfo& info, PlaybackState& s, const PlayerOptions& o, DeviceState& d,
                       SourceDescription* about) {
    const int rate = header_rate(info.header);
    open_at_format(info, o, d);
    // The container and the stream taken from it before the stream's own
    // description, a station's name and genre after it.
    if (about != nullptr)
        for (const SourceLine& line : about->lines_before()) print_source_line(line);
    describe_stream(info, d.device.rate(), o.half_rate);
    if (about != nullptr)
        for (const SourceLine& line : about->lines_after()) print_source_line(line);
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
    std::printf("           Playlists (.m3u, .m3u8, .pls) play the files they list.\n");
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

// The progress line on standard error: the frame and the second, and for a
// while after a key what it did (paused, the volume). A line that showed
// such a note is blanked to the note's width when the note goes.
struct Progress {
    bool noted = false;  // the last line printed had a note
};

void show_progress(PlaybackState& s, Progress& p) {
    const bool volume = s.volume_shown_until > s.seconds;
    if (s.seconds == s.last_shown_second && !s.progress_changed && !(p.noted && !volume && !s.paused)) return;
    s.last_shown_second = s.seconds;
    s.progress_changed = false;
    char note[40] = "";
    size_t used = 0;
    if (s.paused) used += static_cast<size_t>(std::snprintf(note, sizeof note, "  paused"));
    if (volume)
        std::snprintf(note + used, sizeof note - used, s.volume_db > 0 ? "  volume -%d dB" : "  volume %d dB",
                      s.volume_db);
    if (note[0] != '\0' || p.noted) {
        std::fprintf(stderr, "Frame:%7d /%6dsec%-24s\r", s.frame_number, s.seconds, note);
        p.noted = note[0] != '\0';
    } else {
        std::fprintf(stderr, "Frame:%7d /%6dsec\r", s.frame_number, s.seconds);
    }
}

// One line on standard error, after what standard output holds so far.
void report(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "harlune: %s\n", line.c_str());
    std::fflush(stderr);
}

// How one file went.
struct FileResult {
    bool opened = false;    // opened and read to its end (or to a key)
    bool audio = false;     // some Layer I or II frame was found in it
    bool stop_run = false;  // a stop key was pressed
    bool read_failed = false;  // the input could not be read to its end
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
    bool device_ready = false;  // init() done and the output line printed
    bool keys_open = false;
    bool device_opened = false;  // the device was opened at some first frame
    std::unique_ptr<SeekIndex> index;
    bool stdin_is_input = false;  // "-" is among the inputs
};

FileResult play_file(Run& run, const std::string& name, bool last) {
    const PlayerOptions& o = run.options;
    FileResult result;
    std::printf("  input file : %s\n", name.c_str());
    if (!run.device_ready) {
        run.device.device.init(o.device_options);
        std::printf("  output     : %s\n", run.device.device.name());
        run.device_ready = true;
    }
    std::fflush(stdout);

    // A URL names no file: it is reported and skipped.
    if (input_is_url(name)) {
        report(name + ": a URL, not playable");
        return result;
    }

    std::unique_ptr<ByteSource> source;
    try {
        source = open_file_source(name);
        // A capture gives the stream chosen in it.
        source = open_capture(std::move(source), StreamChoice{o.pid, o.program});
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        report(e.detail.empty() ? name : e.detail);
        return result;
    }
    SourceDescription* about = source->description();
    ByteSource& input = *source;
    DecoderOptions decoder_options;
    decoder_options.half_rate = o.half_rate;
    decoder_options.level = o.level;
    Decoder decoder(std::move(source), decoder_options);
    // The seek index is large, so it is not on the stack; each file starts
    // with an empty one.
    if (!run.index) run.index = std::make_unique<SeekIndex>();
    SeekIndex& index = *run.index;
    std::fill(std::begin(index.position), std::end(index.position), 0);
    // Keys come from a terminal (or -XK's file), never from the bytes of
    // standard input; a terminal on standard input that carries the stream
    // ("-") is not read for keys either.
    if (!run.keys_open && !(run.stdin_is_input && isatty(STDIN_FILENO) != 0)) {
        host_keys_open();
        run.keys_open = true;
    }

    result.opened = true;

    PlaybackState s;
    s.start_frame = o.start_frame;
    OutputDevice& device = run.device.device;
    const KeyTargets targets{decoder, device};
    // A stop key ends a write that waits for room; the hook goes with this
    // file's state, however the file ends.
    device.set_wait_hook([&] { return take_key_while_waiting(run.keys, s); });
    struct HookRemoval {
        OutputDevice& device;
        ~HookRemoval() { device.set_wait_hook({}); }
    } hook_removal{device};
    // A source that waits (for the network) shows why and takes the keys
    // meanwhile: a stop key or N ends the wait, the others wait their turn.
    input.set_wait_hook([&] {
        show_notices(about);
        return take_key_while_source_waits(run.keys, s);
    });
    struct SourceHookRemoval {
        ByteSource& input;
        ~SourceHookRemoval() { input.set_wait_hook({}); }
    } source_hook_removal{input};
    Progress progress;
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
                first_frame_setup(info, s, o, run.device, about);
                run.device_opened = true;
            }
            show_events(about, decoder.frame_position(), s.frame_number, o.show_errors);

            check_start_position(s);

            show_progress(s, progress);
            std::fflush(stderr);

            count_frame_time(s);

            const FrameResult r = decoder.decode(!s.skip_synthesis);
            // A frame of another rate or channel count than the device plays
            // (a joined stream, a capture): the board plays out and opens
            // again at the frame's format, so no channel is lost and every
            // part plays at its own rate. The time base stays the first
            // frame's. A header with a forbidden bitrate or rate gives no
            // format to change to.
            if (r.frames > 0 && header_rate(info.header) != 0 && info.header.bitrate_index != 15)
                open_at_format(info, o, run.device);
            hand_to_device(device, s, r);
            if (r.status == FrameStatus::crc_failed) {
                if (o.show_errors) std::printf("Frame:%7d  !!CRC error!! Mute thies Frame.\n", s.frame_number - 1);
            } else if (o.show_errors && r.clipped > 0) {
                std::printf("Frame:%7d %4d samples clipped\n", s.frame_number - 1, r.clipped);
            }

            if (real_time) pace.keep(s);
            poll_keys(run.keys, s, index, targets);
            // Paused: the board holds what it has; only the keys are read,
            // one per poll, until P again (or a key that ends this file or
            // the run). A key source that ends meanwhile gives no P any
            // more: play goes on.
            while (s.paused && !s.stop_requested && !s.next_requested) {
                show_progress(s, progress);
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
        show_events(about, INT64_MAX, s.frame_number, o.show_errors);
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
    if (!read_error.empty()) {
        std::printf("Read error in %s: %s\n", name.c_str(), read_error.c_str());
        result.read_failed = true;
    }
    std::printf("  total frame:%7d      \n", s.frame_number);
    std::printf("  total time :%9.1fsec \n", s.seconds_per_frame * s.frame_number);
    if (played_frames == 0) {
        if (layer3_frames == 0)
            std::printf("  no Layer I/II audio found\n");
        else
            std::printf("  no Layer I/II audio found (%lld Layer III frames, not played)\n",
                        static_cast<long long>(layer3_frames));
    }
    result.audio = played_frames > 0;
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

// The first of the names that is also the file the device writes, or null.
const std::string* input_written_to(const std::vector<std::string>& names, const std::string& output) {
    if (output.empty()) return nullptr;
    const int output_fd = host_stdout_data_fd() >= 0 ? host_stdout_data_fd() : STDOUT_FILENO;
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

int play(const PlayerOptions& o, OutputDevice& device, KeySource& keys) {
    const std::string output = device.output_file(o.device_options);
    // Playlists and files of names are read first, so every name is known
    // before anything is written.
    const ExpandedInputs inputs = expand_inputs(o.input_names, o.name_lists);
    const std::string* input = input_written_to(inputs.names, output);
    if (input == nullptr) input = input_written_to(o.input_names, output);
    if (input != nullptr) {
        // Nothing is opened or written: the input would be destroyed.
        report(*input + ": the input is also the output file " + output);
        return 1;
    }
    for (const std::string& line : inputs.problems) report(line);
    Run run{o, DeviceState{device}, keys, false, false, false, nullptr};
    run.stdin_is_input = std::find(inputs.names.begin(), inputs.names.end(), "-") != inputs.names.end();
    const size_t count = inputs.names.size();
    PlayOrder order(count, o.shuffle, o.repeat, o.shuffle ? shuffle_seed() : 0);
    const bool several = count > 1 || o.repeat != 1;
    bool any_failed = !inputs.problems.empty();
    bool any_opened = false;
    size_t without_audio = 0;  // inputs in a row that gave no audio
    for (size_t at = 0; order.has(at);) {
        const std::string& name = inputs.names[order.at(at)];
        const FileResult r = play_file(run, name, !order.has(at + 1));
        any_opened = any_opened || r.opened;
        // A file that cannot be opened or read, or holds no Layer I or II
        // audio, fails the run; among several it is named.
        if (!r.opened || !r.audio || r.read_failed) any_failed = true;
        if (r.opened && !r.audio && several) report(name + ": no Layer I or II audio in it");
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
    if (run.keys_open) host_keys_close();
    if (!output.empty() && !run.device_opened) {
        // No frame came: the recording was never made, and a file of that
        // name is as it was.
        report(output + ": not written, no frame to record");
        any_failed = true;
    }
    if (any_opened) std::printf("finished.\n");
    std::fflush(stdout);
    return any_failed ? 1 : 0;
}

}  // namespace

int player_main(int argc, const char* const* argv, OutputDevice& device, KeySource& keys) {
    host_cursor_hide();
    // The command line is read first (it prints nothing of its own): a
    // recording to standard output takes it before the banner, and the
    // console text goes to standard error from then on.
    PlayerOptions o;
    const CommandLine cl = parse_command_line(argc, argv, o, std::getenv("HARLUNE"), &device);
    std::string output = cl.action == CommandLineAction::play ? device.output_file(o.device_options) : "";
    // A path that is standard output is recorded to as -XW- is, so that the
    // console text goes elsewhere.
    if (!output.empty() && output != "-" && is_standard_output(output)) {
        o.device_options.emplace_back("W-");
        output = "-";
    }
    // A WAV file is never written to a terminal.
    const bool output_on_terminal = output == "-" && isatty(STDOUT_FILENO) != 0;
    if (output == "-" && !output_on_terminal) host_console_take_stdout();
    std::printf("HARLUNE ver1.0\n");
    int status = 1;
    try {
        for (const std::string& line : cl.diagnostics) report(line);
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
                report("standard output is a terminal: give -XW<file>");
                break;
            }
            status = play(o, device, keys);
            break;
        }
    } catch (const UsageError&) {
        print_usage(device);
    } catch (const OutputError& e) {
        // About the sound output: on standard error, after what standard output holds.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        if (!e.detail.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "harlune: %s\n", e.detail.c_str());
        }
    }
    std::fflush(stdout);
    host_keys_close();
    host_cursor_show();
    return status;
}

}  // namespace harlune
