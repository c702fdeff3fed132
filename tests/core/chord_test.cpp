#include "chord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct NamingCase {
    std::vector<std::int32_t> pitches;
    std::string name;
};

void PrintTo(const NamingCase& c, std::ostream* os) {
    *os << "{";
    for (const auto p : c.pitches)
        *os << " " << p;
    *os << " } -> \"" << c.name << "\"";
}

class ChordNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ChordNaming, NamesTheCheapestReading) {
    EXPECT_EQ(chord::identify_chord(GetParam().pitches), GetParam().name);
}

// The reference chords the chord display is expected to show.
INSTANTIATE_TEST_SUITE_P(
    ReferenceChords, ChordNaming,
    ::testing::Values(
        NamingCase{{60, 64, 67}, "CMaj"}, NamingCase{{60, 64, 67, 71}, "CMaj7"},
        NamingCase{{60, 64, 67, 70}, "C7"}, NamingCase{{60, 64, 67, 70, 74}, "C9"},
        NamingCase{{60, 64, 67, 70, 81}, "C13"}, NamingCase{{60, 64, 67, 70, 74, 81}, "C9(13)"},
        NamingCase{{60, 64, 67, 74}, "CMajadd9"}, NamingCase{{60, 64, 67, 69}, "CMajadd13"},
        NamingCase{{60, 63, 67, 70, 77}, "Cm7(11)"}, NamingCase{{60, 64, 67, 70, 75}, "C7#9"},
        NamingCase{{60, 64, 67, 71, 78}, "CMaj7#11"}, NamingCase{{60, 64, 66, 70}, "C7b5"},
        NamingCase{{60, 63, 66, 69}, "Cdim7"}, NamingCase{{60, 63, 66, 70}, "Cm7b5"},
        NamingCase{{60, 65, 67, 70}, "C7sus4"}, NamingCase{{48, 55}, "C5"},
        NamingCase{{64, 67, 72}, "Em#5"}, NamingCase{{60, 70}, "A#sus2 / C"},
        NamingCase{{60, 62, 64}, "CMajadd9 (Cluster)"}, NamingCase{{36, 64, 67}, "CMaj (Open)"},
        NamingCase{{60}, "C"}));

// Qualities, sevenths and extensions the reference chords leave out; each
// expected name was worked out against every competing root.
INSTANTIATE_TEST_SUITE_P(
    QualitiesAndExtensions, ChordNaming,
    ::testing::Values(
        NamingCase{{60, 64, 68}, "Caug"}, NamingCase{{60, 64, 68, 71}, "CMaj7#5"},
        NamingCase{{60, 64, 68, 70}, "Caug7"}, NamingCase{{60, 63, 67, 71}, "CmMaj7"},
        NamingCase{{60, 63, 66}, "Cdim"}, NamingCase{{60, 65, 67}, "Csus4"},
        NamingCase{{60, 62, 67}, "Csus2"},
        // sus4 spends the 2: a ninth above a 7sus4 is not named again.
        NamingCase{{60, 65, 67, 70, 74}, "C7sus4"},
        // A major seventh over a sus chord is appended; G (Majadd11, inverted)
        // ties at cost 2 and loses to the lower pitch class.
        NamingCase{{60, 65, 67, 71}, "Csus4(Maj7)"}, NamingCase{{60, 61, 64, 67, 70}, "C7b9"},
        NamingCase{{60, 64, 67, 68, 70}, "C7b13"}, NamingCase{{60, 64, 66}, "CMajb5"},
        NamingCase{{60, 63, 66, 67}, "Cm#11"}, NamingCase{{60, 63, 67, 70, 74}, "Cm9"},
        // Both thirds: the major reading names the minor third #9.
        NamingCase{{60, 63, 64, 67}, "CMaj#9"}, NamingCase{{60, 63, 64, 65, 67}, "CMaj#9add11"},
        // Without a third the bass reading costs 5 and an inversion wins.
        NamingCase{{60, 67, 70}, "Gm(11) / C"}));

