// The one-line description of the stream, printed at its first frame, and
// the playing rate when it is not the stream's own, with how much slower or
// faster than the stream that plays (and that -XN plays at its own rate).
#pragma once

#include "decode/frame.h"

namespace harlune {

void describe_stream(const FrameInfo& info, int playing_rate, bool half_rate);

}  // namespace harlune
