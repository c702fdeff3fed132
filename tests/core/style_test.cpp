#include "style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using List = std::vector<std::int32_t>;

List list_of(std::span<const std::int32_t> s) {
    return List(s.begin(), s.end());
}

Pitches pitches_of(const List& xs) {
    Pitches p;
    for (std::int32_t x : xs)
        p.push(x);
    return p;
}

constexpr std::int32_t NO_ROOT = -1;

} // namespace

TEST(Pitches, IgnoresAppendsWhenFullAndSearchesOnlyItsLength) {
    Pitches p;
    for (std::int32_t i = 0; i < 30; ++i)
        p.push(i);
    EXPECT_EQ(p.length, Pitches::CAPACITY);
    EXPECT_TRUE(p.full());
    EXPECT_TRUE(p.contains(23));
    EXPECT_FALSE(p.contains(24));

    Pitches q;
    q.push(5);
    EXPECT_FALSE(q.contains(0)); // only entries in use are searched, whatever the other slots hold
    EXPECT_TRUE(q.contains(5));
}

TEST(StylePitches, FollowsEachStyleByPlaceAndExpand) {
    struct Case {
        std::int32_t style, place, pitch;
        bool expand;
        std::int32_t regsplit, root;
        List expected;
    };
    const Case cases[] = {
        // 0 Spread (Cinematic)
        {0, 0, 48, true, 60, NO_ROOT, {48, 36, 24}},
        {0, 0, 48, false, 60, NO_ROOT, {24}},
        {0, 1, 48, true, 60, NO_ROOT, {48}},
        {0, 1, 48, false, 60, NO_ROOT, {48}},
        {0, 2, 64, true, 60, NO_ROOT, {64, 76}},
        {0, 5, 64, false, 60, NO_ROOT, {64}},
        // 1 Wide Spread
        {1, 0, 48, true, 60, NO_ROOT, {48, 24}},
        {1, 0, 48, false, 60, NO_ROOT, {24}},
        {1, 1, 52, true, 60, NO_ROOT, {52, 40}},
        {1, 1, 52, false, 60, NO_ROOT, {40}},
        {1, 2, 55, true, 60, NO_ROOT, {55, 67}},
        {1, 2, 55, false, 60, NO_ROOT, {55}},
        // 2 Cluster: folds towards the split at every place
        {2, 1, 60, true, 60, NO_ROOT, {60, 48}},
        {2, 1, 60, false, 60, NO_ROOT, {60}},
        {2, 1, 59, true, 60, NO_ROOT, {59, 71}},
        {2, 1, 59, false, 60, NO_ROOT, {71}},
        {2, 0, 59, false, 60, NO_ROOT, {71}},
        {2, 3, 72, true, 60, NO_ROOT, {72, 60}},
        // 3 Octave Stack
        {3, 0, 48, true, 60, NO_ROOT, {48, 60, 36}},
        {3, 0, 48, false, 60, NO_ROOT, {60}},
        {3, 1, 52, true, 60, NO_ROOT, {52, 64}},
        {3, 4, 52, false, 60, NO_ROOT, {64}},
        // 4 Bass Foundation
        {4, 0, 48, true, 60, NO_ROOT, {48, 36, 24}},
        {4, 0, 48, false, 60, NO_ROOT, {24}},
        {4, 1, 52, true, 60, NO_ROOT, {52}},
        {4, 2, 55, true, 60, NO_ROOT, {55}},
        // 5 Mid Cut Wide
        {5, 0, 48, true, 60, NO_ROOT, {48, 36}},
        {5, 0, 48, false, 60, NO_ROOT, {48}},
        {5, 1, 52, true, 60, NO_ROOT, {52}},
        {5, 2, 55, true, 60, NO_ROOT, {55, 79}},
        {5, 2, 55, false, 60, NO_ROOT, {79}},
        // 6 Top Octave Sheen
        {6, 0, 48, true, 60, NO_ROOT, {48}},
        {6, 1, 52, true, 60, NO_ROOT, {52}},
        {6, 2, 55, true, 60, NO_ROOT, {55, 67}},
        {6, 2, 55, false, 60, NO_ROOT, {67}},
        // 9 Power Chord: the first note gains a fifth, later thirds go
        {9, 0, 60, true, 60, 60, {60, 48, 67}},
        {9, 0, 60, false, 60, 60, {67}},
        {9, 1, 64, true, 60, 60, {}},
        {9, 1, 63, false, 60, 60, {}},
        {9, 2, 67, true, 60, 60, {67}},
        {9, 1, 51, true, 60, 60, {}}, // below the root: interval still 3
        {9, 1, 64, true, 60, NO_ROOT, {64}},
        // 10 Power Strict: later notes only as root, fourth or fifth
        {10, 0, 48, true, 60, 48, {48, 55, 36}},
        {10, 0, 48, false, 60, 48, {55}},
        {10, 1, 65, true, 60, 48, {65}},
        {10, 1, 64, true, 60, 48, {}},
        {10, 2, 43, true, 60, 48, {43}}, // a fifth below the root is interval 7
        {10, 2, 72, false, 60, 48, {72}},
        {10, 1, 65, true, 60, NO_ROOT, {}},
        {10, 2, 48, true, 60, NO_ROOT, {}},
        // Whole-chord and unknown style numbers: the pitch alone
        {7, 0, 48, true, 60, NO_ROOT, {48}},
        {11, 0, 48, true, 60, NO_ROOT, {48}},
        {15, 2, 64, false, 60, NO_ROOT, {64}},
        {16, 0, 48, true, 60, NO_ROOT, {48}},
        {-3, 1, 48, true, 60, NO_ROOT, {48}},
    };
    for (const auto& c : cases) {
        const StylePitches got =
            style::style_pitches(c.style, c.place, c.pitch, c.expand, c.regsplit, c.root);
        EXPECT_EQ(list_of(got.view()), c.expected)
            << "style " << c.style << " place " << c.place << " pitch " << c.pitch << " expand "
            << c.expand << " root " << c.root;
    }
}

