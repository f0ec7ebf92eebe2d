// The text of the tags the stream reader hands over (ID3v2 2.2 to 2.4,
// APEv2, ID3v1 and 1.1), read with TagLib: title, artist, album, year and
// track, for the lines after the stream description.
#pragma once

#include <string>
#include <vector>

#include "stream/tags.h"

namespace harlune {

struct TagFields {
    // UTF-8; empty when the tag has no such field.
    std::string title;
    std::string artist;
    std::string album;
    // 0 when the tag has none.
    unsigned year = 0;
    unsigned track = 0;
};

// The fields one tag holds; none when its bytes hold no tag of its kind (a
// Lyrics3 tag holds none of these fields).
TagFields read_tag_fields(const TagBytes& tag);

// The fields of all the tags, each from the first kind that has it: ID3v2,
// then APEv2, then ID3v1 (of two tags of one kind, the first in the list).
TagFields merge_tag_fields(const std::vector<TagBytes>& tags);

// The lines for the fields that `fields` has and `shown` has not ("  title
// : ...", in the terminal's character set, made safe), in the order title,
// artist, album, year, track.
std::vector<std::string> tag_lines(const TagFields& fields, const TagFields& shown = {});

}  // namespace harlune
