// The tag reader module: TagLib's reading of one tag's text, behind the C
// entry of tag_module.h.
#include "tag_module.h"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>

#include <cstring>
#include <string>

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

const TagLib::Tag* tag_of(TagLib::MPEG::File& file, int kind) {
    if (kind == 0 && file.hasID3v2Tag()) return file.ID3v2Tag();
    if (kind == 1 && file.hasAPETag()) return file.APETag();
    if (kind == 2 && file.hasID3v1Tag()) return file.ID3v1Tag();
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) size_t harlune_read_tag(int kind, const unsigned char* bytes,
                                                                          size_t size, char* out, size_t cap,
                                                                          unsigned* year, unsigned* track) {
    *year = 0;
    *track = 0;
    if (bytes == nullptr || size == 0 || kind < 0 || kind > 2) return 0;
    try {
        quiet_taglib();
        // The tag alone, as a file that holds nothing else: TagLib finds an
        // ID3v2 tag at its start, APEv2 and ID3v1 tags at its end.
        TagLib::ByteVector data(reinterpret_cast<const char*>(bytes), static_cast<unsigned int>(size));
        if (kind == 0) data = plain_id3v2(data);
        TagLib::ByteVectorStream stream(data);
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid()) return 0;
        const TagLib::Tag* t = tag_of(file, kind);
        if (t == nullptr) return 0;
        std::string text = utf8(t->title());
        text += '\0';
        text += utf8(t->artist());
        text += '\0';
        text += utf8(t->album());
        text += '\0';
        if (text.size() <= cap) std::memcpy(out, text.data(), text.size());
        *year = t->year();
        *track = t->track();
        return text.size();
    } catch (...) {
        return 0;
    }
}
