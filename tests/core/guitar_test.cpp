// Fitting a voicing to a six-string guitar: the compass, nothing below the bass,
// and the thinning of inner voices by interval.

#include "arrange.h"
#include "voicing_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Runs voicings through fit_to_guitar and compares the pitches and the truncated flag that come
// back. Voices outside the range move by whole octaves, a voice with no octave inside it is
// dropped, and above six voices the inner ones are thinned out. Dropping or thinning sets the
// flag, and a flag already set stays. The second test folds two voices onto one pitch and checks
// what the merged voice carries over.
TEST(FitToGuitar, FoldsIntoTheCompassAndThinsToSixVoices) {
    struct Case {
        std::string name;
        Voicing voicing;
        // Passed on in the order given, so a row can hold them reversed: 83 and 40 must still lift
        // 36 to 48.
        std::int32_t lownote, highnote;
        std::vector<std::int32_t> pitches;
        bool truncated;
    };
    const std::vector<Case> cases = {
        // Doubled classes go first, the lowest of them first.
        {"C3 E3 G3 C4 E4 G4 C5 E5 loses E3 and G3",
         voicing_of({48, 52, 55, 60, 64, 67, 72, 76}),
         40,
         83,
         {48, 60, 64, 67, 72, 76},
         true},
        {"single classes go by weight: the fifth, then the fourth",
         voicing_of({48, 50, 52, 53, 55, 57, 58, 71}),
         40,
         83,
         {48, 50, 52, 57, 58, 71},
         true},
        {"six voices stay as they are",
         voicing_of({48, 52, 55, 60, 64, 67}),
         40,
         83,
         {48, 52, 55, 60, 64, 67},
         false},
        {"six voices keep the truncated flag they came with",
         voicing_of({48, 52, 55, 60, 64, 67}, true),
         40,
         83,
         {48, 52, 55, 60, 64, 67},
         true},
        {"a voice below the bass is raised above it",
         voicing_of({45, 48}),
         50,
         83,
         {57, 60},
         false},
        {"a guitar range under an octave falls back to the plain range",
         voicing_of({60}),
         80,
         100,
         {84},
         false},
        {"a wide range is narrowed to the guitar's compass",
         voicing_of({36, 90}),
         30,
         100,
         {48, 78},
         false},
        {"reversed bounds act as if swapped", voicing_of({36}), 83, 40, {48}, false},
        {"a plain range: a class with no octave in it is dropped",
         voicing_of({60, 62, 67}),
         60,
         65,
         {60, 62},
         true},
        // The dropped bass must not push the others out of the range.
        {"a dropped lowest voice does not raise the floor of the others",
         voicing_of({55, 60, 64}),
         60,
         65,
         {60, 64},
         true},
        {"no voices", Voicing{}, 40, 83, {}, false},
        {"no voices keep the flag", voicing_of({}, true), 40, 83, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Voicing got = arrange::fit_to_guitar(c.voicing, c.lownote, c.highnote);
        EXPECT_EQ(pitches_of(got), c.pitches);
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

TEST(FitToGuitar, VoicesFoldedOntoOnePitchShareItsKeys) {
    Voicing v;
    v.voices[0] = Voice{keyset({48, 50}), 48, 48, 70};
    // Stored after 48 although it is lower; raised by 12 to reach the range, it lands on 48 too.
    v.voices[1] = Voice{keyset({36}), 36, 36, 20};
    v.count = 2;
    const Voicing got = arrange::fit_to_guitar(v, 48, 83);
    ASSERT_EQ(pitches_of(got), (std::vector<std::int32_t>{48}));
    // The shared voice takes the union of both key sets, so none of the three keys is left without
    // a voice.
    EXPECT_EQ(keys_in(got.voices[0].sources), (std::vector<int>{36, 48, 50}));
    // C2 is the lower voice, so it is placed first and keeps the voice.
    EXPECT_EQ(got.voices[0].key, 36);
    // The velocity follows the kept key: 20, neither the louder 70 nor a mean.
    EXPECT_EQ(got.voices[0].velocity, 20);
    // Merging loses no pitch class, so it does not count as truncation.
    EXPECT_FALSE(got.truncated);
}
