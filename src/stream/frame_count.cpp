#include "stream/frame_count.h"

#include "stream/frame_search.h"
#include "stream/input_window.h"

namespace harlune {

int64_t count_frames(ByteSource& source) {
    InputWindow window(source);
    FrameSearch search(window);
    int64_t frames = 0;
    while (search.next() >= 0) ++frames;
    return frames;
}

}  // namespace harlune
