// The frame loop's own state, the seek index and the keys.
#pragma once

#include <cstdint>

#include "common/key_codes.h"
#include "pcm86/output_device.h"
#include "stream/header.h"

namespace harlune {

class Decoder;
struct FrameResult;

struct PlaybackState {
    int frame_number = 0;
    bool first_frame_pending = true;
    int samples_per_frame = 0;
    int stream_rate = 0;
    double seconds_per_frame = 0.0;
    int sample_accumulator = 0;
    int seconds = 0;
    int last_shown_second = -1;
    bool skip_synthesis = false;
    bool stop_requested = false;  // ESC, space or Q: the whole run stops
    bool next_requested = false;  // N, > or <: this file ends, another one follows
    // Which input follows when next_requested ends the file: +1 the next
    // (N, >), -1 the one before (<), 0 this one again (< after 3 seconds).
    int next_step = 1;
    int rewind_frames = 0;
    int start_frame = 0;
    // Resync requests from Tab, paced by a delay of passes.
    bool tab_pending = false;
    int resync_delay = 0;
    // The next PCM handed to the device starts on an emptied ring (after a
    // jump back or a resync request), so the sound catches up.
    bool resync_pending = false;
    // P: play is paused; the frame loop only reads keys meanwhile.
    bool paused = false;
    // + and -: the attenuation after the last step, shown on the progress
    // line until the stream time reaches volume_shown_until.
    int volume_db = -1;
    int volume_shown_until = -1;
    // The progress line is to be printed again (a key changed what it shows).
    bool progress_changed = false;
    // A key read while the device waited for room, handled at the next poll.
    int pending_key = -1;
};

// Byte positions of every 16th frame. Entries are 64-bit, so rewinding in a
// file beyond 4 GiB lands on the right frame.
constexpr int kSeekEntries = 131072;
constexpr int kLastIndexedFrame = kSeekEntries * 16 - 1;  // 2097151
struct SeekIndex {
    int64_t position[kSeekEntries] = {};
};

void seek_record(SeekIndex& index, int frame_number, int64_t position);

// The start check: frames before the start frame are decoded but not
// played; at the start frame itself playing begins.
void check_start_position(PlaybackState& state);

// Counts the frame being decoded and its samples into the stream time.
void count_frame_time(PlaybackState& state);

struct RewindPlan {
    int target = 0;   // first frame to be played again
    int aligned = 0;  // frame at which decoding resumes
    int seconds = 0;
    int sample_accumulator = 0;
};

// Where a jump back lands, given the number of frames passed.
RewindPlan plan_rewind(int frame_number, int rewind_frames, double seconds_per_frame, int samples_per_frame,
                       int stream_rate);

// What the keys act on: the decoder (a jump back moves it) and the device.
struct KeyTargets {
    Decoder& decoder;
    OutputDevice& device;
};

// Acts on one key code (Tab, ESC, space, Q, N, < and >, B, F, P, + and -,
// the arrows; others are dropped).
void handle_key(int key, PlaybackState& state, const SeekIndex& index, KeyTargets targets);

// Reads at most one key from the source and acts on it.
void poll_keys(KeySource& keys, PlaybackState& state, const SeekIndex& index, KeyTargets targets);
// Whether a key stops the sound or drops what is queued (the stop keys,
// the jumps, Tab, N, < and >, F): the rest of the PCM waiting to be queued
// is of no more use once it comes.
bool key_drops_queue(int key);
// While the device waits for room: takes a waiting key (one at a time) for
// the next poll; true when it drops what is queued (key_drops_queue), so the
// wait can end at once and the key be heard at once.
bool take_key_while_waiting(KeySource& keys, PlaybackState& state);
// While the source waits for data: takes a waiting key the same way; true
// for a stop key and for N (the wait for this file's data ends).
bool take_key_while_source_waits(KeySource& keys, PlaybackState& state);
// ESC, space and Q.
bool is_stop_key(int key);

// Hands a frame's PCM, if it has any, to the device: the first PCM after a
// jump back or a resync request starts on an emptied ring, so the sound
// catches up with the decoder.
void hand_to_device(OutputDevice& device, PlaybackState& state, const FrameResult& result);

// Counts the resync delay down and issues a held Tab request.
void update_resync_delay(PlaybackState& state, const FrameHeader& header);

}  // namespace harlune
