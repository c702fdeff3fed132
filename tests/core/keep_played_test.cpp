// Keeping every held pitch class audible: adding voices, or re-pitching a
// doubled voice when the limits are reached.

#include "arrange.h"
#include "voicing_helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t SPREAD = 0;

std::vector<KeyRecord> held_keys(std::initializer_list<std::int32_t> pitches) {
    std::vector<KeyRecord> keys;
    for (std::int32_t p : pitches)
        keys.push_back(held(p));
    return keys;
}

} // namespace

TEST(KeepPlayed, LeavesTheVoicingAloneForPowerAndRootlessStylesAndWithoutKeys) {
    const Voicing start = voicing_of({48, 67});
    for (std::int32_t style : {9, 10, 11}) {
        SCOPED_TRACE(style);
        Voicing v = start;
        arrange::keep_played(v, held_keys({60, 64, 67}), settings_for(style, 21, 108, 60, 3, 4),
                             arrange::LOCK_NONE);
        EXPECT_EQ(v, start);
    }
    Voicing flagged = voicing_of({48, 67}, true);
    arrange::keep_played(flagged, {}, settings_for(SPREAD, 21, 108, 60, 3, 4), arrange::LOCK_NONE);
    EXPECT_EQ(flagged, voicing_of({48, 67}, true));
}

