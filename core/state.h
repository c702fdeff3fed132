#pragma once
// State documents: the number text of document attributes. The rules are the
// JUCE framework's XML attribute conversions, so a stored value reads and
// writes the same text as documents from tools of those conventions. Nothing
// here depends on the process locale.

#include "xml.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace state {

// Document text of a double: exponent form at or above 1e6 and at or below
// 1e-5 (zero included), one decimal for whole 32-bit values, otherwise enough
// fixed decimals for at least 15 significant digits; then shortened.
// Infinities and NaN give "inf", "-inf" and "nan", which read back as 0.
std::string serialise_double(double x);
// Drops trailing zeros of the mantissa (keeping one after the point), a '+'
// and leading zeros of the exponent, and an exponent of only zeros.
std::string reduce_length_of_float_string(std::string_view s);

// The readers never fail: text that holds no number reads as 0 (or false).
// Leading Unicode white space, a sign, then decimal digits in wrapping 32-bit
// arithmetic.
std::int32_t juce_int_value(std::string_view text);
// First non-blank character T, t, Y, y or 1.
bool juce_bool_value(std::string_view text);
// Longest leading decimal number (sign, digits, point, exponent) as the
// nearest double; an exponent beyond the double range gives an infinity.
double juce_double_value(std::string_view text);

} // namespace state
