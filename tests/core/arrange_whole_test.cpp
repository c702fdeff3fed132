// Arrangement of the whole-chord styles: the chord's pitches are placed top and
// bottom first and credited to the held keys of their pitch class.

#include "arrange.h"
#include "voicing_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int32_t DROP_2 = 7;
constexpr std::int32_t LOCKED_HANDS = 15;

} // namespace

TEST(ArrangeWhole, PlacesTheChordUnderRangeSplitAndCeilings) {
    struct Case {
        std::string name;
        std::vector<KeyRecord> keys;
        VoicingSettings settings;
        std::vector<std::int32_t> pitches;
        bool truncated;
    };
    const std::vector<KeyRecord> c_major = {held(60), held(64), held(67)};
    const std::vector<Case> cases = {
        {"no keys give the empty voicing", {}, settings_for(DROP_2, 21, 108, 60, 3, 4), {}, false},
        // Drop 2 of C E G is 52 60 67.
        {"drop 2 within the limits",
         c_major,
         settings_for(DROP_2, 21, 108, 60, 3, 4, false),
         {52, 60, 67},
         false},
        {"maxhigh 1: the top keeps the place above, the next moves below",
         c_major,
         settings_for(DROP_2, 21, 108, 55, 3, 1, false),
         {48, 52, 67},
         false},
        // With the bass added: 48 52 60 67, placed 67, 48, 60, 52. 60 joins
        // 48; 52 finds no room on either side.
        {"top and bottom win when both ceilings are full",
         c_major,
         settings_for(DROP_2, 21, 108, 55, 1, 1, true),
         {48, 67},
         true},
        // 67 has no octave in 60..65, which flags the voicing here.
        {"a chord pitch with no octave in a narrow range sets truncated",
         c_major,
         settings_for(DROP_2, 60, 65, 0, 10, 10, false),
         {60, 64},
         true},
        // Locked Hands thins C E G B to one pitch per class.
        {"a one-pitch chord is placed once",
         {held(60)},
         settings_for(LOCKED_HANDS, 21, 108, 60, 3, 4, false),
         {60},
         false},
        {"reversed bounds act as if swapped",
         c_major,
         settings_for(DROP_2, 72, 55, 0, 10, 10, false),
         {60, 64, 67},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Voicing got = arrange::arrange_whole(c.keys, c.settings, 0, 0);
        EXPECT_EQ(pitches_of(got), c.pitches);
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

TEST(ArrangeWhole, OctaveDoublingsShareTheKeysOfTheirClass) {
    // C3 and C4: Locked Hands gives 48 and 60, both owned by the lower key.
    const std::vector<KeyRecord> keys = {KeyRecord{60, 60, 90, -1}, KeyRecord{48, 48, 40, -1}};
    const Voicing got =
        arrange::arrange_whole(keys, settings_for(LOCKED_HANDS, 21, 108, 60, 3, 4), 0, 0);
    ASSERT_EQ(pitches_of(got), (std::vector<std::int32_t>{48, 60}));
    for (const Voice& v : got) {
        EXPECT_EQ(keys_in(v.sources), (std::vector<int>{48, 60}));
        EXPECT_EQ(v.key, 48);
        EXPECT_EQ(v.velocity, 40);
    }
}

TEST(ArrangeWhole, CreditsEachVoiceToTheKeysOfItsClass) {
    const std::vector<KeyRecord> keys = {KeyRecord{67, 67, 30, -1}, KeyRecord{60, 60, 90, -1},
                                         KeyRecord{64, 64, 50, -1}};
    const Voicing got =
        arrange::arrange_whole(keys, settings_for(DROP_2, 21, 108, 60, 3, 4, false), 0, 0);
    ASSERT_EQ(pitches_of(got), (std::vector<std::int32_t>{52, 60, 67}));
    EXPECT_EQ(keys_in(got.voices[0].sources), (std::vector<int>{64}));
    EXPECT_EQ(got.voices[0].velocity, 50);
    EXPECT_EQ(keys_in(got.voices[1].sources), (std::vector<int>{60}));
    EXPECT_EQ(got.voices[1].velocity, 90);
    EXPECT_EQ(keys_in(got.voices[2].sources), (std::vector<int>{67}));
    EXPECT_EQ(got.voices[2].velocity, 30);
}

TEST(ArrangeWhole, AClassNoKeyHoldsGoesToTheLowestKey) {
    // Pentatonic major on C#: 127 snaps to 128, which enters the chord as 127
    // (class 7) while the key itself counts as class 8. Locked Hands of 63 and
    // 127 gives 115 123 127; nothing held is of class 7, so 115 and 127 go to
    // the lowest key, 63, alone.
    const std::vector<KeyRecord> keys = {KeyRecord{127, 127, 90, -1}, KeyRecord{63, 63, 40, -1}};
    const Voicing got =
        arrange::arrange_whole(keys, settings_for(LOCKED_HANDS, 0, 127, 60, 10, 10), 1, 5);
    ASSERT_EQ(pitches_of(got), (std::vector<std::int32_t>{115, 123, 127}));
    for (const Voice& v : got) {
        SCOPED_TRACE(v.pitch);
        EXPECT_EQ(keys_in(v.sources), (std::vector<int>{63}));
        EXPECT_EQ(v.key, 63);
        EXPECT_EQ(v.velocity, 40);
    }
}

TEST(ArrangeWhole, OnlyTheFirst24DistinctPitchesEnterTheChord) {
    // Locked Hands ends on the highest input pitch: 63 when the 25th key (64)
    // is left out, 64 when 40 is the one left out.
    std::vector<KeyRecord> rising;
    for (std::int32_t p = 40; p <= 64; ++p)
        rising.push_back(held(p));
    rising.push_back(held(50)); // repeats do not count
    const std::vector<KeyRecord> falling(rising.rbegin() + 1, rising.rend());
    const VoicingSettings s = settings_for(LOCKED_HANDS, 0, 127, 0, 10, 10);
    EXPECT_EQ(pitches_of(arrange::arrange_whole(rising, s, 0, 0)).back(), 63);
    EXPECT_EQ(pitches_of(arrange::arrange_whole(falling, s, 0, 0)).back(), 64);
}
