#include "player/player.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "common/errors.h"
#include "decode/decoder.h"
#include "host/terminal.h"
#include "player/options.h"
#include "player/playback.h"
#include "player/stream_description.h"
#include "stream/header.h"

namespace harlune {

namespace {

void first_frame_setup(const FrameInfo& info, PlaybackState& s, const PlayerOptions& o, OutputDevice& device) {
    const int rate = header_rate(info.header);
    device.open(rate / (o.half_rate ? 2 : 1), info.channels);
    device.volume(o.volume);
    describe_stream(info, device.rate(), o.half_rate);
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

int play(int argc, const char* const* argv, OutputDevice& device, KeySource& keys) {
    PlayerOptions o;
    if (!parse_command_line(argc, argv, o)) throw UsageError();

    std::printf("  input file : %s\n", o.input_name.c_str());
    device.init(o.device_options);
    std::printf("  output     : %s\n", device.name());
    std::fflush(stdout);

    DecoderOptions decoder_options;
    decoder_options.half_rate = o.half_rate;
    decoder_options.level = o.level;
    Decoder decoder(open_file_source(o.input_name), decoder_options);
    // The seek index is large, so it is not on the stack.
    auto index = std::make_unique<SeekIndex>();
    // Standard input that carries the stream carries no keys.
    if (o.input_name != "-") host_keys_open();

    PlaybackState s;
    s.start_frame = o.start_frame;
    bool device_open = false;
    const KeyTargets targets{decoder, device};
    // Frames found of Layers I and II, and of Layer III, for an honest end.
    int64_t played_frames = 0;
    int64_t layer3_frames = 0;
    std::string read_error;

    try {
    while (!s.stop_requested && decoder.read_header()) {
        const FrameInfo& info = decoder.info();
        if (info.header.layer == 3) ++layer3_frames;
        else ++played_frames;
        seek_record(*index, s.frame_number, decoder.frame_position());
        if (s.first_frame_pending) {
            s.first_frame_pending = false;
            first_frame_setup(info, s, o, device);
            device_open = true;
        }

        check_start_position(s);

        if (s.seconds != s.last_shown_second) {
            s.last_shown_second = s.seconds;
            std::fprintf(stderr, "Frame:%7d /%6dsec\r", s.frame_number, s.seconds);
        }
        std::fflush(stderr);

        count_frame_time(s);

        const FrameResult r = decoder.decode(!s.skip_synthesis);
        if (r.frames > 0) {
            if (s.resync_pending) {
                s.resync_pending = false;
                device.flush();
            }
            device.write(r.frames, r.left, r.right);
        }
        if (r.status == FrameStatus::crc_failed) {
            if (o.show_errors) std::printf("Frame:%7d  !!CRC error!! Mute thies Frame.\n", s.frame_number - 1);
        } else if (o.show_errors && r.clipped > 0) {
            std::printf("Frame:%7d %4d samples clipped\n", s.frame_number - 1, r.clipped);
        }

        poll_keys(keys, s, *index, targets);
        update_resync_delay(s, info.header);
    }
    } catch (const ReadError& e) {
        // Not the end of the data: play ends here.
        read_error = e.what();
    }

    if (device_open) {
        if (s.resync_pending || s.tab_pending) device.flush();
        if (!s.stop_requested) device.close();
    }
    host_keys_close();
    int status = 0;
    if (!read_error.empty()) {
        std::printf("Read error in %s: %s\n", o.input_name.c_str(), read_error.c_str());
        status = 1;
    }
    std::printf("  total frame:%7d      \n", s.frame_number);
    std::printf("  total time :%9.1fsec \n", s.seconds_per_frame * s.frame_number);
    if (played_frames == 0) {
        if (layer3_frames == 0)
            std::printf("  no Layer I/II audio found\n");
        else
            std::printf("  no Layer I/II audio found (%lld Layer III frames, not played)\n",
                        static_cast<long long>(layer3_frames));
        status = 1;
    }
    std::printf("finished.\n");
    std::fflush(stdout);
    return status;
}

}  // namespace

int player_main(int argc, const char* const* argv, OutputDevice& device, KeySource& keys) {
    host_cursor_hide();
    std::printf("HARLUNE ver1.0\n");
    int status = 1;
    try {
        status = play(argc, argv, device, keys);
    } catch (const UsageError&) {
        print_usage(device);
    } catch (const FatalError& e) {
        std::printf("%s\n", e.what());
        if (!e.detail.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "harlune: %s\n", e.detail.c_str());
        }
    }
    std::fflush(stdout);
    host_cursor_show();
    return status;
}

}  // namespace harlune
