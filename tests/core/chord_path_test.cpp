// The chord path and its event loop: presses held per channel are voiced as
// one chord, changes go out as differences, and input is routed to
// pass-through, keyswitches, Strum Keys, sustain and learned controllers.

#include "processor_fixture.h"

#include <gmock/gmock.h>

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// 48 kHz, no transposition, Spread (Cinematic) with Expand off: the first
// place sounds two octaves down, later places as played, so voicings are easy
// to read: C E G (60 64 67) sounds 36 64 67.
class ChordPath : public ProcessorTest {
  protected:
    void SetUp() override {
        p.prepare_to_play(48000.0);
        set("intrans", 0);
        set("style", 0);
        set("expand", 0);
        set("mode", 1); // Stream
        p.chord_path_active = true;
    }
    VoicingChannel& ch(std::size_t i = 0) { return p.channels[i]; }
};

TEST_F(ChordPath, StreamPressesTakeSlotsInArrivalOrderAndKeepWhatSounds) {
    EXPECT_THAT(chord({on(0, 60), on(10, 64), on(20, 67)}),
                ElementsAre(Ev{0, 0x90, 36, 100}, Ev{10, 0x90, 64, 100}, Ev{20, 0x90, 67, 100}));
    EXPECT_EQ(ch().key_slots[60], 0);
    EXPECT_EQ(ch().key_slots[64], 1);
    EXPECT_EQ(ch().key_slots[67], 2);
    EXPECT_EQ(ch().root_key, 60);
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(36, 64, 67));
    EXPECT_EQ(p.output_note_counts[36] + p.output_note_counts[64] + p.output_note_counts[67], 3);
}

TEST_F(ChordPath, ReleasingAPressStopsExactlyItsPitch) {
    chord({on(0, 60), on(0, 64), on(0, 67)});
    EXPECT_THAT(chord({off(40, 64)}), ElementsAre(Ev{40, 0x80, 64, 0}));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(36, 67));
    // The chord built so far names arrival records; each voice is credited to
    // the lowest record that still produces it.
    for (const Voice& v : ch().computed_voicing) {
        ASSERT_TRUE(v.sources.any());
        std::int32_t lowest = 0;
        while (!v.sources.test(static_cast<std::size_t>(lowest)))
            ++lowest;
        EXPECT_EQ(v.key, lowest);
    }
    // A later press reuses the freed record and still sounds its own pitch.
    EXPECT_THAT(chord({on(5, 65)}), ElementsAre(Ev{5, 0x90, 65, 100}));
    EXPECT_THAT(chord({off(0, 60), off(0, 65), off(0, 67)}),
                ElementsAre(Ev{0, 0x80, 36, 0}, Ev{0, 0x80, 65, 0}, Ev{0, 0x80, 67, 0}));
    EXPECT_THAT(ch().voicing, ::testing::Property(&Voicing::view, IsEmpty()));
    EXPECT_EQ(ch().root_key, -1);
}

TEST_F(ChordPath, BufferedChordIsRenderedAtItsDueBlockAndOffset) {
    set("mode", 0);
    set("buffer", 30); // 1440 samples at 48 kHz
    // Presses G, C, E: the due time moves with every press, to 200 + 1440.
    EXPECT_THAT(chord({on(0, 67), on(100, 60), on(200, 64)}), IsEmpty());
    EXPECT_EQ(ch().render_due, 1640);
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), ElementsAre(Ev{104, 0x90, 36, 100}, Ev{104, 0x90, 64, 100},
                                       Ev{104, 0x90, 67, 100}));
    // Voiced in key order: C, E, G take slots 0, 1, 2 and C is the root.
    EXPECT_EQ(ch().key_slots[60], 0);
    EXPECT_EQ(ch().key_slots[64], 1);
    EXPECT_EQ(ch().key_slots[67], 2);
    EXPECT_EQ(ch().root_key, 60);

    // A key of a later window starts again at slot 0 and becomes the root.
    EXPECT_THAT(chord({on(10, 72)}), IsEmpty()); // due 2058 + 1440
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), ElementsAre(Ev{3498 - 3072, 0x90, 48, 100}));
    EXPECT_EQ(ch().key_slots[72], 0);
    EXPECT_EQ(ch().root_key, 72);
}

TEST_F(ChordPath, TinyBufferWindowStillWaitsOneSample) {
    set("mode", 0);
    set("buffer", 5);
    p.sample_rate = 100.0; // w = trunc(5 * 100 / 1000) = 0
    EXPECT_THAT(chord({on(7, 60), on(7, 64)}),
                ElementsAre(Ev{8, 0x90, 36, 100}, Ev{8, 0x90, 64, 100}));
}

TEST_F(ChordPath, SettingsChangeRevoicesEveryHeldPressLockChangeOnlyRerenders) {
    chord({on(0, 60), on(0, 64), on(0, 67)});
    set("expand", 1);
    // Rebuilt from scratch: C spreads to 36 48 60, G doubles to 79.
    EXPECT_THAT(chord({}),
                ElementsAre(Ev{0, 0x90, 48, 100}, Ev{0, 0x90, 60, 100}, Ev{0, 0x90, 79, 100}));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(36, 48, 60, 64, 67, 79));

    set("lock", 1); // Lock Top: rendered again, captured, nothing changes
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_FALSE(ch().settings_changed);
    EXPECT_EQ(ch().lock_in_force, 1);
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(60, 64, 67, 79));
}

