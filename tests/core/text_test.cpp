// UTF-8 repair, Unicode white space and lower case, as every reader of
// outside text sees them.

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

// Names sort by these keys, so each must stay what it has always been: full
// lower case from the Unicode data, no language's rules, the final sigma by
// its context, ill-formed bytes as U+FFFD.
TEST(Text, LowerCasesNamesForSorting) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* script;
        std::string in, out;
    };
    const Case cases[] = {
        {"ASCII", "Pad 2 (Warm) - A_Z", "pad 2 (warm) - a_z"},
        {"Latin-1", "\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x9D\xC3\x9E \xC3\xBF\xC2\xB5",
         "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\xBD\xC3\xBE \xC3\xBF\xC2\xB5"},
        {"Greek, final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"Greek, sigma inside a word", "\xCE\xA3\xCE\x91\xCE\xA3\xCE\x91",
         "\xCF\x83\xCE\xB1\xCF\x83\xCE\xB1"},
        {"Greek, sigma alone", "\xCE\xA3 1", "\xCF\x83 1"},
        {"Greek, sigma before a full stop", "\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
        {"Greek, an apostrophe is no word's end", "\xCE\x91\xCE\xA3'\xCE\x91",
         "\xCE\xB1\xCF\x83'\xCE\xB1"},
        {"Greek, accent and iota subscript", "\xCE\x86\xE1\xBE\x88", "\xCE\xAC\xE1\xBE\x80"},
        {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x80\xD0\x81",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x90\xD1\x91"},
        {"Turkish dotted and dotless I", "\xC4\xB0stanbul I \xC4\xB1",
         "i\xCC\x87stanbul i \xC4\xB1"},
        {"German sharp s",
         "STRA\xC3\x9F"
         "E \xE1\xBA\x9E",
         "stra\xC3\x9F"
         "e \xC3\x9F"},
        {"titlecase digraph", "\xC7\x85\xC7\x84", "\xC7\x86\xC7\x86"},
        {"beyond the BMP (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"Roman numerals and circled letters", "\xE2\x85\xA0\xE2\x92\xB6",
         "\xE2\x85\xB0\xE2\x93\x90"},
        {"no case: Hebrew, CJK, emoji", "\xD7\x90 \xE6\xBC\xA2 \xF0\x9F\x8E\xB9",
         "\xD7\x90 \xE6\xBC\xA2 \xF0\x9F\x8E\xB9"},
        {"empty", "", ""},
        {"a stray byte",
         "A\xFF"
         "B",
         "a" + r + "b"},
        {"cut short", "Z\xE2\x82", "z" + r},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", r + r + r + r + r},
        {"an ill-formed byte ends a word", "\xCE\x91\xCE\xA3\xFF", "\xCE\xB1\xCF\x82" + r},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::lower_case(c.in), c.out) << c.script;
}

} // namespace
