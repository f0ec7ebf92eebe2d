// The tag reader, a module of its own loaded only when a stream has tags
// (it brings TagLib and its C++ runtime with it): its one entry, behind a C
// boundary.
#pragma once

#include <stddef.h>

extern "C" {

// Reads the text of one tag from its bytes: `kind` 0 for ID3v2, 1 for
// APEv2, 2 for ID3v1. Writes title, artist and album (UTF-8), each ended by
// a 0 byte, to `out` when they fit in `cap` bytes, and the year and track
// (0 where the tag has none); returns the bytes the three take, or 0 when
// the bytes hold no tag of that kind (or the reading failed).
typedef size_t (*harlune_read_tag_function)(int kind, const unsigned char* bytes, size_t size, char* out,
                                            size_t cap, unsigned* year, unsigned* track);
}

// The entry's name in the module.
#define HARLUNE_READ_TAG "harlune_read_tag"
