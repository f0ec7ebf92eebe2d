#include "player.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/globals.h"
#include "common/types.h"
#include "device_bridge.h"
#include "frame_decode.h"
#include "host/terminal.h"
#include "options.h"
#include "playback.h"
#include "stream/bitstream.h"
#include "stream/header.h"

namespace {

void first_frame_setup(const FrameInfo& info, PlaybackState& s, const PlayerOptions& o, harlune::OutputDevice& device) {
    const int rate = header_rate(info.header);
    device.open(rate / rate_divisor, info.channels);
    device.volume(o.volume);
    describe_stream(info, harlune::bridged_device_rate);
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

}  // namespace

int harlune::player_main(int argc, const char* const* argv, harlune::OutputDevice& device, harlune::KeySource& keys) {
    harlune::bridge_output_device(&device);
    host_cursor_hide();
    std::printf("HARLUNE ver1.0\n");

    PlayerOptions o;
    if (!parse_command_line(argc, argv, o)) throw harlune::UsageError();

    std::printf("  input file : %s\n", o.input_name.c_str());
    device.init(o.device_options);
    std::printf("  output     : %s\n", device.name());
    std::fflush(stdout);

    // The work areas live for the whole run; the seek index is large, so it
    // is not on the stack.
    // The input is closed at the end, and also when a failure unwinds past it.
    struct CloseInput {
        void operator()(BitStream* b) const {
            bs_close(*b);
            delete b;
        }
    };
    const std::unique_ptr<BitStream, CloseInput> bs(new BitStream);
    auto info = std::make_unique<FrameInfo>();
    auto state = std::make_unique<FrameState>();
    auto index = std::make_unique<SeekIndex>();
    int16_t pcm_buffer[2][96] = {};

    bs_open(*bs, o.input_name.c_str());
    host_keys_open();

    PlaybackState s;
    s.start_frame = o.start_frame;
    bool device_open = false;

    while (find_sync(*bs) && !s.stop_requested) {
        seek_record(*index, s.frame_number, frame_position(*bs));
        parse_header(*bs, *info);
        if (s.first_frame_pending) {
            s.first_frame_pending = false;
            first_frame_setup(*info, s, o, device);
            device_open = true;
        }

        check_start_position(s);

        if (s.seconds != s.last_shown_second) {
            s.last_shown_second = s.seconds;
            std::fprintf(stderr, "Frame:%7d /%6dsec\r", s.frame_number, s.seconds);
        }
        std::fflush(stderr);

        count_frame_time(s);

        const FrameResult r = decode_frame(*bs, *info, *state, pcm_buffer, s.skip_synthesis);
        if (r.crc_failed) {
            if (o.show_errors) std::printf("Frame:%7d  !!CRC error!! Mute thies Frame.\n", s.frame_number - 1);
        } else if (o.show_errors && r.clipped > 0) {
            std::printf("Frame:%7d %4d samples clipped\n", s.frame_number - 1, r.clipped);
        }

        poll_keys(s, *index, *bs, device, keys);
        update_resync_delay(s, info->header);
    }

    if (device_open) {
        if (resync_pending || s.tab_pending) device.flush();
        if (!s.stop_requested) device.close();
    }
    host_keys_close();
    std::printf("  total frame:%7d      \n", s.frame_number);
    std::printf("  total time :%9.1fsec \n", s.seconds_per_frame * s.frame_number);
    std::printf("finished.\n");
    std::fflush(stdout);
    bs_close(*bs);
    host_cursor_show();
    return 0;
}
