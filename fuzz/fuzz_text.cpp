// Fuzz target: text from outside on its way to the console.
//
// Byte 0 chooses the kind of tag the rest is taken for (0: ID3v2, 1: APEv2,
// 2: ID3v1, else Lyrics3); its fields are read as the player reads them
// (TagLib, after the ID3v2 header is made plain) and turned into the lines
// the console shows. The same bytes go through the console's text checks as
// a file name would. In a UTF-8 locale and in the C locale, nothing that
// reaches the console may hold a control character (C0, DEL, C1) or a byte
// that is not part of valid UTF-8 (in the C locale: any byte above 0x7F).
#include <clocale>
#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/console_text.h"
#include "player/tag_fields.h"

using namespace harlune;

namespace {

bool valid_utf8_without_controls(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
        i += n;
    }
    return true;
}

bool ascii_without_controls(const std::string& s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const TagKind kinds[4] = {TagKind::id3v2, TagKind::apev2, TagKind::id3v1, TagKind::lyrics3};
    const TagBytes tag{kinds[data[0] & 3], 0, std::vector<uint8_t>(data + 1, data + size), static_cast<int64_t>(size - 1)};
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    // Made once; each input sets them for this thread only.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    static const locale_t c_locale = newlocale(LC_CTYPE_MASK, "C", nullptr);
    if (utf8_locale == nullptr || c_locale == nullptr) std::abort();
    for (const bool utf8 : {true, false}) {
        uselocale(utf8 ? utf8_locale : c_locale);
        const auto safe = [utf8](const std::string& s) {
            return utf8 ? valid_utf8_without_controls(s) : ascii_without_controls(s);
        };
        for (const std::string& line : tag_lines(read_tag_fields(tag)))
            if (!safe(line)) std::abort();
        if (!safe(console_text(name))) std::abort();
        if (!safe(console_text_from_utf8(name))) std::abort();
    }
    return 0;
}
