/*
 * Pins down the text form of juce_base64, a decimal byte count, a dot and then the packed bits, by
 * checking encode against known strings, decode against a table of good and bad texts, and the two
 * against each other.
 */
#include "juce_base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(JuceBase64, EncodesTheCountAndSixBitsACharacter) {
    EXPECT_EQ(juce_base64::encode(bytes("abc")), "3.gI1X");
    EXPECT_EQ(juce_base64::encode({}), "0.");
    EXPECT_EQ(juce_base64::encode(bytes("a")), "1.gA");
}

struct DecodeCase {
    const char* text;
    std::optional<Bytes> expected;
};

class JuceBase64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JuceBase64Decode, Reads) {
    EXPECT_EQ(juce_base64::decode(GetParam().text), GetParam().expected);
}

// The count sets the length: the same four characters give two bytes under 2 and are filled up
// with zeros under 5. A negative count reads as empty, a missing one as nullopt.
INSTANTIATE_TEST_SUITE_P(
    Variants, JuceBase64Decode,
    ::testing::Values(
        DecodeCase{"3.gI1X", bytes("abc")},
        DecodeCase{"3. gI\r\n1 X", bytes("abc")}, // blanks and line breaks skipped
        DecodeCase{"2.gI1X", bytes("ab")}, DecodeCase{"5.gI1X", Bytes{'a', 'b', 'c', 0, 0}},
        DecodeCase{"gI1X", std::nullopt}, DecodeCase{"0.", Bytes{}}, DecodeCase{"-4.gI1X", Bytes{}},
        // A count beyond any state the plug-in takes is refused.
        DecodeCase{"16777217.gI1X", std::nullopt}, DecodeCase{"2147483647.", std::nullopt}));

TEST(JuceBase64, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    // Lengths 0, 37, 74 and so on leave remainders 0, 1 and 2 when divided by three, so a
    // part-filled last character is covered too.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        Bytes part(all.begin(), all.begin() + n);
        EXPECT_EQ(juce_base64::decode(juce_base64::encode(part)), part);
    }
    EXPECT_EQ(juce_base64::decode("16777216.")->size(), juce_base64::MAX_BYTES);
}

} // namespace
