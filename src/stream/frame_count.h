// The number of frames in a whole source, as the frame search finds them
// (tags and junk passed over, nothing decoded): what a decoder of the same
// source plays, known before it starts.
#pragma once

#include <cstdint>

#include "stream/byte_source.h"

namespace harlune {

// Reads the source from its current position to its end. Throws ReadError
// when it cannot be read.
int64_t count_frames(ByteSource& source);

}  // namespace harlune
