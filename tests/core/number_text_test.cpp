// Number text of document attributes: how doubles are written and how
// attribute texts read back as integers, booleans and doubles.

#include "state.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

struct WriteCase {
    double value;
    const char* text;
};

// Plain notation covers magnitudes from 0.00005 up to just under 1000000, and outside it the text
// takes an exponent: 999999.5 stays plain while 1000000.0 becomes 1.0e6, and 0.00001 becomes
// 1.0e-5. A whole number keeps one zero after the point in both forms. Results are compared as
// text, so -0.0 must keep its sign, which a numeric comparison could not show.
TEST(SerialiseDouble, WritesTheDocumentedTexts) {
    const WriteCase cases[] = {
        {0.5, "0.5"},
        {30.0, "30.0"},
        {-2.5, "-2.5"},
        {100000.5, "100000.5"},
        {0.00005, "0.00005"},
        {1000000.0, "1.0e6"},
        {1234567.0, "1.234567e6"},
        {0.000001, "1.0e-6"},
        {0.00001, "1.0e-5"},
        {2147483648.0, "2.147483648e9"},
        {1.5e16, "1.5e16"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {static_cast<double>(0.7f), "0.699999988079071"},
        {1.0 / 3.0, "0.3333333333333333"},
        // Either side of the exponent threshold and the 32-bit range.
        {999999.5, "999999.5"},
        {3000000000.0, "3.0e9"},
        {48000.0, "48000.0"},
        {-3.0, "-3.0"},
        {999999.0, "999999.0"},
        {-999999.0, "-999999.0"},
        {1.0, "1.0"},
        // Normalised parameter values as a state document stores them.
        {static_cast<double>(0.6220472455024719f), "0.6220472455024719"},
        {static_cast<double>(0.2068965584039688f), "0.2068965584039688"},
        {static_cast<double>(0.730434775352478f), "0.730434775352478"},
        {static_cast<double>(0.800000011920929f), "0.800000011920929"},
        // Exponent forms with a negative sign, small and large magnitudes.
        {-1234567.0, "-1.234567e6"},
        {1.0e-300, "1.0e-300"},
        {1.25e300, "1.25e300"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state::serialise_double(c.value), c.text) << c.value;
}

// The exact text for infinities and NaN is left open. It must only be non-empty and read as 0.0,
// so a document holding such a value still loads with a finite number.
TEST(SerialiseDouble, NonFiniteValuesGiveTextThatReadsAsZero) {
    for (double v :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        const std::string text = state::serialise_double(v);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(state::juce_double_value(text), 0.0) << text;
    }
}

TEST(SerialiseDouble, EveryNormalisedFloatReadsBackToTheSameFloat) {
    // Every 997th float in [0, 1]: the decimals chosen keep enough digits.
    const std::uint32_t last = std::bit_cast<std::uint32_t>(1.0f);
    // Bit patterns of non-negative floats sort in the same order as their values, so stepping
    // through the bits visits subnormals and each binary exponent below 1.0, about 8400 samples
    // apiece. An even step through the values would hardly touch the tiny ones.
    for (std::uint32_t bits = 0; bits <= last; bits += 997) {
        const float f = std::bit_cast<float>(bits);
        const std::string text = state::serialise_double(f);
        // ASSERT stops at the first mismatch, since the loop makes over a million checks and a
        // broken writer could otherwise flood the log.
        ASSERT_EQ(static_cast<float>(state::juce_double_value(text)), f) << text;
    }
}

struct ReduceCase {
    const char* in;
    const char* out;
};

TEST(ReduceLengthOfFloatString, ShortensMantissaAndExponent) {
    // With a point present, trailing mantissa zeros go but one digit after the point stays, so
    // 2.000 gives 2.0. The exponent loses its plus sign and leading zeros, e+06 becoming e6, and
    // an exponent of zero or without digits disappears together with its mark.
    const ReduceCase cases[] = {
        {"2.000", "2.0"},
        {"2.500", "2.5"},
        {"2.0", "2.0"},
        {"100", "100"}, // no point: trailing zeros stay
        {"1.000000000000000e+06", "1.0e6"},
        {"1.500000000000000e-06", "1.5e-6"},
        {"1.000000000000000e+00", "1.0"},
        {"-0.000000000000000e+00", "-0.0"},
        {"1.5e-00", "1.5"},
        {"1.5e+10", "1.5e10"},
        {"1.5e10", "1.5e10"},
        {"1.5e", "1.5"},
        {"100e+05", "1e5"}, // an exponent mark lets mantissa zeros go without a point
        {"1.e5", "1.e5"},
        {"0", "0"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state::reduce_length_of_float_string(c.in), c.out) << c.in;
}

struct IntCase {
    const char* text;
    std::int32_t value;
};

TEST(JuceIntValue, ReadsLeadingDecimalWithWrapping) {
    // Values wrap modulo 2^32: 4294967297 is 2^32 + 1 and reads as 1, and 2147483648 lands on the
    // lowest integer. A sign counts only directly before a digit, so "- 5" gives 0. The white
    // space literal is split before the 9 because a hex escape would otherwise swallow that digit.
    const IntCase cases[] = {
        {"12abc", 12},
        {" -7", -7},
        {"x5", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"+42", 42},
        {"- 5", 0},
        {"007", 7},
        {"4294967297", 1},
        {"2147483648", -2147483647 - 1},
        {"-2147483648", -2147483647 - 1},
        {"\t\r\n 3", 3},
        {"\xC2\xA0\xE3\x80\x80"
         "9",
         9}, // no-break space and ideographic space are white space
        {"1.9", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state::juce_int_value(c.text), c.value) << c.text;
}

TEST(JuceBoolValue, FirstNonBlankCharacterDecides) {
    for (const char* t : {"true", "Yes", "1", "T", "y", "  true", "\xE2\x80\x83yes", "1abc"})
        EXPECT_TRUE(state::juce_bool_value(t)) << t;
    // The value is not read as a number or a whole word: "2" and "on" are false, while "1abc"
    // above is true.
    for (const char* t : {"false", "0", "on", "", "   ", "no", "2", "x1"})
        EXPECT_FALSE(state::juce_bool_value(t)) << t;
}

struct DoubleCase {
    const char* text;
    double value;
};

TEST(JuceDoubleValue, ReadsLongestDecimalPrefix) {
    // An exponent counts only when digits follow it, so "1e-" falls back to 1.0. The mantissa
    // needs a digit on at least one side of the point.
    const DoubleCase cases[] = {
        {"0.5", 0.5},
        {"  -2.5abc", -2.5},
        {"1e5", 100000.0},
        {"1e", 1.0},
        {".5", 0.5},
        {"5.", 5.0},
        {".", 0.0},
        {"abc", 0.0},
        {"inf", 0.0},
        {"nan", 0.0},
        {"", 0.0},
        {"-", 0.0},
        {"+.", 0.0},
        {"-.", 0.0},
        {"e5", 0.0},
        {".e5", 0.0},
        {"+1.5", 1.5},
        {"-.25", -0.25},
        {"1E-2", 0.01},
        {"1e+2x", 100.0},
        {"1e-", 1.0},
        {"2.5e+", 2.5},
        {"0x10", 0.0},
        {"1,5", 1.0},
        {"0.699999988079071", 0.699999988079071},
        {"1e-400", 0.0},
        {"4e-320", 4e-320},
        {"0e99999", 0.0},
    };
    // The comparison is exact but treats 0.0 and -0.0 as equal, so "-" and "-." do not settle the
    // sign of their zero.
    for (const auto& c : cases)
        EXPECT_EQ(state::juce_double_value(c.text), c.value) << c.text;
}

TEST(JuceDoubleValue, ExponentBeyondRangeGivesInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(state::juce_double_value("1e400"), inf);
    EXPECT_EQ(state::juce_double_value("-1e400"), -inf);
    // This exponent does not fit in 64 bits, so its digits cannot simply be summed into an integer
    // without a limit.
    EXPECT_EQ(state::juce_double_value("1e99999999999999999999"), inf);
    // The limit applies to the whole value: 0.001e312 is 1e309, above the largest double.
    EXPECT_EQ(state::juce_double_value("0.001e312"), inf);
    EXPECT_EQ(state::juce_double_value("-1e-99999999999999999999"), 0.0);
    EXPECT_TRUE(std::signbit(state::juce_double_value("-1e-400")));
}

// Documents must read and write the same text whatever locale the host
// process runs in; a German locale writes and expects a decimal comma.
TEST(NumberText, IgnoresTheProcessLocale) {
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        // A failed setlocale returns null and leaves the locale as it was, so the skip below has
        // nothing to restore.
        if (std::setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(state::serialise_double(0.5), "0.5");
    EXPECT_EQ(state::serialise_double(1234567.0), "1.234567e6");
    EXPECT_EQ(state::juce_double_value("2.5"), 2.5);
    EXPECT_EQ(state::juce_double_value("2,5"), 2.0);
    Element e("E");
    e.set_double("v", 0.25);
    EXPECT_EQ(*e.get("v"), "0.25");
    // The locale belongs to the whole process and would leak into later tests. The checks above
    // use EXPECT, which carries on after a failure, so this line is still reached.
    std::setlocale(LC_ALL, "C");
}

} // namespace
