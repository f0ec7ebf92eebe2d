// Text from outside the program (a station's name, a stream's title) made
// safe to write to a terminal: every control character and every byte that
// is not part of valid UTF-8 is shown as "?", so no such text can move the
// cursor, change the terminal's settings or break a line.
#pragma once

#include <string>
#include <string_view>

namespace harlune {

std::string safe_console_text(std::string_view text);

// Whether the text is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace harlune
