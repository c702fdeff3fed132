/*
 * Converts between UTF-8 bytes and scalar values, with blank trimming and lower-casing built on
 * top. decode_at decides what is well formed; the loops in decode_utf8, valid_utf8 and the
 * trimming functions advance by the length it returns, which is at least 1, so they agree on
 * character boundaries and always end. lower_case decodes the whole text first, settles ASCII and
 * the final sigma directly, finds the rest by binary search in sorted tables and writes through
 * append_utf8. No state is kept between calls.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace text {

namespace {

// Characters from `first` to `last` whose lower case lies `delta` away. With a step of 2 only
// every second one belongs: for first 0x100, 0x102 is mapped and 0x101 stays as it is. The step
// must not be 0, since simple_lower takes a remainder by it.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint32_t step;
};

struct LongerLower {
    char32_t c;
    char32_t lower[3]; // unused places are 0
};

#include "lower_case.inc"

// The lower case of `c` when it is one character.
char32_t simple_lower(char32_t c) {
    // Finds the first run starting after `c`, so the one before it is the only run that can hold
    // `c`. This needs runs sorted by `first` that do not overlap.
    const auto* it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), c,
                                      [](char32_t v, const LowerRun& r) { return v < r.first; });
    if (it == std::begin(LOWER_RUNS)) return c;
    const LowerRun& run = *std::prev(it);
    if (c > run.last || (c - run.first) % run.step != 0) return c;
    // Computed as signed because `delta` may be negative.
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

const LongerLower* longer_lower(char32_t c) {
    const auto* it = std::lower_bound(std::begin(LONGER_LOWER), std::end(LONGER_LOWER), c,
                                      [](const LongerLower& l, char32_t v) { return l.c < v; });
    return it != std::end(LONGER_LOWER) && it->c == c ? it : nullptr;
}

// Whether the first character from chars[i] on, in steps of `dir`, that is not
// case-ignorable is cased. A character that is both counts as ignorable.
bool cased_letter_beside(const std::u32string& chars, std::size_t i, int dir) {
    // chars[i] itself is never tested. The bounds check comes before each move, so `k` cannot wrap
    // below 0 or pass the end; reaching either end counts as no cased letter.
    for (std::size_t k = i;;) {
        if (dir < 0 ? k == 0 : k + 1 >= chars.size()) return false;
        k = dir < 0 ? k - 1 : k + 1;
        if (!in_ranges(CASE_IGNORABLE, chars[k])) return in_ranges(CASED, chars[k]);
    }
}

} // namespace

bool in_ranges(std::span<const CharRange> ranges, char32_t c) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                     [](char32_t v, const CharRange& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Decoded as a whole because a sigma depends on characters on both sides of it.
    const std::u32string chars = decode_utf8(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x80) {
            // Tested before the tables: in "ΟΔΟΣ" the last letter has a cased one before and none
            // after, so it becomes "ς", while a sigma standing alone goes on to the tables.
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else if (c == 0x03A3 && cased_letter_beside(chars, i, -1) &&
                   !cased_letter_beside(chars, i, +1)) {
            append_utf8(out, 0x03C2); // the final sigma
        } else if (const LongerLower* longer = longer_lower(c)) {
            for (char32_t l : longer->lower)
                if (l != 0) append_utf8(out, l);
        } else {
            append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

Decoded decode_at(std::string_view text, std::size_t i) {
    // Past the end this gives 0x100, above every allowed maximum, so a cut-off sequence fails the
    // range check below without a length test of its own.
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
    };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
    char32_t c;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the last branch together with
    // stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90; // no overlong forms
        else if (b0 == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return {REPLACEMENT_CHARACTER, 1};
    }
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned b = byte(k);
        const unsigned min = k == 1 ? lo : 0x80;
        const unsigned max = k == 1 ? hi : 0xBF;
        // The `k` bytes accepted so far are consumed, not the offending one: E2 82 41 gives U+FFFD
        // with length 2, and the 'A' is decoded next.
        if (b < min || b > max) return {REPLACEMENT_CHARACTER, k};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    return {c, n};
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        out.push_back(d.c);
        i += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHARACTER;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // A U+FFFD already present in the text also comes here and is written back as the same
        // three bytes. A single bad byte grows to three, so the result can outgrow the reserved
        // size.
        if (d.c == REPLACEMENT_CHARACTER)
            append_utf8(out, d.c);
        else
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result points into the caller's text and must not outlive it. An ill-formed byte decodes to
// U+FFFD, which is not white space, so skipping stops there.
std::string_view skip_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (!is_white_space(d.c)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_white_space(std::string_view text) {
    // Starting crossed over means a blank or empty text leaves begin >= end and yields an empty
    // view. For " a " they become 1 and 2, giving "a".
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (!is_white_space(d.c)) {
            begin = std::min(begin, i);
            end = i + d.length;
        }
        i += d.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

} // namespace text
