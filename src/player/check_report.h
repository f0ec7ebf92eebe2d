// What the check of one input found: its runs of frames of one format, the
// faults between and around them, its tags, and the totals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/frame_search.h"
#include "stream/tags.h"

namespace harlune {

// A run of frames of one format: ID, layer, sampling rate and channel count
// (what opens the board anew when it changes); the bit rate and the CRC may
// vary inside it.
struct CheckFormat {
    int64_t first_frame = 0;
    int64_t frames = 0;
    double time = 0.0;  // seconds of stream before its first frame
    int id = 1;         // 1: MPEG-1, 0: the low rates of MPEG-2
    int layer = 2;
    int rate = 0;       // Hz
    int channels = 2;
    int min_kbps = 0;   // of its frames' bit rates (0: free format)
    int max_kbps = 0;
    int64_t crc_frames = 0;  // frames with a CRC
};

// One thing found along the stream, at the frame it comes before or
// belongs to (`frame` and `time`; -1 and the stream's length after the last
// frame).
struct CheckFault {
    enum class Kind {
        junk,           // bytes that are no frame and no tag: offset, bytes, the candidates rejected in them
        crc_error,      // a frame whose CRC fails (muted): offset, bytes
        lost,           // a damaged frame, one frame's room that holds no frame (muted): offset, bytes
        format_change,  // the first frame of another format: `format` indexes CheckReport::formats
        gap,            // the source lost or damaged bytes there (a capture): text
        cut,            // the last frame, cut short by the data end: offset, bytes present, length
        clipped,        // a full check's samples saturated by the synthesis: samples (no problem)
    };
    Kind kind = Kind::junk;
    int64_t frame = -1;
    double time = 0.0;
    int64_t offset = 0;
    int64_t bytes = 0;
    int64_t length = 0;
    int samples = 0;
    size_t format = 0;
    std::string text;
    std::vector<RejectedCandidate> rejected;

    // Whether it counts as a problem of the input (all but clipping).
    bool problem() const { return kind != Kind::clipped; }
};

struct CheckTag {
    TagKind kind = TagKind::id3v2;
    int64_t offset = 0;
    int64_t size = 0;
};

struct CheckReport {
    enum class Failure {
        none,
        not_opened,  // `reason` says why
        read_error,  // it could not be read to its end: `reason` says why; what came before is reported
        no_audio,    // no Layer I or II frame in it
    };
    std::string name;  // as given
    bool full = false;  // every frame was decoded
    Failure failure = Failure::none;
    std::string reason;
    std::string stream;  // the stream taken from a capture; empty for plain data
    int64_t frames = 0;  // frames found (damaged frames and Layer III frames too)
    int64_t audio_frames = 0;  // of Layers I and II
    double seconds = 0.0;
    std::vector<CheckFormat> formats;
    std::vector<CheckTag> tags;     // in the order of the data
    std::vector<CheckFault> faults;  // in the order of the stream

    int problems() const;
    // Read to its end, some Layer I or II audio and no problem.
    bool clean() const;
};

}  // namespace harlune
