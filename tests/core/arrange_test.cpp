// Arrangement of per-note styles into the output range, the register split and
// the voice ceilings.

#include "arrange.h"
#include "voicing_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int32_t SPREAD = 0;
// For key 64 at place 2 this style gives 64 and its octave 76. With the split at 60 and maxhigh 1,
// 64 takes the one place above, and 76 goes down past 64 to 52, its first octave below the split.
constexpr std::int32_t TOP_OCTAVE_SHEEN = 6;
constexpr std::int32_t PLAIN = 7; // a whole-chord style number: each key gives its own pitch
// With the settings used here, place 0 gives the fifth instead of the key's own pitch: 60 gives 67
// and 64 gives 71. At place 1, a pitch a major third over the root, such as 64 over 60, gives
// nothing. The expected pitches therefore show which key was taken as root and which place each
// key had.
constexpr std::int32_t POWER_CHORD = 9;

} // namespace

TEST(SortVoicesByPitch, AscendingAndStable) {
    Voicing v;
    const std::int32_t pitches[] = {64, 60, 64, 55, 60};
    // The index serves as the key number, so equal pitches can be told apart: 60 goes in as keys 1
    // and 4 and has to come out in that order.
    for (std::int32_t i = 0; i < 5; ++i)
        v.voices[v.count++] = Voice{{}, pitches[i], i, 100};
    sort_voices_by_pitch(v.view());
    std::vector<std::pair<int, int>> got;
    for (const Voice& voice : v)
        got.emplace_back(voice.pitch, voice.key);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{55, 3}, {60, 1}, {60, 4}, {64, 0}, {64, 2}}));
}

TEST(Arrange, NoKeysReturnsTheStartUnchanged) {
    // The truncated flag is set here so that a result built afresh, instead of carried over from
    // the start, would be noticed.
    const Voicing start = voicing_of({48, 67}, true);
    const Voicing got = arrange::arrange({}, VoicingSettings{}, 0, 0, start);
    EXPECT_EQ(got, start);
    EXPECT_TRUE(got.truncated);
}

