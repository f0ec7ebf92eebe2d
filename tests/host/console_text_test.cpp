// Outside text made safe for the console, in a UTF-8 locale and in the C
// locale: control characters and what is not a character of the locale's
// set become "?", everything else stays as it is.
#include "host/console_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>

#include "param_names.h"

using namespace harlune;

namespace {

// Sets LC_CTYPE for the scope of a test, then puts the old one back.
class Locale {
public:
    explicit Locale(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~Locale() { std::setlocale(LC_CTYPE, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

struct TextCase {
    const char* name;
    std::string in;
    std::string utf8_locale;  // what it becomes in C.UTF-8
    std::string c_locale;     // and in C
};
inline void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ConsoleText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConsoleText, NameBytes) {
    const TextCase& c = GetParam();
    {
        Locale l("C.UTF-8");
        ASSERT_TRUE(l.ok()) << "the C.UTF-8 locale is missing";
        EXPECT_EQ(console_text(c.in), c.utf8_locale);
    }
    Locale l("C");
    EXPECT_EQ(console_text(c.in), c.c_locale);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ConsoleText,
    ::testing::Values(
        TextCase{"plain", "sample 01.mp2", "sample 01.mp2", "sample 01.mp2"},
        // A window title set, the screen cleared, a line forged: every
        // control byte (C0 and DEL) is one "?".
        TextCase{"escapes_and_controls", "a\x1b]0;t\x07" "b\x1b[2Jc\nd\re\tf\x7fg",
                 "a?]0;t?b?[2Jc?d?e?f?g", "a?]0;t?b?[2Jc?d?e?f?g"},
        TextCase{"nul", std::string("a\0b", 3), "a?b", "a?b"},
        // C1 controls: as UTF-8 characters (U+009B is CSI), and as raw bytes,
        // which are no UTF-8.
        TextCase{"c1_characters", "x\xc2\x9b" "2Jy\xc2\x85z", "x?2Jy?z", "x??2Jy??z"},
        TextCase{"c1_bytes", "x\x9b" "2J\x90y", "x?2J?y", "x?2J?y"},
        // Letters beyond ASCII stay in UTF-8; the C locale has none of them.
        TextCase{"letters", "Caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xb5", "Caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x8e\xb5",
                 "Caf?? ??? ????"},
        // Invalid UTF-8: each byte of it is one "?".
        TextCase{"invalid_utf8",
                 "a\xff" "b\xc3" "c\xe2\x82" "d\xc0\xaf" "e\xed\xa0\x80" "f\xf4\x90\x80\x80" "g\x80",
                 "a?b?c??d??e???f????g?", "a?b?c??d??e???f????g?"},
        TextCase{"cut_at_the_end", "ab\xe2\x98", "ab??", "ab??"},
        // A Latin-1 name is no UTF-8.
        TextCase{"latin1_byte", "Caf\xe9", "Caf?", "Caf?"},
        TextCase{"empty", "", "", ""}),
    PrintedName());

TEST(ConsoleTextFromUtf8, InTheLocalesCharacterSet) {
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83\x1b[2J\xc2\x9b\n";
    {
        Locale l("C.UTF-8");
        ASSERT_TRUE(l.ok()) << "the C.UTF-8 locale is missing";
        EXPECT_EQ(console_text_from_utf8(text), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83?[2J??");
    }
    Locale l("C");
    // One "?" for each character the C locale cannot show, as for each control.
    EXPECT_EQ(console_text_from_utf8(text), "Gr??e ??[2J??");
}

}  // namespace