TEST(KeepPlayed, AddsOrRepitchesVoicesForMissingClasses) {
    struct Case {
        std::string name;
        Voicing voicing;
        std::vector<KeyRecord> keys;
        VoicingSettings settings;
        arrange::LockSide side;
        std::vector<std::int32_t> pitches;
        bool truncated;
    };
    const std::vector<KeyRecord> c4_e4_g4 = held_keys({60, 64, 67});
    const std::vector<KeyRecord> three = held_keys({50, 64, 67});
    const std::vector<Case> cases = {
        {"the held pitch itself is added where its side has room",
         voicing_of({48, 60, 67}),
         c4_e4_g4,
         settings_for(SPREAD, 21, 108, 60, 3, 4),
         arrange::LOCK_NONE,
         {48, 60, 64, 67},
         false},
        {"outside the range the nearest octave inside it is added",
         voicing_of({48, 55, 60}),
         c4_e4_g4,
         settings_for(SPREAD, 21, 63, 60, 3, 4),
         arrange::LOCK_NONE,
         {48, 52, 55, 60},
         false},
        // 72 is nearer to Bb 70 than 67 is; both are doubled.
        {"a full voicing re-pitches the nearest doubling",
         voicing_of({36, 40, 43, 48, 52, 60, 64, 67, 72, 76}),
         held_keys({70}),
         settings_for(SPREAD, 21, 108, 60, 10, 10),
         arrange::LOCK_NONE,
         {36, 40, 43, 48, 52, 60, 64, 67, 70, 76},
         false},
        // The doubled bass 48 is nearer to D 50 than G 55 is.
        {"the bass is never re-pitched",
         voicing_of({48, 55, 60, 67}),
         held_keys({50}),
         settings_for(SPREAD, 21, 108, 60, 2, 2),
         arrange::LOCK_NONE,
         {48, 50, 60, 67},
         false},
        {"top locked: only below the split",
         voicing_of({48, 60, 67}),
         c4_e4_g4,
         settings_for(SPREAD, 21, 108, 60, 3, 4),
         arrange::LOCK_TOP,
         {48, 52, 60, 67},
         false},
        {"bottom locked: only at or above the split",
         voicing_of({48, 55, 67}),
         held_keys({48, 52, 55}),
         settings_for(SPREAD, 21, 108, 60, 3, 4),
         arrange::LOCK_BOTTOM,
         {48, 55, 64, 67},
         false},
        {"top locked with the split at the low end: nothing can be kept",
         voicing_of({60, 67}),
         held_keys({60, 62, 64, 67}),
         settings_for(SPREAD, 60, 84, 60, 3, 4),
         arrange::LOCK_TOP,
         {60, 67},
         true},
        {"maxlow 0: the candidate above the split is added",
         voicing_of({60, 67}),
         held_keys({53}),
         settings_for(SPREAD, 21, 108, 60, 0, 4),
         arrange::LOCK_NONE,
         {60, 65, 67},
         false},
        // Processing order: the highest key, the lowest, then the rest.
        {"room for one: the highest key is kept",
         voicing_of({60}),
         three,
         settings_for(SPREAD, 21, 108, 0, 10, 2),
         arrange::LOCK_NONE,
         {60, 67},
         true},
        {"room for two: then the lowest key",
         voicing_of({60}),
         three,
         settings_for(SPREAD, 21, 108, 0, 10, 3),
         arrange::LOCK_NONE,
         {50, 60, 67},
         true},
        {"room for all",
         voicing_of({60}),
         three,
         settings_for(SPREAD, 21, 108, 0, 10, 4),
         arrange::LOCK_NONE,
         {50, 60, 64, 67},
         false},
        {"the truncated flag is never cleared",
         voicing_of({48, 60, 67}, true),
         c4_e4_g4,
         settings_for(SPREAD, 21, 108, 60, 3, 4),
         arrange::LOCK_NONE,
         {48, 60, 64, 67},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Voicing v = c.voicing;
        arrange::keep_played(v, c.keys, c.settings, c.side);
        EXPECT_EQ(pitches_of(v), c.pitches);
        EXPECT_EQ(v.truncated, c.truncated);
    }
}

TEST(KeepPlayed, AClassWithNoPlaceTriesAgainAtItsLaterKeys) {
    // G finds no place at the top key: no room above the split, and the only
    // doubled voices are both the bass. D then takes the room below the split
    // as a new bass, and the lower G key re-pitches one of the A# voices.
    Voicing v = voicing_of({58, 58, 64});
    arrange::keep_played(v, held_keys({50, 55, 64, 67}), settings_for(SPREAD, 26, 112, 30, 1, 3),
                         arrange::LOCK_NONE);
    EXPECT_EQ(pitches_of(v), (std::vector<std::int32_t>{26, 55, 58, 64}));
    EXPECT_TRUE(v.truncated);
}

TEST(KeepPlayed, NewVoicesCarryEveryKeyOfTheirClass) {
    // C3 and C4 held, no C sounding: one C voice for the higher key, with both.
    Voicing v = voicing_of({55, 64});
    arrange::keep_played(
        v, std::vector<KeyRecord>{KeyRecord{48, 48, 30, -1}, KeyRecord{60, 60, 90, -1}},
        settings_for(SPREAD, 21, 108, 60, 3, 4), arrange::LOCK_NONE);
    ASSERT_EQ(pitches_of(v), (std::vector<std::int32_t>{55, 60, 64}));
    const Voice& c = *voice_at(v, 60);
    EXPECT_EQ(keys_in(c.sources), (std::vector<int>{48, 60}));
    EXPECT_EQ(c.key, 60);
    EXPECT_EQ(c.velocity, 90);

    // The class set counts every record given, also beyond the 128 voiced.
    std::vector<KeyRecord> many(128, KeyRecord{60, 0, 100, -1});
    many.push_back(KeyRecord{72, 5, 100, -1});
    Voicing w = voicing_of({64});
    arrange::keep_played(w, many, settings_for(SPREAD, 21, 108, 0, 10, 10), arrange::LOCK_NONE);
    ASSERT_NE(voice_at(w, 60), nullptr);
    EXPECT_EQ(keys_in(voice_at(w, 60)->sources), (std::vector<int>{0, 5}));
}

TEST(KeepPlayed, ARepitchedVoiceHandsItsKeysToItsDoublings) {
    Voicing v = voicing_of({36, 40, 43, 48, 52, 60, 64, 67, 72, 76});
    arrange::keep_played(v, std::vector<KeyRecord>{KeyRecord{70, 70, 55, -1}},
                         settings_for(SPREAD, 21, 108, 60, 10, 10), arrange::LOCK_NONE);
    const Voice& moved = *voice_at(v, 70);
    EXPECT_EQ(keys_in(moved.sources), (std::vector<int>{70}));
    EXPECT_EQ(moved.key, 70);
    EXPECT_EQ(moved.velocity, 55);
    EXPECT_EQ(keys_in(voice_at(v, 36)->sources), (std::vector<int>{36, 72}));
    EXPECT_EQ(keys_in(voice_at(v, 48)->sources), (std::vector<int>{48, 72}));
    EXPECT_EQ(keys_in(voice_at(v, 60)->sources), (std::vector<int>{60, 72}));
    EXPECT_EQ(keys_in(voice_at(v, 64)->sources), (std::vector<int>{64}));
}

// Held keys given as a set (each key moved by whole octaves, its velocity
// looked up by key) voice and keep their classes exactly as the same keys
// given as records do, whatever the style, range, split, ceilings, lock side
// and the voicing kept played; the lock path takes its keys so.
TEST(KeepPlayed, HeldKeysGivenAsASetActAsTheirRecords) {
    std::mt19937 random(20261218);
    const auto below = [&](std::int32_t n) {
        return std::uniform_int_distribution<std::int32_t>(0, n - 1)(random);
    };
    std::array<std::int32_t, 128> velocities{};
    for (std::int32_t& v : velocities)
        v = 1 + below(127);
    for (int round = 0; round < 20000; ++round) {
        // Mostly a chord in a few octaves; now and then keys all over.
        NoteSet held;
        const std::int32_t keys = 1 + below(round % 7 == 0 ? 40 : 12);
        const std::int32_t low = below(100), width = round % 5 == 0 ? 128 : 12 + below(30);
        for (std::int32_t i = 0; i < keys; ++i)
            held.add(static_cast<std::size_t>(std::min(127, low + below(width))));
        std::int32_t shift = 12 * (below(5) - 2);
        if (held.lowest() + shift < 0 || held.highest() + shift > 127) shift = 0;

        std::vector<KeyRecord> records;
        held.for_each([&](std::size_t k) {
            const auto key = static_cast<std::int32_t>(k);
            records.push_back({key + shift, key, velocities[k], -1});
        });
        VoicingSettings s = settings_for(below(16), below(128), below(128), 30 + below(70),
                                         below(6), below(7), below(2) == 0);
        if (round % 3 == 0)
            s.lownote = std::min(s.lownote, 30), s.highnote = std::max(s.highnote, 90);
        const auto side = static_cast<arrange::LockSide>(below(3));
        SCOPED_TRACE(testing::Message() << "round " << round);

        const arrange::PlayedKeys as_set(held, shift, velocities);
        const arrange::PlayedKeys as_records(records);
        Voicing from_set, from_records;
        arrange::arrange_into(from_set, as_set, s, 0, 0);
        arrange::arrange_into(from_records, std::span<const KeyRecord>(records), s, 0, 0);
        ASSERT_EQ(from_set, from_records);

        // A voicing of the keys, or now and then one of other pitches.
        Voicing start = from_records;
        if (round % 4 == 0) {
            clear_voicing(start);
            for (std::int32_t i = below(11); i > 0; --i) {
                const std::int32_t p = below(128);
                start.voices[start.count++] = Voice{keyset({p}), p, p, 100};
            }
            sort_voices_by_pitch(start.view());
        }
        Voicing kept_set = start, kept_records = start;
        arrange::keep_played(kept_set, as_set, s, side);
        arrange::keep_played(kept_records, as_records, s, side);
        ASSERT_EQ(kept_set, kept_records);
    }
}
