// The number of frames in a whole source, as the frame search finds them
// (tags and junk passed over, nothing decoded): what a decoder of the same
// source plays, known before it starts.
#pragma once

#include <cstdint>
#include <functional>

#include "stream/byte_source.h"

namespace harlune {

// Reads the source from its current position to its end. Throws ReadError
// when it cannot be read. `stop`, when given, is asked now and then (every
// few thousand frames, and every 64 KiB of junk searched); when it says
// true the count is given up and -1 returned, so a key is never held up by
// a long file.
int64_t count_frames(ByteSource& source, const std::function<bool()>& stop = {});

}  // namespace harlune
