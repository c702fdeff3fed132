/*
 * Turns doubles into short decimal text and reads integers, booleans and doubles back out of text.
 * Writing goes one way: serialise_double picks a notation by magnitude, formats into a stack
 * buffer, and the padded result passes through reduce_length_of_float_string, which strips surplus
 * zeros. The three readers are independent of each other and report no errors: they use what they
 * can from the front of the text, and give zero or false when nothing fits. Nothing here keeps
 * state between calls.
 */
#include "state.h"

#include "text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace state {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The view points into the caller's buffer, so it must be copied into a string before that buffer
// goes out of scope.
std::string_view to_text(const char* begin, std::to_chars_result r) {
    return {begin, static_cast<std::size_t>(r.ptr - begin)};
}

// Decimals for fixed notation by magnitude (1e-5 < a < 1e6): enough for at
// least 15 significant digits, so a stored 32-bit parameter value reads back
// as the same float.
int fixed_decimals(double a) {
    // Each step yields sixteen significant digits: 0.5 gets 16 decimals, 250.5 gets three integer
    // digits and 13 decimals.
    if (a < 0.0001) return 20;
    if (a < 0.001) return 19;
    if (a < 0.01) return 18;
    if (a < 0.1) return 17;
    if (a < 1.0) return 16;
    if (a < 10.0) return 15;
    if (a < 100.0) return 14;
    if (a < 1000.0) return 13;
    if (a < 10000.0) return 12;
    if (a < 100000.0) return 11;
    return 10;
}

} // namespace

std::string serialise_double(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    // Room for the longest fixed text: six integer digits, a point and 20
    // decimals, with a sign.
    char buf[64];
    const double a = std::fabs(x);
    // Zero takes this branch too: 0.000000000000000e+00 is trimmed to 0.0. One million comes out
    // as 1.0e6.
    if (a >= 1000000.0 || a <= 0.00001) {
        const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 15);
        return reduce_length_of_float_string(to_text(buf, r));
    }
    // Magnitudes from a million up have already returned, so the cast always fits. The appended
    // ".0" keeps whole numbers looking like doubles: 3 becomes 3.0.
    if (x >= -2147483648.0 && x <= 2147483647.0 && x == std::trunc(x)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(x));
        std::string out(to_text(buf, r));
        out += ".0";
        return out;
    }
    const auto r =
        std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, fixed_decimals(a));
    return reduce_length_of_float_string(to_text(buf, r));
}

std::string reduce_length_of_float_string(std::string_view s) {
    const std::size_t end = s.size();
    // Mantissa zeros to drop are [trim_start, trim_end); exponent characters
    // to drop are [exp_start, exp_end).
    std::size_t trim_start = end, trim_end = end;
    std::size_t exp_start = end, exp_end = end;
    bool ended_at_point = false;

    // Scans backwards, so the exponent is met before the mantissa's trailing zeros. Index 0 is
    // never examined, and an empty text skips the loop.
    for (std::size_t c = end; c-- > 1;) {
        const char ch = s[c];
        if (ch == '0' && c + 1 == trim_start) {
            --trim_start;
        } else if (ch == '.') {
            // 2.000 becomes 2.0, not 2.
            if (trim_start == c + 1 && trim_start != trim_end) ++trim_start;
            ended_at_point = true;
            break;
        } else if (ch == 'e' || ch == 'E') {
            std::size_t next = c + 1;
            if (next != end) {
                if (s[next] == '-') ++next;
                // Starting the dropped range after a minus keeps the sign, while a plus falls
                // inside the range and goes.
                exp_start = next;
                if (next != end && s[next] == '+') ++next;
                exp_end = next;
            }
            while (next != end && s[next] == '0')
                exp_end = ++next;
            // An exponent of only zeros goes entirely, its 'e' included.
            if (exp_end == end) exp_start = c;
            // Zeros counted so far belonged to the exponent, as in e+10. Counting restarts at the
            // 'e' for the mantissa.
            trim_start = c;
            trim_end = c;
        }
    }

    const bool mantissa_trimmed = ended_at_point && trim_start != trim_end;
    if (!mantissa_trimmed && exp_start == exp_end) return std::string(s);
    // Joins the three kept pieces: 1.500000000000000e-07 gives "1.5", "e-" and "7".
    std::string out(s.substr(0, trim_start));
    out += s.substr(trim_end, exp_start - trim_end);
    out += s.substr(exp_end);
    return out;
}

std::int32_t juce_int_value(std::string_view text) {
    text = text::skip_white_space(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Unsigned arithmetic makes long numbers wrap modulo 2^32 instead of overflowing a signed
    // type: 4294967297 reads as 1. Reading stops at the first non-digit, so 12.7 gives 12.
    std::uint32_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

bool juce_bool_value(std::string_view text) {
    text = text::skip_white_space(text);
    if (text.empty()) return false;
    // One character decides: "true" and "1.0" are true, "0.0" and "2.0" false.
    const char c = text.front();
    return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

double juce_double_value(std::string_view text) {
    text = text::skip_white_space(text);
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits_start = i;

    // Decimal order of the first significant digit, for telling an overflow
    // from an underflow when the conversion reports the value out of range.
    long long order = 0;
    bool significant = false;
    std::size_t digit_count = 0;
    for (; i < n && is_digit(text[i]); ++i, ++digit_count) {
        significant = significant || text[i] != '0';
        if (significant) ++order;
    }
    if (i < n && text[i] == '.') {
        for (++i; i < n && is_digit(text[i]); ++i, ++digit_count) {
            if (!significant && text[i] == '0') --order;
            significant = significant || text[i] != '0';
        }
    }
    // A lone sign or point, or a word such as "inf", reads as zero.
    if (digit_count == 0) return 0.0;
    const std::size_t mantissa_end = i;

    std::size_t number_end = mantissa_end;
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < n && (text[j] == '+' || text[j] == '-')) exponent_negative = text[j++] == '-';
        // An 'e' without digits after it is left out of the number, so "1.5e+" reads as 1.5. The
        // cap below keeps a very long exponent from overflowing.
        if (j < n && is_digit(text[j])) {
            for (; j < n && is_digit(text[j]); ++j)
                exponent = std::min(exponent * 10 + (text[j] - '0'), 1'000'000'000LL);
            if (exponent_negative) exponent = -exponent;
            number_end = j;
        }
    }

    // from_chars takes no leading '+'; the minus is part of what it reads.
    const char* first = text.data() + (negative ? digits_start - 1 : digits_start);
    for (std::size_t end : {number_end, mantissa_end}) {
        double value = 0.0;
        const auto r = std::from_chars(first, text.data() + end, value);
        if (r.ec == std::errc{}) return value;
        // from_chars leaves the value unset here, so the sign of the combined order picks the
        // result: 1e400 gives 1 + 400, infinity; 1e-400 gives 1 - 400, zero.
        if (r.ec == std::errc::result_out_of_range) {
            const double magnitude =
                order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            return negative ? -magnitude : magnitude;
        }
    }
    return 0.0;
}

} // namespace state
