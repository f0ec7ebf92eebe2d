#include "stream/frame_count.h"

#include "stream/frame_search.h"
#include "stream/input_window.h"

namespace harlune {

namespace {

// Frames counted between two questions to `stop`: a few milliseconds of
// searching at most.
constexpr int64_t kFramesBetweenStops = 4096;

}  // namespace

int64_t count_frames(ByteSource& source, const std::function<bool()>& stop) {
    InputWindow window(source);
    FrameSearch search(window);
    if (stop) search.set_hook(stop);
    int64_t frames = 0;
    for (;;) {
        const int64_t p = search.next();
        if (p == FrameSearch::kInterrupted) return -1;
        if (p < 0) return frames;
        ++frames;
        if (stop && frames % kFramesBetweenStops == 0 && stop()) return -1;
    }
}

}  // namespace harlune