// Input order, repeats, octaves, the spread remarks and pitches outside 0..127.
INSTANTIATE_TEST_SUITE_P(
    InputShapes, ChordNaming,
    ::testing::Values(NamingCase{{}, "--"}, NamingCase{{67, 60, 64}, "CMaj"},
                      // Octave doublings leave the interval set alone.
                      NamingCase{{48, 60, 64, 67, 72}, "CMaj"},
                      // Two pitches never get a remark, but a repeat makes three.
                      NamingCase{{60, 64}, "CMaj"}, NamingCase{{60, 60, 64}, "CMaj (Cluster)"},
                      NamingCase{{48, 55, 48}, "C5"},
                      // Span thresholds: 24 none, 25 open, 5 cluster, 6 none.
                      NamingCase{{48, 64, 72}, "CMaj"},
                      NamingCase{{47, 60, 64, 67, 72}, "CMaj7 / B (Open)"},
                      NamingCase{{60, 62, 65}, "Csus4 (Cluster)"},
                      NamingCase{{60, 62, 66}, "Csus2"},
                      // Pitch classes are floored, so negative pitches name like their octaves;
                      // over the B bass, E, G and B all cost 2 and E wins.
                      NamingCase{{-12, -8, -5}, "CMaj"}, NamingCase{{-1}, "B"},
                      NamingCase{{-13, -8, -5}, "Em / B"}));

TEST(ChordNaming, EqualCostsGoToTheLowestRootEvenWhenNeitherIsTheBass) {
    // Over a B bass, C (Maj7) and G (Majadd11add13) both cost 2 for their inversion.
    const std::vector<std::int32_t> pitches = {59, 60, 64, 67};
    const auto readings = chord::candidates(pitches);
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings[0], (chord::Candidate{"Maj7", "C", 2, true}));
    EXPECT_EQ(readings[2], (chord::Candidate{"Majadd11add13", "G", 2, true}));
    EXPECT_EQ(chord::identify_chord(pitches), "CMaj7 / B");
}

TEST(ChordNaming, EveryPitchClassIsReadAsARootInAscendingOrder) {
    // The first inversion of C major: the E reading's #5 costs less than C's inversion.
    const auto readings = chord::candidates(std::vector<std::int32_t>{72, 64, 67, 64});
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[0], (chord::Candidate{"Maj", "C", 2, true}));
    EXPECT_EQ(readings[1], (chord::Candidate{"m#5", "E", 1, false}));
    EXPECT_EQ(readings[2], (chord::Candidate{"sus4add13", "G", 3, true}));
    EXPECT_TRUE(chord::candidates({}).empty());
}

TEST(ChordNaming, ExtremePitchesNeitherOverflowTheSpanNorIndexOutOfRange) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min(); // class 4 (E)
    constexpr auto hi = std::numeric_limits<std::int32_t>::max(); // class 7 (G)
    EXPECT_EQ(chord::identify_chord(std::vector<std::int32_t>{lo, 0, hi}), "Em#5 (Open)");
    EXPECT_EQ(chord::identify_chord(std::vector<std::int32_t>{lo, lo, lo}), "E (Cluster)");
}

TEST(PitchNames, AreFlooredModuloTwelveWithSharps) {
    EXPECT_EQ(chord::pitch_class(0), 0);
    EXPECT_EQ(chord::pitch_class(127), 7);
    EXPECT_EQ(chord::pitch_class(-1), 11);
    EXPECT_EQ(chord::pitch_class(-12), 0);
    EXPECT_EQ(chord::pitch_class(-13), 11);
    EXPECT_EQ(chord::pitch_class(std::numeric_limits<std::int32_t>::min()), 4);
    EXPECT_STREQ(chord::note_name(61), "C#");
    EXPECT_STREQ(chord::note_name(70), "A#");
    EXPECT_STREQ(chord::note_name(-2), "A#");
}

} // namespace
