#include "host/console_text.h"

#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

namespace harlune {

namespace {

bool utf8_locale() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The length of the UTF-8 sequence at p (of at most n bytes) and its code
// point; 0 when it is not a whole, shortest, valid one (no surrogates,
// nothing above U+10FFFF).
size_t utf8_char(const unsigned char* p, size_t n, char32_t& c) {
    const unsigned char b = p[0];
    size_t length = 0;
    char32_t least = 0;
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1Fu;
        least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0Fu;
        least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (n < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

// The text character by character as `next` reads them (it gives the length
// of the character at the start of what it is given and its code point, or 0
// when none begins there): each one that is not a control goes to `put`,
// which appends it as the console shows it, or says it cannot; a control, a
// character `put` cannot show, and each byte that begins no character,
// become "?".
template <class Next, class Put>
std::string each_character(std::string_view text, Next next, Put put) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const size_t length = next(text.substr(i), c);
        if (length == 0 || control(c) || !put(out, text.substr(i, length), c)) out += '?';
        i += length == 0 ? 1 : length;
    }
    return out;
}

size_t next_utf8(std::string_view text, char32_t& c) {
    return utf8_char(reinterpret_cast<const unsigned char*>(text.data()), text.size(), c);
}

// A character of the locale's set; NUL is none.
size_t next_in_locale(std::string_view text, char32_t& c) {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const size_t length = std::mbrtowc(&wc, text.data(), text.size(), &state);
    if (length == 0 || length > text.size()) return 0;
    c = static_cast<char32_t>(wc);
    return length;
}

bool keep(std::string& out, std::string_view bytes, char32_t) {
    out.append(bytes);
    return true;
}

// The character in the locale's set, when it has it.
bool in_locale(std::string& out, std::string_view, char32_t c) {
    char buf[MB_LEN_MAX];
    std::mbstate_t state{};
    const size_t written = std::wcrtomb(buf, static_cast<wchar_t>(c), &state);
    if (written == static_cast<size_t>(-1)) return false;
    out.append(buf, written);
    return true;
}

}  // namespace

std::string console_text(std::string_view bytes) {
    return utf8_locale() ? each_character(bytes, next_utf8, keep) : each_character(bytes, next_in_locale, keep);
}

bool valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const size_t length = next_utf8(bytes.substr(i), c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string console_text_from_utf8(std::string_view utf8) {
    return each_character(utf8, next_utf8, utf8_locale() ? keep : in_locale);
}

}  // namespace harlune