TEST_F(ChordPath, FirstRefreshOnlyRecordsTheSettings) {
    MidiBuffer o;
    p.refresh_held_voicing(0, o);
    EXPECT_TRUE(o.empty());
    EXPECT_TRUE(p.last_settings_valid);
    EXPECT_EQ(p.last_voicing_settings[7], 0); // intrans
}

TEST_F(ChordPath, StrumHoldKeepsNewPitchesSilentUntilReleased) {
    set("strumkeys", 1);
    set("strumhold", 1);
    set("lownote", 40);
    set("highnote", 83);
    // Fitted to the guitar: C two octaves down lands on 48.
    EXPECT_THAT(chord({on(0, 60), on(0, 64)}), IsEmpty());
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(48, 64));
    EXPECT_EQ(ch().silent[48], 1);
    EXPECT_EQ(ch().silent[64], 1);
    const std::int32_t counted = p.output_note_counts[64];
    set("strumhold", 0);
    // The next change sounds the silent pitches that stay, counted once,
    // rolled upwards over Strum Keys' 30 ms (1440 samples).
    EXPECT_THAT(chord({on(0, 67)}), ElementsAre(Ev{0, 0x90, 48, 100}));
    EXPECT_EQ(ch().strum_count, 2u);
    EXPECT_EQ(ch().strum_queue[0], (StrumNote{64, 100, 512 + 720}));
    EXPECT_EQ(ch().strum_queue[1], (StrumNote{67, 100, 512 + 1440}));
    EXPECT_EQ(p.output_note_counts[64], counted);
    EXPECT_EQ(ch().silent[64], 0);
}

TEST_F(ChordPath, WholeChordPitchHeldSilentlySoundsAgainWhenItStays) {
    // Drop 2 voices C E G as 52 60 67, and with B flat added as 55 60 64 70.
    set("style", 7); // Drop 2 (Thick)
    chord({on(0, 60), on(0, 64), on(0, 67)});
    ASSERT_THAT(pitches(ch().voicing), ElementsAre(52, 60, 67));
    // All three held silently, as Strum Keys' hold leaves pitches: the one
    // that stays sounds again, counted once, and those that leave end without
    // a note-off.
    for (const std::size_t pitch : {52, 60, 67})
        ch().silent[pitch] = 1;
    EXPECT_THAT(chord({on(7, 70)}), ElementsAre(Ev{7, 0x90, 55, 100}, Ev{7, 0x90, 60, 100},
                                                Ev{7, 0x90, 64, 100}, Ev{7, 0x90, 70, 100}));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(55, 60, 64, 70));
    EXPECT_EQ(p.output_note_counts[60], 1);
    EXPECT_EQ(p.output_note_counts[52] + p.output_note_counts[67], 0);
    for (const std::size_t pitch : {52, 60, 67})
        EXPECT_EQ(ch().silent[pitch], 0);
}

TEST_F(ChordPath, PitchLeavingWhileQueuedIsDroppedWithoutNoteOff) {
    set("mode", 0);
    set("buffer", 5);  // 240 samples
    set("strum", 100); // 4800 samples from the first note to the last
    EXPECT_THAT(chord({on(0, 60), on(0, 64), on(0, 67)}), ElementsAre(Ev{240, 0x90, 36, 100}));
    // 64 waits until 2640, 67 until 5040; G is let go before it sounds.
    EXPECT_THAT(chord({off(0, 67)}), IsEmpty());
    EXPECT_EQ(ch().strum_count, 1u);
    EXPECT_EQ(p.output_note_counts[67], 0);
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), ElementsAre(Ev{2640 - 2560, 0x90, 64, 100}));
    for (int i = 0; i < 6; ++i)
        EXPECT_THAT(chord({}), IsEmpty());
}

TEST_F(ChordPath, PassThroughNoteOfAVoicedPitchGetsNoNoteOnOrOff) {
    // Key 79 is on the pass side (split 79) and sounding through; a voicing
    // that reaches pitch 79 leaves it to the pass-through note.
    EXPECT_THAT(chord({on(0, 79)}), ElementsAre(Ev{0, 0x90, 79, 100}));
    MidiBuffer o;
    Voicing v;
    v.voices[v.count++] = Voice{{}, 79, 60, 100};
    p.emit_voicing(0, v, 3, o);
    p.emit_voicing(0, Voicing{}, 4, o);
    EXPECT_TRUE(o.empty());
    EXPECT_THAT(chord({off(9, 79)}), ElementsAre(Ev{9, 0x80, 79, 0}));
}

TEST_F(ChordPath, WholeChordReleaseOnlyTakesVoicesAway) {
    set("style", 14); // Natural Spacing voices the chord as a whole
    chord({on(0, 60), on(0, 64), on(0, 67)});
    const Voicing before = ch().voicing;
    const auto released = chord({off(30, 64)});
    // Every voice of E goes, nothing new comes, the rest keeps sounding.
    std::vector<Ev> expected;
    for (const Voice& v : before)
        if (v.pitch % 12 == 4)
            expected.push_back({30, 0x80, static_cast<std::uint8_t>(v.pitch), 0});
    ASSERT_FALSE(expected.empty());
    EXPECT_THAT(released, ::testing::ElementsAreArray(expected));
    for (const Voice& v : ch().voicing) {
        EXPECT_NE(v.pitch % 12, 4);
        EXPECT_FALSE(v.sources.test(64));
        EXPECT_TRUE(v.sources.test(static_cast<std::size_t>(v.key)));
    }
    EXPECT_EQ(ch().voicing.count + expected.size(), before.count);
}

} // namespace