// A pitch lost for want of room sets truncated, while one that has no octave inside the range is
// lost without setting it; arrange_whole flags both.
TEST(Arrange, PlacesPitchesIntoRangeSplitAndCeilings) {
    struct Case {
        std::string name;
        std::vector<KeyRecord> keys;
        VoicingSettings settings;
        Voicing start;
        std::vector<std::int32_t> pitches;
        bool truncated;
        // Zero for both leaves the pitches as they are, so only the snapping case sets them: with
        // root 0 and scale 1, 61 becomes 60 and 66 becomes 65.
        std::int32_t qroot = 0, qscale = 0;
    };
    // Takes the settings by value, so a change made for one case cannot reach another.
    auto with = [](VoicingSettings s, auto change) {
        change(s);
        return s;
    };
    const VoicingSettings plain_all_above = settings_for(PLAIN, 21, 108, 0, 10, 10);
    // Five voices lie below the split at 60 and five at or above it. With both ceilings at 10
    // neither side is full, so it is the total of ten voices that refuses a new one. 72 can still
    // join 36, but 61 has no octave among the ten.
    const Voicing ten = voicing_of({36, 38, 40, 43, 47, 60, 64, 67, 71, 74});
    // Joining an existing voice takes no place under a ceiling. With maxlow 0 and the split at 60,
    // keys 36 and 48 both move up to 60 and share one voice, and 50 moves to 62. If maxhigh is 1,
    // that one voice fills the upper side, so 50 is dropped and truncated is set.
    const std::vector<Case> cases = {
        {"reversed bounds act as if swapped",
         {held(48), held(84), held(90)},
         settings_for(PLAIN, 72, 60, 0, 10, 10),
         {},
         {60, 66, 72},
         false},
        {"a pitch class with no octave in a narrow range is dropped silently",
         {held(55), held(62)},
         settings_for(PLAIN, 60, 65, 0, 10, 10),
         {},
         {62},
         false},
        // Were 60 below the split, maxlow 0 would push it up to 72.
        {"a pitch at the split counts above it",
         {held(60)},
         settings_for(PLAIN, 21, 108, 60, 0, 1),
         {},
         {60},
         false},
        {"maxlow 0 moves pitches up to the first octave above the split",
         {held(50), held(48), held(36)},
         settings_for(PLAIN, 21, 108, 60, 0, 10),
         {},
         {60, 62},
         false},
        {"without room above a moved pitch only joins an existing voice",
         {held(48), held(50), held(36)},
         settings_for(PLAIN, 21, 108, 60, 0, 1),
         {},
         {60},
         true},
        {"maxhigh 1: the lower pitch stays, the higher moves below the split",
         {held(64, 100, 2)},
         settings_for(TOP_OCTAVE_SHEEN, 21, 108, 60, 3, 1),
         {},
         {52, 64},
         false},
        {"maxhigh 1 and no room below: the higher pitch is dropped",
         {held(64, 100, 2)},
         settings_for(TOP_OCTAVE_SHEEN, 21, 108, 60, 0, 1),
         {},
         {64},
         true},
        {"below the split the pitches nearest it win; the rest moves up",
         {held(59)},
         settings_for(SPREAD, 21, 108, 60, 2, 4),
         {},
         {47, 59, 71},
         false},
        {"ten voices: a new pitch joins an octave of it below the split",
         {held(72)},
         settings_for(PLAIN, 21, 108, 60, 10, 10),
         ten,
         {36, 38, 40, 43, 47, 60, 64, 67, 71, 74},
         false},
        {"ten voices: a pitch with no existing octave is dropped",
         {held(61)},
         settings_for(PLAIN, 21, 108, 60, 10, 10),
         ten,
         {36, 38, 40, 43, 47, 60, 64, 67, 71, 74},
         true},
        {"the starting voices count against the ceilings",
         {held(50)},
         settings_for(PLAIN, 21, 108, 60, 1, 4),
         voicing_of({48}),
         {48, 62},
         false},
        {"the starting truncated flag is kept",
         {held(60)},
         plain_all_above,
         voicing_of({48}, true),
         {48, 60},
         true},
        {"keys are sorted: the lowest is the root and comes first",
         {held(64), held(60)},
         settings_for(POWER_CHORD, 21, 108, 0, 10, 10, false),
         {},
         {67},
         false},
        {"unsorted keys: the first given is the root and has place 0",
         {held(64), held(60)},
         with(settings_for(POWER_CHORD, 21, 108, 0, 10, 10, false),
              [](VoicingSettings& s) { s.sort_keys = false; }),
         {},
         {60, 71},
         false},
        {"a set place wins over the index",
         {held(64, 100, 1), held(60, 100, 0)},
         with(settings_for(POWER_CHORD, 21, 108, 0, 10, 10, false),
              [](VoicingSettings& s) { s.sort_keys = false; }),
         {},
         {64, 67},
         false},
        {"a given root is handed to the style",
         {held(64, 100, 1)},
         with(settings_for(POWER_CHORD, 21, 108, 0, 10, 10, false),
              [](VoicingSettings& s) { s.root = 60; }),
         {},
         {},
         false},
        {"pitches are snapped to the scale",
         {held(61), held(66)},
         plain_all_above,
         {},
         {60, 65},
         false,
         0,
         1},
        {"one key's pitches folding onto one pitch make one voice",
         {held(64)},
         settings_for(SPREAD, 60, 72, 0, 10, 10),
         {},
         {64},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Voicing got = arrange::arrange(c.keys, c.settings, c.qroot, c.qscale, c.start);
        EXPECT_EQ(pitches_of(got), c.pitches);
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

TEST(Arrange, SharedPitchesCollectTheirKeys) {
    // 40 and 52 both fold onto 52; the voice belongs to the first key.
    const VoicingSettings s = settings_for(PLAIN, 48, 72, 0, 10, 10);
    // The higher key is given first, so an owner of 40 also proves that the keys were sorted
    // before they were placed.
    const std::vector<KeyRecord> keys = {KeyRecord{52, 52, 90, -1}, KeyRecord{40, 40, 30, -1}};
    const Voicing got = arrange::arrange(keys, s, 0, 0, Voicing{});
    // Stops the test here on a wrong count, since the checks below read the first voice.
    ASSERT_EQ(got.count, 1u);
    EXPECT_EQ(got.voices[0].pitch, 52);
    EXPECT_EQ(keys_in(got.voices[0].sources), (std::vector<int>{40, 52}));
    EXPECT_EQ(got.voices[0].key, 40);
    // The velocity is that of the owning key, not the loudest: 30 from key 40, although key 52 was
    // struck at 90.
    EXPECT_EQ(got.voices[0].velocity, 30);

    // A key number outside 0..127 owns its voice but is not a source.
    const std::vector<KeyRecord> odd = {KeyRecord{60, 200, 70, -1}, KeyRecord{60, 5, 20, -1}};
    const Voicing v = arrange::arrange(odd, s, 0, 0, Voicing{});
    ASSERT_EQ(v.count, 1u);
    EXPECT_EQ(v.voices[0].key, 5); // sorted by (pitch, key)
    EXPECT_EQ(keys_in(v.voices[0].sources), (std::vector<int>{5}));
    VoicingSettings unsorted = s;
    unsorted.sort_keys = false;
    const Voicing u = arrange::arrange(odd, unsorted, 0, 0, Voicing{});
    // Without sorting, the first key given owns the voice, so key 200 brings its velocity of 70
    // although it cannot appear among the sources.
    EXPECT_EQ(u.voices[0].key, 200);
    EXPECT_EQ(u.voices[0].velocity, 70);
    EXPECT_EQ(keys_in(u.voices[0].sources), (std::vector<int>{5}));

    // A full voicing: 72 joins the voice at 36 on the other side of the split.
    const Voicing full =
        arrange::arrange(std::vector<KeyRecord>{held(72)}, settings_for(PLAIN, 21, 108, 60, 10, 10),
                        0, 0, voicing_of({36, 38, 40, 43, 47, 60, 64, 67, 71, 74}));
    EXPECT_EQ(keys_in(voice_at(full, 36)->sources), (std::vector<int>{36, 72}));
    // Joining adds a source but leaves the owner of the voice as it was.
    EXPECT_EQ(voice_at(full, 36)->key, 36);
}

TEST(Arrange, UsesOnlyTheFirst128Keys) {
    std::vector<KeyRecord> keys;
    for (std::int32_t k = 0; k < 128; ++k)
        keys.push_back(KeyRecord{60, k, 100, -1});
    // Key 5 is already among the first 128, so the source count could not reveal this entry; its
    // different pitch, 62, would. The ceiling of 10 leaves room for a second voice, so only the
    // key limit can keep 62 out.
    keys.push_back(KeyRecord{62, 5, 100, -1});
    VoicingSettings s = settings_for(PLAIN, 21, 108, 0, 10, 10);
    s.sort_keys = false;
    const Voicing got = arrange::arrange(keys, s, 0, 0, Voicing{});
    EXPECT_EQ(pitches_of(got), (std::vector<std::int32_t>{60}));
    EXPECT_EQ(got.voices[0].sources.count(), 128u);
}
