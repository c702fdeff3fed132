#pragma once
// UTF-8 text as Tonwick receives it from files, hosts and the page: decoding,
// repair of ill-formed bytes, Unicode white space and lower case. Every reader
// of outside text (the documents, the XML reader, the shell's text answers,
// file names) uses these, so one rule decides what a bad byte or a blank
// becomes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One character of UTF-8 text and the bytes it took.
struct Decoded {
    char32_t c;
    std::size_t length; // at least 1
};

// The scalar value starting at text[i] (i < text.size()). An ill-formed
// sequence (an overlong form, a surrogate, a value above U+10FFFF, a stray or
// cut-off byte) gives U+FFFD and consumes only its maximal well-formed prefix,
// at least one byte, so the next character starts at the first byte that
// could not continue it.
Decoded decode_at(std::string_view text, std::size_t i);
// Unicode scalar values of the text, each ill-formed sequence one U+FFFD.
std::u32string decode_utf8(std::string_view text);
// Appends the UTF-8 form of `c`; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
// The text with every ill-formed sequence replaced by U+FFFD; well-formed
// text comes back unchanged.
std::string valid_utf8(std::string_view text);

// Unicode White_Space: tab to CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// The text without its leading white space.
std::string_view skip_white_space(std::string_view text);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower case without a language's special rules, as names are
// sorted: "İ" becomes "i" and a combining dot above, "ß" stays, a capital
// sigma ending a word becomes "ς". An ill-formed sequence becomes U+FFFD, as
// decode_utf8 reads it.
std::string lower_case(std::string_view text);

// A character class as generated tables hold it: sorted, disjoint, inclusive
// ranges.
struct CharRange {
    char32_t first;
    char32_t last;
};
bool in_ranges(std::span<const CharRange> ranges, char32_t c);

} // namespace text
