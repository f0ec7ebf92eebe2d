/*
 * Decodes UTF-8 one sequence at a time, to test a text or to replace what a terminal should not
 * get. Both public functions advance by the length utf8_sequence() returns; at its 0, valid_utf8()
 * gives up while safe_console_text() puts "?" and goes on.
 */
#include "host/safe_text.h"

#include <cstdint>

namespace harlune {

namespace {

// The length of the valid UTF-8 sequence at `i` and its code point; 0 when
// none begins there.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& code) {
    const auto byte = [&s](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = byte(i);
    size_t n = 0;
    uint32_t min = 0;
    if (b < 0x80) {
        code = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        code = b & 0x1Fu;
        // The smallest code this length may carry: 0xC0 0x80 decodes to 0, below 0x80, and is
        // refused as overlong.
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        code = b & 0x0Fu;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        code = b & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    uint32_t code = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i, code);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string safe_console_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    uint32_t code = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i, code);
        // C0 and C1 controls and DEL are not shown either.
        if (n == 0 || code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
            out += '?';
            // Only one byte is skipped when no sequence begins here, so a valid character right
            // behind it survives; a two-byte control such as 0xC2 0x85 gives a single "?".
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace harlune
