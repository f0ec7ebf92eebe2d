// The seek index, the start check, the time keeping and the keys.
#include <algorithm>
#include <cmath>

#include "decode/decoder.h"
#include "player/playback.h"

namespace harlune {

void seek_record(SeekIndex& index, int frame_number, int64_t position) {
    if (frame_number % 16 == 0 && frame_number >= 0 && frame_number <= kLastIndexedFrame)
        index.position[frame_number / 16] = position;
}

void check_start_position(PlaybackState& s) {
    if (s.start_frame > s.frame_number) {
        s.skip_synthesis = true;
    } else if (s.start_frame == s.frame_number) {
        s.start_frame = 0;
        s.skip_synthesis = false;
    }
}

void count_frame_time(PlaybackState& s) {
    ++s.frame_number;
    s.sample_accumulator += s.samples_per_frame;
    if (s.sample_accumulator >= s.stream_rate) {
        s.sample_accumulator -= s.stream_rate;
        ++s.seconds;
    }
}

RewindPlan plan_rewind(int frame_number, int rewind_frames, double seconds_per_frame, int samples_per_frame,
                       int stream_rate) {
    RewindPlan plan;
    const int n = rewind_frames < frame_number ? rewind_frames : frame_number;
    plan.target = frame_number - n;
    plan.aligned = plan.target > kLastIndexedFrame ? kLastIndexedFrame + 1 - 16 : plan.target / 16 * 16;
    plan.seconds = static_cast<int>(std::floor(plan.aligned * seconds_per_frame));
    // Far into a long stream aligned x samples_per_frame exceeds 32 bits; the
    // remainder itself is below one second's worth of samples.
    const int64_t samples = static_cast<int64_t>(plan.aligned) * samples_per_frame;
    plan.sample_accumulator =
        static_cast<int>(samples - static_cast<int64_t>(stream_rate) * plan.seconds);
    return plan;
}

void handle_key(int key, PlaybackState& s, const SeekIndex& index, KeyTargets t) {
    switch (key) {
    case 9:  // Tab: end a fast-forward and ask for a resync
        s.skip_synthesis = false;
        s.tab_pending = true;
        break;
    case 27:  // ESC
    case 32:  // space
    case 'Q':
    case 'q':
        t.device.abort();
        s.stop_requested = true;
        break;
    case 'P':
    case 'p':
        s.paused = !s.paused;
        t.device.pause(s.paused);
        s.progress_changed = true;
        break;
    case '+':
    case kKeyUp:
    case '-':
    case kKeyDown: {
        const int db = t.device.step_volume(key == '+' || key == kKeyUp ? 1 : -1);
        if (db >= 0) {
            s.volume_db = db;
            s.volume_shown_until = s.seconds + 2;
            s.progress_changed = true;
        }
        break;
    }
    case kKeyRight: {
        // Five seconds on: decoded without playing up to there, then the
        // sound is resynchronised as Tab does it.
        const int target = s.frame_number + s.rewind_frames;
        if (s.start_frame < target) s.start_frame = target;
        s.skip_synthesis = true;
        s.tab_pending = true;
        break;
    }
    case kKeyLeft:
    case 'B':
    case 'b': {
        const RewindPlan plan =
            plan_rewind(s.frame_number, s.rewind_frames, s.seconds_per_frame, s.samples_per_frame, s.stream_rate);
        // A stream goes back only within the bytes it keeps; farther back
        // the key is ignored.
        if (!t.decoder.seek(index.position[plan.aligned / 16])) break;
        s.skip_synthesis = false;
        s.start_frame = plan.target;
        s.frame_number = plan.aligned;
        s.seconds = plan.seconds;
        s.sample_accumulator = plan.sample_accumulator;
        s.resync_pending = true;
        break;
    }
    case 'N':
    case 'n':
    case '>':
    case '<':
        // What is queued of this file is dropped, so the next one is heard
        // at once; the device stays open for it. < goes back to the file
        // before, or to the start of this one once more than 3 seconds of
        // it have passed.
        t.device.flush();
        s.next_requested = true;
        s.next_step = key != '<' ? 1 : s.frame_number * s.seconds_per_frame > 3.0 ? 0 : -1;
        break;
    case 'F':
    case 'f':
        s.skip_synthesis = !s.skip_synthesis;
        s.start_frame = 0;
        t.device.flush();
        break;
    default:
        break;
    }
}

void poll_keys(KeySource& keys, PlaybackState& s, const SeekIndex& index, KeyTargets t) {
    if (s.pending_key >= 0) {
        const int key = s.pending_key;
        s.pending_key = -1;
        handle_key(key, s, index, t);
    } else if (keys.key_ready() != 0) {
        handle_key(keys.key_read(), s, index, t);
    }
}

bool is_stop_key(int key) { return key == 27 || key == 32 || key == 'Q' || key == 'q'; }

bool key_drops_queue(int key) {
    switch (key) {
    case 9:  // Tab
    case 'B':
    case 'b':
    case kKeyLeft:
    case kKeyRight:
    case 'N':
    case 'n':
    case '<':
    case '>':
    case 'F':
    case 'f':
        return true;
    default:
        return is_stop_key(key);
    }
}

namespace {

// A waiting key, taken ahead (one at a time) for the next poll.
void take_key_ahead(KeySource& keys, PlaybackState& s) {
    if (s.pending_key < 0 && keys.key_ready() != 0) s.pending_key = keys.key_read();
}

}  // namespace

bool take_key_while_waiting(KeySource& keys, PlaybackState& s) {
    take_key_ahead(keys, s);
    return key_drops_queue(s.pending_key);
}

bool take_key_while_source_waits(KeySource& keys, PlaybackState& s) {
    take_key_ahead(keys, s);
    return is_stop_key(s.pending_key) || s.pending_key == 'N' || s.pending_key == 'n';
}

void hand_to_device(OutputDevice& device, PlaybackState& s, const FrameResult& r) {
    if (r.frames <= 0) return;
    if (s.resync_pending) {
        s.resync_pending = false;
        device.flush();
    }
    device.write(r.frames, r.left, r.right);
}

void update_resync_delay(PlaybackState& s, const FrameHeader& header) {
    if (s.resync_delay != 0) {
        --s.resync_delay;
    } else if (s.tab_pending) {
        s.resync_pending = true;
        s.tab_pending = false;
        // 23 passes for Layer I, 7 for Layer II; never negative, so a stray
        // frame of another layer cannot stall later requests.
        s.resync_delay = std::max(0, 39 - 16 * header.layer);
    }
}

}  // namespace harlune
