// Text that comes from outside the program (file names, tag fields, stream
// titles) made safe for the console, in the terminal's character set (the
// locale's, LC_CTYPE, which host_console_start() takes from the
// environment). Control characters (C0, DEL and C1) become "?", so no such
// text can move the cursor, clear the screen, set the window title or forge
// a line; so does every byte that is not a character of the character set
// (invalid UTF-8 in a UTF-8 locale, any byte above 0x7F in the C locale).
#pragma once

#include <string>
#include <string_view>

namespace harlune {

// Bytes meant in the terminal's character set, as a file name is.
std::string console_text(std::string_view bytes);

// Whether the bytes are valid UTF-8 (whole, shortest forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Unicode text in UTF-8 (what a tag holds), in the terminal's character set;
// a character that it cannot show becomes "?" (in the C locale every letter
// beyond ASCII).
std::string console_text_from_utf8(std::string_view utf8);

}  // namespace harlune
