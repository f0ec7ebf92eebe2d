#include "player/tag_fields.h"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>

#include <string>

#include "host/console_text.h"

namespace harlune {

namespace {

// TagLib's notes on damaged tags are not for the console.
class QuietListener : public TagLib::DebugListener {
public:
    void printMessage(const TagLib::String&) override {}
};

void quiet_taglib() {
    static QuietListener listener;
    static const bool set = [] {
        TagLib::setDebugListener(&listener);
        return true;
    }();
    (void)set;
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// An ID3v2 2.3 or 2.4 tag without its extended header and footer, which hold
// no text. TagLib 1.13 reads a 2.3 extended header's size as that of 2.4
// (which counts its own four bytes), so it finds no frame after it; and with
// an extended header or a footer it stops reading that many bytes before
// the tag's end, losing the last frames. A 2.3 tag's unsynchronisation is
// undone here, before its extended header can be measured.
TagLib::ByteVector plain_id3v2(const TagLib::ByteVector& tag) {
    if (tag.size() < 10) return tag;
    const int version = tag[3];
    unsigned char flags = static_cast<unsigned char>(tag[5]);
    const bool extended = (flags & 0x40) != 0;
    const bool footer = version == 4 && (flags & 0x10) != 0;
    if ((version != 3 && version != 4) || (!extended && !footer)) return tag;
    TagLib::ByteVector body = tag.mid(10, TagLib::ID3v2::SynchData::toUInt(tag.mid(6, 4)));
    if (version == 3 && (flags & 0x80) != 0) {
        body = TagLib::ID3v2::SynchData::decode(body);
        flags = static_cast<unsigned char>(flags & ~0x80);
    }
    if (extended) {
        if (body.size() < 4) return tag;
        const unsigned int size = version == 3 ? body.toUInt(0U, true) + 4 : TagLib::ID3v2::SynchData::toUInt(body.mid(0, 4));
        if (size > body.size()) return tag;
        body = body.mid(size);
    }
    flags = static_cast<unsigned char>(flags & ~(0x40 | 0x10));
    TagLib::ByteVector plain = tag.mid(0, 5);
    plain.append(static_cast<char>(flags));
    plain.append(TagLib::ID3v2::SynchData::fromUInt(body.size()));
    plain.append(body);
    return plain;
}

// Which field a kind of tag gives first: a lower rank wins.
int rank(TagKind kind) {
    switch (kind) {
    case TagKind::id3v2: return 0;
    case TagKind::apev2: return 1;
    case TagKind::id3v1: return 2;
    case TagKind::lyrics3: break;
    }
    return 3;
}

void fill_missing(TagFields& into, const TagFields& from) {
    if (into.title.empty()) into.title = from.title;
    if (into.artist.empty()) into.artist = from.artist;
    if (into.album.empty()) into.album = from.album;
    if (into.year == 0) into.year = from.year;
    if (into.track == 0) into.track = from.track;
}

}  // namespace

TagFields read_tag_fields(const TagBytes& tag) {
    TagFields fields;
    if (tag.kind == TagKind::lyrics3 || tag.bytes.empty()) return fields;
    quiet_taglib();
    // The tag alone, as a file that holds nothing else: TagLib finds an
    // ID3v2 tag at its start, APEv2 and ID3v1 tags at its end.
    TagLib::ByteVector data(reinterpret_cast<const char*>(tag.bytes.data()),
                            static_cast<unsigned int>(tag.bytes.size()));
    if (tag.kind == TagKind::id3v2) data = plain_id3v2(data);
    TagLib::ByteVectorStream stream(data);
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return fields;
    const TagLib::Tag* t = nullptr;
    if (tag.kind == TagKind::id3v2 && file.hasID3v2Tag()) t = file.ID3v2Tag();
    if (tag.kind == TagKind::apev2 && file.hasAPETag()) t = file.APETag();
    if (tag.kind == TagKind::id3v1 && file.hasID3v1Tag()) t = file.ID3v1Tag();
    if (t == nullptr) return fields;
    fields.title = utf8(t->title());
    fields.artist = utf8(t->artist());
    fields.album = utf8(t->album());
    fields.year = t->year();
    fields.track = t->track();
    return fields;
}

TagFields merge_tag_fields(const std::vector<TagBytes>& tags) {
    TagFields merged;
    for (int r = 0; r < 3; ++r)
        for (const TagBytes& tag : tags)
            if (rank(tag.kind) == r) fill_missing(merged, read_tag_fields(tag));
    return merged;
}

std::vector<std::string> tag_lines(const TagFields& fields, const TagFields& shown) {
    std::vector<std::string> lines;
    const auto text = [&](const char* label, const std::string& value, const std::string& before) {
        if (!value.empty() && before.empty()) lines.push_back(std::string(label) + console_text_from_utf8(value));
    };
    const auto number = [&](const char* label, unsigned value, unsigned before) {
        if (value != 0 && before == 0) lines.push_back(std::string(label) + std::to_string(value));
    };
    text("  title      : ", fields.title, shown.title);
    text("  artist     : ", fields.artist, shown.artist);
    text("  album      : ", fields.album, shown.album);
    number("  year       : ", fields.year, shown.year);
    number("  track      : ", fields.track, shown.track);
    return lines;
}

}  // namespace harlune
