// Arrangement of the whole-chord styles: the chord's pitches are placed top and
// bottom first and credited to the held keys of their pitch class.

#include "arrange.h"
#include "voicing_helpers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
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

TEST(ArrangeWhole, ChordsLookedUpByTheirKeysAreTheKeysMovedByTheTransposition) {
    // The table answers a chord looked up by its keys under a transposition
    // with the keys moved, never with an entry made for the same notes as
    // pitches or under another transposition, and keeps nothing for keys
    // that would leave the keyboard.
    using arrange::WholeChordMemo;
    const auto memo = std::make_unique<WholeChordMemo>();
    const VoicingSettings s = settings_for(DROP_2, 0, 127, 60, 10, 10, false);
    const auto set_of = [](std::initializer_list<std::int32_t> ns) {
        NoteSet set;
        for (const std::int32_t n : ns)
            set.add(static_cast<std::size_t>(n));
        return set;
    };
    const auto pitches = [](const WholeChordMemo::Placed& placed) {
        std::vector<std::int32_t> out;
        placed.pitches.for_each(
            [&](std::size_t p) { out.push_back(static_cast<std::int32_t>(p)); });
        return out;
    };
    const auto by_keys = [&](const NoteSet& keys, std::int32_t shift) {
        return arrange::whole_keys::placed_chord_of_keys(keys, shift, s, *memo,
                                                         WholeChordMemo::keys_setting_of(s, shift));
    };
    const NoteSet c_major = set_of({60, 64, 67});
    const std::vector<std::int32_t> drop_2_at_60 = {52, 60, 67};
    const std::vector<std::int32_t> drop_2_at_72 = {64, 72, 79};
    const std::vector<std::int32_t> notes = {60, 64, 67};
    ASSERT_EQ(
        pitches(memo->placed(c_major, s, [&] { return arrange::place_whole_chord(notes, s); })),
        drop_2_at_60);
    for (const std::int32_t shift : {12, 0, 12, -12}) {
        SCOPED_TRACE(shift);
        const WholeChordMemo::Placed* placed = by_keys(c_major, shift);
        ASSERT_NE(placed, nullptr);
        std::vector<std::int32_t> want = shift == 0 ? drop_2_at_60 : drop_2_at_72;
        if (shift < 0) want = {40, 48, 55};
        EXPECT_EQ(pitches(*placed), want);
    }
    // 120 and 124 moved up an octave leave the keyboard: no answer, and
    // nothing kept that a later look-up could find.
    const NoteSet high = set_of({120, 124});
    EXPECT_EQ(by_keys(high, 12), nullptr);
    EXPECT_EQ(by_keys(high, 12), nullptr);
    const WholeChordMemo::Placed* in_range = by_keys(high, 0);
    ASSERT_NE(in_range, nullptr);
    EXPECT_FALSE(in_range->pitches.words[0] == 0 && in_range->pitches.words[1] == 0);
    // More keys than a chord lists pitches are no chord of keys, even where
    // the same notes were placed as pitches.
    NoteSet many;
    std::vector<std::int32_t> many_notes;
    for (std::int32_t n = 40; n <= 64; ++n) {
        many.add(static_cast<std::size_t>(n));
        many_notes.push_back(n);
    }
    memo->placed(many, s, [&] { return arrange::place_whole_chord(many_notes, s); });
    EXPECT_EQ(by_keys(many, 0), nullptr);
}

TEST(ArrangeWhole, AChordStaysInTheTableThroughAnyOtherChordPlacedAfterIt) {
    // A player going back and forth between two chords finds both in the
    // table every time, whichever two they are: here C major against each of
    // the 2,016 two-note chords of 64 keys, the first answered without being
    // placed again after each of them.
    using arrange::WholeChordMemo;
    const auto memo = std::make_unique<WholeChordMemo>();
    const VoicingSettings s = settings_for(DROP_2, 0, 127, 60, 10, 10, false);
    int placed = 0;
    const auto look_up = [&](std::vector<std::int32_t> notes) {
        NoteSet set;
        for (const std::int32_t n : notes)
            set.add(static_cast<std::size_t>(n));
        memo->placed(set, s, [&] {
            ++placed;
            return arrange::place_whole_chord(notes, s);
        });
    };
    const std::vector<std::int32_t> c_major = {60, 64, 67};
    look_up(c_major);
    int lost = 0;
    for (std::int32_t low = 30; low < 94; ++low)
        for (std::int32_t high = low + 1; high < 94; ++high) {
            look_up({low, high});
            const int before = placed;
            look_up(c_major);
            lost += placed - before;
        }
    EXPECT_EQ(lost, 0);
}
