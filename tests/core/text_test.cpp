// UTF-8 repair and Unicode white space, as every reader of outside text sees
// them.

#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, RepairsIllFormedUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9"},
        {r, r}, // a replacement character in the text stays one
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                 // overlong
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xE2\x82", r},                     // cut short: one for the whole prefix
        {"\xE2\x82(x", r + "(x"},            // the byte that broke it starts the next character
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::valid_utf8(c.in), c.out) << c.in;
}

TEST(Text, TrimsAndSkipsUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim_white_space(" \t12 \r\n"), "12");
    EXPECT_EQ(text::trim_white_space("\xC2\xA0x y\xE2\x80\xA8"), "x y");
    EXPECT_EQ(text::trim_white_space("\xE1\x9A\x80\xE2\x80\x8Bx\xE3\x80\x80"),
              "\xE2\x80\x8Bx"); // a zero-width space is no white space
    EXPECT_EQ(text::trim_white_space("   "), "");
    EXPECT_EQ(text::trim_white_space(""), "");
    EXPECT_EQ(text::skip_white_space("\xE3\x80\x80 a "), "a ");
}

} // namespace
