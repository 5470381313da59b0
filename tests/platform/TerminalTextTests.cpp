#include "platform/TerminalText.h"

#include <gtest/gtest.h>

#include <string>

namespace ondabar {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TerminalText, ControlsAndEscapeSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text stays", "Nova Brass - Morning Tide", "Nova Brass - Morning Tide"},
        {"other scripts stay", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
         "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
        // A title, a cleared screen and a colour: each sequence is one replacement, whole.
        {"the hostile name", "\x1b]0;pwned\x07\x1b[2J\x1b[31m", kFffd + kFffd + kFffd},
        {"OSC ended by ST", "a\x1b]2;t\x1b\\b", "a" + kFffd + "b"},
        {"OSC without an end swallows the rest", "a\x1b]0;title", "a" + kFffd},
        {"DCS", "a\x1bPq#0\x1b\\b", "a" + kFffd + "b"},
        {"CSI with parameters", "a\x1b[1;31;42mb", "a" + kFffd + "b"},
        {"two-byte escape",
         "a\x1b"
         "7b\x1b(Bc",
         "a" + kFffd + "b" + kFffd + "c"},
        {"ESC at the end", "a\x1b", "a" + kFffd},
        {"C0 and DEL", std::string("a\x01\x07\x08\x7f", 5) + "b", "a" + kFffd + kFffd + kFffd + kFffd + "b"},
        {"NUL", std::string("a\0b", 3), "a" + kFffd + "b"},
        {"C1 CSI with its parameters",
         "a\xC2\x9B"
         "2Jb",
         "a" + kFffd + "b"},
        {"C1 OSC to its ST",
         "a\xC2\x9D"
         "0;t\xC2\x9C"
         "b",
         "a" + kFffd + "b"},
        {"other C1",
         "a\xC2\x84"
         "b",
         "a" + kFffd + "b"},
        {"raw 8-bit CSI byte",
         "a\x9B"
         "2Jb",
         "a" + kFffd + "2Jb"},
        {"not UTF-8", "a\xFF\xC3(b\xED\xA0\x80", "a" + kFffd + kFffd + "(b" + kFffd + kFffd + kFffd},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + kFffd + kFffd + "b"},
        {"cut sequence at the end", "a\xE2\x82", "a" + kFffd + kFffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printableOnTerminal(c.in), c.out);
    }
}

TEST(TerminalText, LineBreaksAndTabsBecomeOneBlank) {
    EXPECT_EQ(printableOnTerminal("one\r\ntwo\nthree\rfour"), "one two three four");
    EXPECT_EQ(printableOnTerminal("a\n\n\n\tb"), "a b");
    EXPECT_EQ(printableOnTerminal("a\x0b\x0c"
                                  "b"),
              "a b");
    EXPECT_EQ(printableOnTerminal("a\xC2\x85"
                                  "b\xE2\x80\xA8"
                                  "c\xE2\x80\xA9"
                                  "d"),
              "a b c d");
    EXPECT_EQ(printableOnTerminal("\nedge\n"), " edge ");
}

TEST(TerminalText, TheOutputHoldsNoControlCharacterWhateverTheInput) {
    const auto check = [](const std::string& in) {
        const std::string out = printableOnTerminal(in);
        for (size_t i = 0; i < out.size(); ++i) {
            const auto byte = static_cast<unsigned char>(out[i]);
            if (byte < 0x20 || byte == 0x7F ||
                (byte == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0))
                return false;
        }
        return true;
    };
    // Every byte value alone, doubled, after ESC and after the lead byte of the C1 range.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const std::string& in :
             {std::string(1, c), std::string(2, c), std::string{'\x1b', c, 'x'}, std::string{'\xC2', c, 'x'}})
            EXPECT_TRUE(check(in)) << "byte " << b;
    }
}

} // namespace
} // namespace ondabar
