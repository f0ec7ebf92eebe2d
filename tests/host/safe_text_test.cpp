// Outside text made safe for the terminal: what stays as it is, and what
// becomes "?".
#include <gtest/gtest.h>

#include <string>

#include "host/safe_text.h"
#include "param_names.h"

namespace {

struct TextCase {
    const char* name;
    std::string in;
    std::string out;
    // Independent of whether the text changes: a control character is valid UTF-8 and still
    // becomes "?".
    bool utf8;  // the input is valid UTF-8
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SafeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SafeText, ControlsAndInvalidBytesBecomeQuestionMarks) {
    const TextCase& c = GetParam();
    EXPECT_EQ(harlune::safe_console_text(c.in), c.out);
    EXPECT_EQ(harlune::valid_utf8(c.in), c.utf8);
}

// A control character is one "?" however many bytes it has (C2 9B gives one), while invalid input
// gives one for each byte: the surrogate three, the cut sequence two. Of an escape sequence only
// the ESC is replaced, and "[2J" stays as plain text. The literal is split after \x9B because a
// hex escape takes in all hex digits that follow, here the 31.
INSTANTIATE_TEST_SUITE_P(
    Console, SafeText,
    ::testing::Values(TextCase{"plain", "Artist - Title (live)", "Artist - Title (live)", true},
                      TextCase{"multibyte", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
                               "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5", true},
                      TextCase{"escape sequence", "a\x1B[2Jb", "a?[2Jb", true},
                      TextCase{"line breaks and tab", "a\r\nb\tc", "a??b?c", true},
                      TextCase{"delete", "a\x7F", "a?", true},
                      TextCase{"c1 control", "a\xC2\x9B" "31mb", "a?31mb", true},
                      TextCase{"latin 1 byte", "Caf\xE9", "Caf?", false},
                      TextCase{"cut sequence", "ab\xE6\x97", "ab??", false},
                      TextCase{"overlong", "\xC0\xAF", "??", false},
                      TextCase{"surrogate", "\xED\xA0\x80", "???", false},
                      TextCase{"beyond unicode", "\xF4\x90\x80\x80", "????", false},
                      TextCase{"empty", "", "", true}),
    PrintedName());

}  // namespace