TEST(CloseBelow, BuildsDownwardFromTheTop) {
    struct Case {
        std::int32_t top;
        List classes, expected;
    };
    const Case cases[] = {
        {67, {0, 4, 7}, {60, 64, 67}}, {60, {0}, {60}}, {60, {}, {60}},
        {72, {7, 4, 0}, {64, 67, 72}}, // the order of the classes does not matter
        {60, {4, 4}, {40, 52, 60}},    // a repeated class goes an octave lower
        {-1, {0}, {-12, -1}},          // classes are floored below zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_of(style::close_below(c.top, pitches_of(c.classes)).view()), c.expected)
            << "top " << c.top;
}

TEST(DropVoicing, LowersTheNthFromTopAndAddsTheBass) {
    struct Case {
        List notes;
        std::size_t drop;
        bool add_bass;
        List expected;
    };
    const Case cases[] = {
        {{60, 64, 67}, 2, false, {60, 67, 52}},
        {{60, 64, 67}, 2, true, {60, 67, 52, 48}},
        {{60, 64, 67}, 3, false, {64, 67, 48}},
        {{64}, 2, false, {64}},
        {{64}, 2, true, {64, 52}},
        {{48, 60, 64, 67}, 2, false, {60, 67, 52}}, // doubled classes voiced once
        {{60, 64, 67}, 0, false, {60, 64, 67}},     // nothing to drop
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_of(style::drop_voicing(c.notes, c.drop, c.add_bass).view()), c.expected)
            << "drop " << c.drop << " add_bass " << c.add_bass;
}

TEST(WholeChord, VoicesEachStyle) {
    struct Case {
        std::int32_t style;
        List notes;
        bool expand;
        List expected;
    };
    const Case cases[] = {
        // Drop 2 and Drop 3: Expand adds the bass; never thinned (order kept).
        {7, {60, 64, 67}, false, {60, 67, 52}},
        {7, {60, 64, 67}, true, {60, 67, 52, 48}},
        {8, {60, 64, 67}, false, {64, 67, 48}},
        {8, {60, 64, 67}, true, {64, 67, 48, 36}},
        // Rootless 9th
        {11, {48, 52, 55, 59}, true, {52, 55, 59}},
        {11, {48, 52, 55, 59}, false, {52, 55, 59}},
        {11, {48, 60}, true, {48}},
        {11, {48, 60}, false, {48}},
        {11, {48, 55, 64}, true, {52, 55}}, // only the third may start: the fifth is never tried
        {11, {48, 50, 55}, true, {50, 55}}, // no third or seventh: every class may start
        {11, {36, 46, 51, 63, 70}, true, {58, 63}}, // equal costs: the first start stays
        // Guitar
        {12, {48, 52, 55}, true, {48, 55, 64, 67, 72, 76}},
        {12, {48, 52, 55}, false, {48, 55, 64}},
        {12, {51}, true, {51, 63, 75}},
        // Piano Ballad (Tenths)
        {13, {48, 52, 55, 60}, true, {36, 52, 55, 60}},
        {13, {48, 52, 55, 60}, false, {36, 52, 55}},
        {13, {50, 62}, true, {38, 62}},
        {13, {36}, true, {36}},
        {13, {48, 55, 62}, true, {36, 55, 62}}, // no third: the first other class makes the tenth
        // Natural Spacing
        {14, {60, 64, 67}, true, {36, 43, 52, 60, 64, 67}},
        {14, {60, 64, 67}, false, {36, 43, 52}},
        // Locked Hands: the top's class keeps only the top when thinned
        {15, {60, 64, 67, 71}, true, {60, 64, 67, 71, 59}},
        {15, {60, 64, 67, 71}, false, {60, 64, 67, 71}},
        {15, {60, 64, 67, 71, 74}, true, {67, 71, 72, 74, 62}},
        {15, {60, 64, 67, 71, 74}, false, {67, 71, 72, 74}},
        // Per-note and unknown style numbers take the Locked Hands voicing
        // but thin plainly: each class keeps its lowest pitch.
        {3, {60, 64, 67, 71}, true, {60, 64, 67, 71, 59}},
        {3, {60, 64, 67, 71}, false, {59, 60, 64, 67}},
        {0, {60, 64, 67, 71}, false, {59, 60, 64, 67}},
        {16, {60, 64, 67, 71}, false, {59, 60, 64, 67}},
        {-1, {60, 64, 67, 71, 74}, false, {62, 67, 71, 72}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_of(style::whole_chord(c.style, c.notes, c.expand).view()), c.expected)
            << "style " << c.style << " expand " << c.expand;
}

TEST(WholeChord, StaysWithinCapacityForAnyChordAndStyle) {
    List chromatic;
    for (std::int32_t p = 36; p < 60; ++p)
        chromatic.push_back(p);
    const List chords[] = {chromatic, {0}, {127}, {-20, -5}, {0, 127}, {100, 110, 120, 127}};
    for (std::int32_t s = -2; s <= 20; ++s) {
        for (const List& notes : chords) {
            for (bool expand : {false, true}) {
                const Pitches got = style::whole_chord(s, notes, expand);
                ASSERT_LE(got.length, Pitches::CAPACITY);
                ASSERT_GE(got.length, 1u) << "style " << s;
                if (!expand && s != 7 && s != 8) {
                    std::vector<bool> seen(12);
                    for (std::int32_t i = 0; i < static_cast<std::int32_t>(got.length); ++i) {
                        if (i > 0) {
                            ASSERT_LE(got[i - 1], got[i]);
                        }
                        const auto c = static_cast<std::size_t>(style::pitch_class(got[i]));
                        ASSERT_FALSE(seen[c]) << "style " << s;
                        seen[c] = true;
                    }
                }
            }
        }
    }
    EXPECT_EQ(style::whole_chord(12, List{}, true).length, 0u);
    EXPECT_EQ(style::drop_voicing(List{}, 2, true).length, 0u);
}

// The arrangement takes each style's pitches in ascending order straight
// from the style, into a list it reuses from chord to chord.
TEST(WholeChord, AscendingFormIsTheSortedAnswerAlsoInAReusedList) {
    const List chords[] = {{60, 64, 67},
                           {48, 55, 64, 70, 74},
                           {60},
                           {0, 127},
                           {-20, -5, 3},
                           {36, 40, 43, 47, 50, 53, 57, 60, 62, 65, 69, 72},
                           {100, 110, 120, 127}};
    Pitches reused = pitches_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    for (std::int32_t s = -1; s <= 17; ++s)
        for (const List& notes : chords)
            for (bool expand : {false, true}) {
                List expected = list_of(style::whole_chord(s, notes, expand).view());
                std::stable_sort(expected.begin(), expected.end());
                style::whole_chord_ascending(reused, s, notes, expand);
                EXPECT_EQ(list_of(reused.view()), expected)
                    << "style " << s << " expand " << expand << " notes " << notes.size();
            }
}

TEST(WholeChord, KnowsWhichStylesAreWholeChord) {
    for (std::int32_t s = -1; s <= 17; ++s) {
        const bool expected = s == 7 || s == 8 || (s >= 11 && s <= 15);
        EXPECT_EQ(style::is_whole_chord_style(s), expected) << s;
    }
}

TEST(PitchClass, IsFlooredBelowZero) {
    EXPECT_EQ(style::pitch_class(-1), 11);
    EXPECT_EQ(style::pitch_class(-12), 0);
    EXPECT_EQ(style::pitch_class(-13), 11);
    EXPECT_EQ(style::pitch_class(127), 7);
    EXPECT_EQ(style::pitch_class(128), 8); // past the keyboard as well
    EXPECT_EQ(style::pitch_class(0), 0);
}
