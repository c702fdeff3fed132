// The classic per-note path: voicing single keys, shared output pitches,
// voice keeping, and the event loop in Stream and Buffered mode.

#include "processor_fixture.h"

#include <algorithm>
#include <map>
#include <string>

using namespace fixture;

namespace {

// Note-on and note-off status bytes for channel 1. The low four bits carry the channel, so tests
// on other channels spell the byte out, such as 0x91 for channel 2.
constexpr std::uint8_t ON1 = 0x90, OFF1 = 0x80;

// Adds two independent measures of a hanging note to the fixture. tally and nothing_hangs judge
// the events sent, while counts_clear judges the processor's own table, so a test that uses both
// catches events and bookkeeping drifting apart.
class ClassicTest : public ProcessorTest {
  protected:
    // Tests that do not call this run in Buffered mode, where a press is first collected and
    // sounds only when its window ends.
    void stream() { set("mode", 1); }

    // Note-ons minus note-offs per (channel, pitch) over everything sent.
    std::map<std::pair<int, int>, int> balance;
    // Adds to balance and does not reset it, so a test can pass in one block after another and
    // judge the sum at the end. Blocks that are not passed in are missing from the sum.
    void tally(const std::vector<Ev>& events) {
        for (const Ev& e : events) {
            const int kind = e.status & 0xF0, ch = e.status & 0x0F;
            if (kind == 0x90 && e.d2 != 0) ++balance[{ch, e.d1}];
            // A note-on with velocity 0 is a note-off in MIDI, so both forms lower the balance.
            if (kind == 0x80 || (kind == 0x90 && e.d2 == 0)) --balance[{ch, e.d1}];
        }
    }
    // A negative balance is accepted: a surplus note-off leaves nothing sounding. Only a pitch
    // with more note-ons than note-offs on its channel fails.
    bool nothing_hangs() const {
        return std::all_of(balance.begin(), balance.end(),
                           [](const auto& kv) { return kv.second <= 0; });
    }
    bool counts_clear() const {
        return std::all_of(p.output_note_counts.begin(), p.output_note_counts.end(),
                           [](std::int32_t n) { return n == 0; });
    }
};

// ---- Voicing one key -----------------------------------------------------------

struct VoiceCase {
    std::string name;
    // Applied in order on top of the fixture's defaults, so a case names only what it changes.
    std::vector<std::pair<std::string, float>> settings;
    std::uint8_t key;
    // Listed in the order of sending, which must also be the order in which the press records
    // them.
    std::vector<std::uint8_t> note_ons;
};

// WithParamInterface adds GetParam without bringing in a second test base class, which ClassicTest
// already has.
class AssignAndPlay : public ClassicTest, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(AssignAndPlay, VoicesOneKeyIntoTheOutputRange) {
    const VoiceCase& c = GetParam();
    for (const auto& [id, value] : c.settings)
        set(id, value);
    // Calls the voicing step directly, without the event loop. The offset 7 and the velocity 90
    // have to reappear in each event below.
    p.assign_and_play(MidiMessage(0x90, c.key, 90), 7, -1, out);
    std::vector<Ev> expected;
    for (std::uint8_t pitch : c.note_ons)
        expected.push_back({7, ON1, pitch, 90});
    EXPECT_EQ(events_of(out), expected);
    // The press is recorded even when it sends nothing.
    ASSERT_EQ(p.classic_played[c.key].depth, 1u);
    // The first press of a key lands in entry 0; further presses of the same key stack above it,
    // up to depth.
    const ClassicVoice& entry = p.classic_played[c.key].entries[0];
    EXPECT_EQ(entry.pitch_count, c.note_ons.size());
    for (std::size_t i = 0; i < c.note_ons.size(); ++i)
        EXPECT_EQ(entry.pitches[i], c.note_ons[i]);
    EXPECT_EQ(entry.velocity, 90);
    // Holds for the cases without pitches too: the key counts as held although it is silent, which
    // lets voice keeping find room for it later.
    EXPECT_EQ(p.classic_key_active[c.key], 1);
    for (std::uint8_t pitch : c.note_ons)
        EXPECT_EQ(p.output_note_counts[pitch], 1);
}

// The key first goes up an octave, then has to fit. With the range 40 to 80, key 72 would become
// 84, which is too high, so it falls back to 72. With 60 to 64, key 55 needs a G, but 55 and 67
// both lie outside, so nothing is sent. The last argument names each test after its case, so the
// names must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssignAndPlay,
    ::testing::Values(
        // Defaults: one octave up (72), Spread adds the two octaves below.
        VoiceCase{"Defaults", {}, 60, {48, 60, 72}},
        VoiceCase{"SpreadWithoutExpandPlaysTwoOctavesDown", {{"expand", 0}}, 60, {48}},
        VoiceCase{"NoTransposition", {{"intrans", 0}, {"style", 6}}, 60, {60}},
        // No room above: the pitch moves down by octaves to just below the split.
        VoiceCase{"FullAboveMovesBelowTheSplit", {{"style", 6}, {"maxhigh", 0}}, 60, {48}},
        VoiceCase{
            "NoRoomAnywhereSendsNothing", {{"style", 6}, {"maxhigh", 0}, {"maxlow", 0}}, 60, {}},
        VoiceCase{"ReversedRangeActsSwapped",
                  {{"style", 6}, {"lownote", 80}, {"highnote", 40}},
                  72,
                  {72}},
        VoiceCase{"RangeNarrowerThanAnOctaveDropsAMissingClass",
                  {{"style", 6}, {"lownote", 60}, {"highnote", 64}},
                  55,
                  {}},
        VoiceCase{"QuantisedToTheScale", {{"style", 6}, {"qscale", 1}}, 61, {72}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClassicTest, ReleaseSendsOnlyTheNoteOffsOfTheLastUser) {
    // Octave Stack: key 48 plays 48, 60, 72; key 60 plays 72 (shared) and 84.
    set("style", 3);
    p.assign_and_play(MidiMessage(0x91, 48, 100), 0, -1, out);
    p.assign_and_play(MidiMessage(0x92, 60, 80), 10, -1, out);
    // Five uses of a pitch give four note-ons: 72 already sounds for key 48, so key 60 only raises
    // its count to 2 and sends 84.
    EXPECT_EQ(events_of(out),
              (std::vector<Ev>{
                  {0, 0x91, 48, 100}, {0, 0x91, 60, 100}, {0, 0x91, 72, 100}, {10, 0x92, 84, 80}}));
    EXPECT_EQ(p.output_note_counts[72], 2);
    // A flag and not a count: it stays 1 while two keys share the pitch.
    EXPECT_EQ(p.voiced_output_keys[72], 1);

    // Releases arrive on other channels; each pitch goes off where it started.
    out.clear();
    // Pitch 72 drops from two users to one and keeps sounding. The velocity of the release, 40, is
    // handed on to the note-offs.
    p.classic_release(MidiMessage(0x86, 48, 40), 20, out);
    EXPECT_EQ(events_of(out), (std::vector<Ev>{{20, 0x81, 48, 40}, {20, 0x81, 60, 40}}));
    out.clear();
    // The last user ends 72 on channel 2, where key 48 started it, although key 60 was pressed on
    // channel 3. Only 84 ends on channel 3.
    p.classic_release(MidiMessage(0x80, 60, 0), 30, out);
    EXPECT_EQ(events_of(out), (std::vector<Ev>{{30, 0x81, 72, 0}, {30, 0x82, 84, 0}}));
    EXPECT_TRUE(counts_clear());
    EXPECT_EQ(p.classic_key_active[48], 0);
    EXPECT_EQ(p.classic_key_active[60], 0);
}

TEST_F(ClassicTest, PowerChordRootIsHeldBySlotZeroUntilItsKeyIsReleased) {
    set("style", 9);
    // The last number before the output is the slot. Slot 0 makes this key the root, kept as the
    // transposed pitch: 60 + 12 = 72.
    p.assign_and_play(MidiMessage(0x90, 60, 100), 0, 0, out);
    EXPECT_EQ(p.classic_root, 72);
    EXPECT_EQ(p.classic_slots[0], 72);
    // The third above the root is dropped at place 1.
    p.assign_and_play(MidiMessage(0x90, 64, 100), 0, 1, out);
    // The dropped third still has a record and occupies slot 1 with its pitch 76, as the last
    // check shows.
    EXPECT_EQ(p.classic_played[64].entries[0].pitch_count, 0u);
    // Clearing slot 0 takes the root with it. Slot 1 is left as it was, so the remaining key does
    // not move up to become the root.
    p.classic_release(MidiMessage(0x80, 60, 0), 0, out);
    EXPECT_EQ(p.classic_root, -1);
    EXPECT_EQ(p.classic_slots[0], -1);
    EXPECT_EQ(p.classic_slots[1], 76);
}

// ---- Voice keeping -------------------------------------------------------------

TEST_F(ClassicTest, KeepingWithdrawsANoteOnOfTheSameOffsetAndMovesItsRecord) {
    // Two voices above the split at most, none below: key 64 (76) finds no room,
    // so voice keeping re-pitches the doubled 72 of key 60 to 76.
    stream();
    set("style", 3);
    set("maxhigh", 2);
    set("maxlow", 0);
    // The note-on of 72 has the same offset as the change and is still in the output, so it is
    // taken out again instead of being followed by a note-off. Pitch 60 keeps the C sounding.
    EXPECT_EQ(classic({on(0, 60), on(0, 64)}),
              (std::vector<Ev>{{0, ON1, 60, 100}, {0, ON1, 76, 100}}));
    // The pitch moved from one record to the other: key 60 now ends only 60, and 76 waits for the
    // release of key 64. A record left behind would end the wrong note.
    EXPECT_EQ(classic({off(5, 60)}), (std::vector<Ev>{{5, OFF1, 60, 0}}));
    EXPECT_EQ(classic({off(5, 64)}), (std::vector<Ev>{{5, OFF1, 76, 0}}));
    EXPECT_TRUE(counts_clear());
}

TEST_F(ClassicTest, KeepingAtALaterOffsetTurnsThePitchOff) {
    stream();
    set("style", 3);
    set("maxhigh", 2);
    set("maxlow", 0);
    // The note-on at offset 0 precedes the change at offset 10, so it stands, and 72 needs a real
    // note-off. That note-off comes before the note-on of 76, which keeps the number of voices at
    // two.
    EXPECT_EQ(classic({on(0, 60), on(10, 64)}),
              (std::vector<Ev>{
                  {0, ON1, 60, 100}, {0, ON1, 72, 100}, {10, OFF1, 72, 0}, {10, ON1, 76, 100}}));
    EXPECT_EQ(p.classic_played[60].entries[0].pitch_count, 1u);
    EXPECT_EQ(p.classic_played[64].entries[0].pitches[0], 76);
}

TEST_F(ClassicTest, KeepingChangesNothingWithMoreThanTenPitchesSounding) {
    // Pitches 40 to 50 are eleven, one more than the ten up to which voice keeping still acts. The
    // counts are written directly because only the number of sounding pitches matters here.
    for (std::int32_t k = 40; k < 51; ++k)
        p.output_note_counts[static_cast<std::size_t>(k)] = 1;
    p.assign_and_play(MidiMessage(0x90, 30, 100), 0, 5, out); // a held key to keep
    out.clear();
    // Taken after the press of key 30, so that any difference comes from classic_keep_played
    // alone.
    const auto counts = p.output_note_counts;
    p.classic_keep_played(1, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.output_note_counts, counts);
}

TEST_F(ClassicTest, KeepingPlaysNothingItCannotRecord) {
    // A press whose record already holds eight pitches, none of its own class.
    set("strumkeys", 1); // the engine may then use ten voices on either side
    // The record is filled by hand. Its note 72 is a C and none of the eight pitches is one, so
    // voice keeping has a reason to add a C but no free place to record it.
    ClassicVoice& entry = p.classic_played[60].entries[0];
    const std::array<std::int32_t, 8> pitches{62, 64, 65, 67, 69, 71, 74, 76};
    std::copy(pitches.begin(), pitches.end(), entry.pitches.begin());
    entry.pitch_count = 8;
    entry.slot = 0;
    entry.note = 72;
    p.classic_played[60].depth = 1;
    p.classic_key_active[60] = 1;
    // The counts and flags must agree with the hand-made record, or the engine would see eight
    // recorded pitches that do not sound.
    for (std::int32_t q : pitches) {
        p.output_note_counts[static_cast<std::size_t>(q)] = 1;
        p.voiced_output_keys[static_cast<std::size_t>(q)] = 1;
    }
    // A pitch played without a record would hang, because a release ends only the pitches it finds
    // in the record.
    p.classic_keep_played(1, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p.output_note_counts[72], 0);
    EXPECT_EQ(p.voiced_output_keys[72], 0);
}

TEST_F(ClassicTest, KeepingOnChannelZeroPlaysOnChannelOne) {
    // Key 60 held (on channel 6) with nothing sounding: voice keeping adds its
    // class on the channel it is given, 0 meaning channel 1.
    set("style", 6);
    set("maxhigh", 0);
    set("maxlow", 0);
    // With no voices allowed on either side, the press is recorded but silent. Raising maxhigh
    // afterwards gives voice keeping the room to sound it.
    p.assign_and_play(MidiMessage(0x95, 60, 100), 0, -1, out);
    set("maxhigh", 4);
    out.clear();
    p.classic_keep_played(0, 3, out);
    ASSERT_EQ(out.size(), 1u);
    // The velocity 100 comes from the recorded press, but the channel comes from the argument and
    // not from the press on channel 6.
    EXPECT_EQ(events_of(out)[0], (Ev{3, ON1, 72, 100}));
    // Stored counting from 1, while the status byte counts from 0: channel 1 is 0x90.
    EXPECT_EQ(p.output_note_channel[72], 1);
    EXPECT_EQ(p.classic_played[60].entries[0].pitches[0], 72);
}

// ---- Stream mode -------------------------------------------------------------------

TEST_F(ClassicTest, StreamPlaysANoteAndItsReleaseInOneBlockAtTheirOffsets) {
    stream();
    // The key was not held before this block, so its release has to wait until the note-on has
    // been voiced; otherwise there would be no record to end. Both keep their own offsets.
    EXPECT_EQ(classic({on(10, 60), off(200, 60)}), (std::vector<Ev>{{10, ON1, 48, 100},
                                                                    {10, ON1, 60, 100},
                                                                    {10, ON1, 72, 100},
                                                                    {200, OFF1, 48, 0},
                                                                    {200, OFF1, 60, 0},
                                                                    {200, OFF1, 72, 0}}));
    EXPECT_TRUE(counts_clear());
}

TEST_F(ClassicTest, StreamReleasesAKeyHeldFromAnEarlierBlockInTheFirstPass) {
    stream();
    // Holds key 60 in slot 0 across the block boundary, which is what makes its release part of
    // the first pass.
    classic({on(0, 60)});
    // Key 64 is voiced after the release of 60 (second pass), taking slot 0.
    EXPECT_EQ(classic({on(3, 64), off(5, 60)}), (std::vector<Ev>{{3, ON1, 52, 100},
                                                                 {3, ON1, 64, 100},
                                                                 {3, ON1, 76, 100},
                                                                 {5, OFF1, 48, 0},
                                                                 {5, OFF1, 60, 0},
                                                                 {5, OFF1, 72, 0}}));
    // In order of offsets, key 60 would still hold slot 0 at offset 3 and key 64 would take slot
    // 1. The first pass frees the slot before any new key is voiced.
    EXPECT_EQ(p.classic_played[64].entries[0].slot, 0);
}

TEST_F(ClassicTest, StreamSharedPitchAcrossBlocksAndChannels) {
    stream();
    set("style", 3);
    // The fourth argument is the channel counted from 1, so 2 gives status 0x91.
    tally(classic({on(0, 48, 100, 2), on(10, 60, 100, 3)}));
    EXPECT_EQ(
        events_of(out),
        (std::vector<Ev>{
            {0, 0x91, 48, 100}, {0, 0x91, 60, 100}, {0, 0x91, 72, 100}, {10, 0x92, 84, 100}}));
    // Released on channel 7 but ended on channel 2. Pitch 72 is missing because key 60 still uses
    // it.
    EXPECT_EQ(classic({off(0, 48, 0, 7)}), (std::vector<Ev>{{0, 0x81, 48, 0}, {0, 0x81, 60, 0}}));
    // The output still holds the block just checked, so it can be tallied without running the
    // block again.
    tally(events_of(out));
    EXPECT_EQ(classic({off(0, 60, 0, 1)}), (std::vector<Ev>{{0, 0x81, 72, 0}, {0, 0x82, 84, 0}}));
    tally(events_of(out));
    EXPECT_TRUE(nothing_hangs());
}

TEST_F(ClassicTest, StreamKeepsTheClassOfANewKeyThatFoundNoVoice) {
    // The first key takes all three voices below the split; the second sends
    // nothing (no room below, its octaves above lie out of range), yet its
    // class is kept, in place of a pitch of the first.
    stream();
    set("style", 3);
    set("regsplit", 89);
    set("maxlow", 3);
    set("maxhigh", 1);
    set("lownote", 32);
    set("highnote", 80);
    // Key 43 sounds G three times, so one of them can be spared: 55 ends and 53, an F, takes its
    // place. Above the split, the first F is 89, beyond the highest note 80.
    EXPECT_EQ(classic({on(0, 43), on(1, 41)}), (std::vector<Ev>{{0, ON1, 43, 100},
                                                                {0, ON1, 55, 100},
                                                                {0, ON1, 67, 100},
                                                                {1, OFF1, 55, 0},
                                                                {1, ON1, 53, 100}}));
}

TEST_F(ClassicTest, StreamPositionsTakeTheLowestFreeSlot) {
    stream();
    set("style", 6);
    classic({on(0, 60), on(1, 64)});
    // A slot is kept from one block to the next: 0 and 1 are taken, so 67 gets 2.
    classic({on(0, 67)});
    EXPECT_EQ(p.classic_played[67].entries[0].slot, 2);
    classic({off(0, 60)});
    // The freed slot 0 is filled before a new one is opened, although slots 1 and 2 are still
    // held.
    classic({on(0, 72)});
    EXPECT_EQ(p.classic_played[72].entries[0].slot, 0);
}

TEST_F(ClassicTest, StreamPlaysALeftOverBufferAtOnce) {
    classic({on(100, 60)}); // Buffered: collected, window still open
    stream();
    // The chord starts at offset 0 of the block that finds it, since its own offset 100 belonged
    // to the block before.
    EXPECT_EQ(classic({}),
              (std::vector<Ev>{{0, ON1, 48, 100}, {0, ON1, 60, 100}, {0, ON1, 72, 100}}));
    EXPECT_FALSE(p.buffer_open);
}

TEST_F(ClassicTest, StreamDropsALeftOverBufferUnderBypass) {
    classic({on(100, 60)});
    stream();
    set("bypass", 1);
    // The collected press is discarded without a note-on, and both the notes and the open window
    // are cleared, so nothing remains to sound once bypass ends.
    EXPECT_TRUE(classic({}).empty());
    EXPECT_TRUE(p.note_buffer.empty());
    EXPECT_FALSE(p.buffer_open);
}

TEST_F(ClassicTest, StreamLearnedBypassOnInsideABlockPlaysOnlyWhatWasCounted) {
    stream();
    set("style", 6);
    // The learned controller switches bypass at its own offset inside the block, and the
    // controller event itself is consumed.
    p.link_midi_cc(30, "bypass");
    // 60 is counted before bypass; 64 after it passes through raw and is not
    // voiced a second time.
    EXPECT_EQ(classic({on(0, 60), cc(10, 30, 127), on(20, 64)}),
              (std::vector<Ev>{{0, ON1, 72, 100}, {20, ON1, 64, 100}}));
}

TEST_F(ClassicTest, StreamLearnedBypassOffInsideABlockPlaysWhatWasCounted) {
    stream();
    set("style", 6);
    set("bypass", 1);
    p.link_midi_cc(30, "bypass");
    // Value 0 ends bypass at offset 10. Key 60 came before it and goes out raw; key 64 comes after
    // it and is voiced an octave up.
    EXPECT_EQ(classic({on(0, 60), cc(10, 30, 0), on(20, 64)}),
              (std::vector<Ev>{{0, ON1, 60, 100}, {20, ON1, 76, 100}}));
    EXPECT_EQ(p.classic_played[64].depth, 1u);
    // A note passed through under bypass leaves no voicing record.
    EXPECT_EQ(p.classic_played[60].depth, 0u);
}

TEST_F(ClassicTest, AFifthStackedPressIsNeitherPlayedNorLeftHanging) {
    stream();
    // Five presses of key 60 on five channels; only four can be recorded.
    tally(classic({on(0, 60, 100, 1), on(1, 60, 100, 2), on(2, 60, 100, 3), on(3, 60, 100, 4),
                   on(4, 60, 100, 5)}));
    EXPECT_EQ(p.classic_played[60].depth, 4u);
    // The fifth press must have left these counts alone, so they are also the state expected after
    // its release.
    const auto after_four = p.output_note_counts;
    // Releases run from channel 5 down to 1, so the press that was not recorded is let go first.
    // Its release must not use up one of the four records, or a later release would find none.
    for (std::uint8_t ch = 5; ch >= 1; --ch) {
        tally(classic({off(0, 60, 0, ch)}));
        if (ch == 5) {
            EXPECT_TRUE(events_of(out).empty()); // the unplayed press goes silently
            EXPECT_EQ(p.output_note_counts, after_four);
        }
    }
    EXPECT_TRUE(counts_clear());
    EXPECT_TRUE(nothing_hangs());
    EXPECT_EQ(p.classic_key_active[60], 0);
}

TEST_F(ClassicTest, MalformedInputStaysInsideTheTables) {
    stream();
    // Data bytes above 127 read as their seven bits; a release of a key with
    // nothing recorded sends nothing.
    p.classic_release(MidiMessage(0x80, 61, 0), 0, out);
    EXPECT_TRUE(out.empty());
    // 0xBC reads as key 60 and 0xFF as 127, so press and release meet at the same key and the
    // tables are indexed within 0 to 127.
    tally(classic({{0, 0x90, 0xBC, 0xFF}, {1, 0xB0, 0xFF, 0xFF}, {2, 0x80, 0xBC, 0}}));
    EXPECT_TRUE(nothing_hangs());
    EXPECT_TRUE(counts_clear());
    EXPECT_EQ(p.learn_mailbox, 127);
}

// ---- Buffered mode ---------------------------------------------------------------

TEST_F(ClassicTest, BufferedChordIsSortedAndPlayedWhenTheWindowRunsOut) {
    // 30 ms at 44100 Hz is 1323 samples: the window closes in block 2.
    set("style", 9);
    // The keys arrive as 64, 60, 67, out of pitch order, so the slots checked below show whether
    // the buffer was sorted.
    EXPECT_TRUE(classic({on(0, 64, 90), on(10, 60, 80), on(20, 67, 70)}).empty());
    EXPECT_TRUE(p.buffer_open);
    EXPECT_TRUE(classic({}).empty());
    // The chord starts at the beginning of the block in which the window ends, not at the exact
    // sample. Key 64 is the third and is dropped by this style. All three notes carry velocity 80,
    // although key 67 was pressed at 70.
    EXPECT_EQ(classic({}), (std::vector<Ev>{{0, ON1, 60, 80}, {0, ON1, 72, 80}, {0, ON1, 79, 80}}));
    EXPECT_EQ(p.classic_root, 72);
    // Sorted by key: 60 arrived second but takes slot 0 and becomes the root.
    EXPECT_EQ(p.classic_played[60].entries[0].slot, 0);
    EXPECT_EQ(p.classic_played[64].entries[0].slot, 1);
    EXPECT_EQ(p.classic_played[67].entries[0].slot, 2);
    EXPECT_FALSE(p.buffer_open);
    EXPECT_TRUE(p.note_buffer.empty());
}

TEST_F(ClassicTest, BufferedReleaseOfACollectedKeyPlaysTheChordFirst) {
    classic({on(0, 60), on(100, 64)});
    // The release closes the window early, and the chord sounds at the release's own offset. If
    // the release ran first, it would find no record, and the chord would later sound a key that
    // is no longer held. Pitch 76 of key 64 keeps sounding.
    EXPECT_EQ(classic({off(300, 60)}), (std::vector<Ev>{{300, ON1, 48, 100},
                                                        {300, ON1, 60, 100},
                                                        {300, ON1, 72, 100},
                                                        {300, ON1, 76, 100},
                                                        {300, OFF1, 48, 0},
                                                        {300, OFF1, 60, 0},
                                                        {300, OFF1, 72, 0}}));
    EXPECT_FALSE(p.buffer_open);
}

TEST_F(ClassicTest, BufferedWindowEndingInTheBlockOfItsLastNoteOnPlaysAtThatNoteOn) {
    set("buffer", 5); // 220 samples, shorter than a block
    // The window ends at sample 220, inside this block, yet the chord is placed at the note-on,
    // offset 0.
    EXPECT_EQ(classic({on(0, 50)}),
              (std::vector<Ev>{{0, ON1, 38, 100}, {0, ON1, 50, 100}, {0, ON1, 62, 100}}));
    // The chord of 60 must not sound before 60 was pressed, nor before the
    // release of 50 that came earlier in the block.
    EXPECT_EQ(classic({on(100, 60), off(400, 50)}), (std::vector<Ev>{{100, ON1, 48, 100},
                                                                     {100, ON1, 60, 100},
                                                                     {100, ON1, 72, 100},
                                                                     {400, OFF1, 38, 0},
                                                                     {400, OFF1, 50, 0},
                                                                     {400, OFF1, 62, 0}}));
}

TEST_F(ClassicTest, EmptyBufferFlushOnlyClosesTheWindow) {
    // Opened by hand with nothing collected. The flush must still reset the flag, or the window
    // would stay open with no note to end it.
    p.buffer_open = true;
    p.flush_note_buffer(0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(p.buffer_open);
}

// ---- Routing ---------------------------------------------------------------------

TEST_F(ClassicTest, PassSideNotesPassThroughWithOneBitPerChannel) {
    // Default split 79: 84 passes, on two channels at once.
    EXPECT_EQ(classic({on(5, 84), on(6, 84, 90, 2)}),
              (std::vector<Ev>{{5, ON1, 84, 100}, {6, 0x91, 84, 90}}));
    // Channel 1 owns bit 0 and channel 2 bit 1, so the two notes can end separately.
    EXPECT_EQ(p.passthrough_masks[84], 0b11);
    EXPECT_TRUE(p.any_note_sounding());
    EXPECT_EQ(classic({off(9, 84)}), (std::vector<Ev>{{9, OFF1, 84, 0}}));
    EXPECT_EQ(p.passthrough_masks[84], 0b10);
    // Checked while the note on channel 2 still sounds: pass-through notes live in the masks and
    // do not enter the counts of voiced pitches.
    EXPECT_TRUE(counts_clear());
}

TEST_F(ClassicTest, PassThroughNoteOnWhoseBitIsSetIsSwallowed) {
    EXPECT_EQ(classic({on(5, 84), on(6, 84)}), (std::vector<Ev>{{5, ON1, 84, 100}}));
    // Both presses are counted although only one was sent, because the count follows the input
    // keys and not the output.
    EXPECT_EQ(p.held_input_keys[84], 2);
}

TEST_F(ClassicTest, PassSideKeyWithClassicEntriesIsStillReleasedAsVoiced) {
    stream();
    set("style", 6);
    classic({on(0, 70)});
    set("insplit", 60); // key 70 is now on the pass side
    // The release follows the record and not the current split. Passing it through would send a
    // note-off for 70 and leave 82 sounding.
    EXPECT_EQ(classic({off(0, 70)}), (std::vector<Ev>{{0, OFF1, 82, 0}}));
    // With no entries left it passes through.
    EXPECT_EQ(classic({on(0, 70), off(1, 70)}),
              (std::vector<Ev>{{0, ON1, 70, 100}, {1, OFF1, 70, 0}}));
}

TEST_F(ClassicTest, InvertedSplitPassesTheLowKeys) {
    set("ininvert", 1);
    EXPECT_EQ(classic({on(0, 60)}), (std::vector<Ev>{{0, ON1, 60, 100}}));
    EXPECT_TRUE(classic({on(0, 84)}).empty()); // voiced side: collected
}

TEST_F(ClassicTest, KeyswitchNoteSetsTheStyleAndIsConsumed) {
    stream();
    classic({on(0, 60)});
    const auto counts = p.output_note_counts;
    // Key 26 selects style 2. Its release is consumed as well, so the output gets no note-off
    // without a note-on.
    EXPECT_TRUE(classic({on(0, 26), off(5, 26)}).empty());
    EXPECT_EQ(p.params.get_int(param::style), 2);
    EXPECT_EQ(p.output_note_counts, counts); // sounding keys keep their voicing
    EXPECT_EQ(p.held_input_keys[26], 0);     // counted in and out
}

TEST_F(ClassicTest, ControllersOtherThanLearnedOnesPassThrough) {
    p.link_midi_cc(21, "strum");
    // Controller 21 is missing from the output because it is learned; its value 127 sets strum to
    // 1000. The others keep their channels: channel 3 gives 0xB2.
    EXPECT_EQ(classic({cc(0, 64, 127), cc(1, 21, 127), cc(2, 123, 0, 3)}),
              (std::vector<Ev>{{0, 0xB0, 64, 127}, {2, 0xB2, 123, 0}}));
    EXPECT_EQ(p.params.get_int(param::strum), 1000);
    EXPECT_EQ(p.learn_mailbox, 123);
}

TEST_F(ClassicTest, BypassPassesEveryNoteUnchangedAndKeyswitchesRest) {
    stream();
    set("bypass", 1);
    p.link_midi_cc(21, "strum");
    // The input without controller 21, the one event that is consumed. Key 26 appears here as an
    // ordinary note, and style stays 0.
    const std::vector<Ev> in_order{on(0, 60),  on(1, 26),  on(2, 84), {3, 0xE0, 0, 64},
                                   off(4, 26), off(5, 60), off(6, 84)};
    EXPECT_EQ(classic({on(0, 60),
                       on(1, 26),
                       on(2, 84),
                       {3, 0xE0, 0, 64},
                       cc(3, 21, 127),
                       off(4, 26),
                       off(5, 60),
                       off(6, 84)}),
              in_order);
    EXPECT_EQ(p.params.get_int(param::style), 0);
    EXPECT_EQ(p.params.get_int(param::strum), 1000); // learned, set and consumed
    EXPECT_TRUE(counts_clear());
    // Notes passed under bypass use the same masks, which must be empty again once the keys are
    // up.
    EXPECT_EQ(p.passthrough_masks[84], 0);
}

TEST_F(ClassicTest, StreamNoteOffsDeferredBehindTheirNoteOnsFollowThem) {
    stream();
    set("style", 6);
    // Two presses and releases of one key inside one block.
    EXPECT_EQ(classic({on(0, 60), off(10, 60), on(20, 60), off(30, 60)}),
              (std::vector<Ev>{
                  {0, ON1, 72, 100}, {10, OFF1, 72, 0}, {20, ON1, 72, 100}, {30, OFF1, 72, 0}}));
    EXPECT_TRUE(counts_clear());
}

TEST_F(ClassicTest, SteadyPlayDoesNotGrowTheOutputOrTheBuffer) {
    stream();
    // Growing would mean allocating memory while audio is processed. Clearing a buffer does not
    // reduce its capacity, so one comparison at the end shows whether any block made it grow.
    const std::size_t room = out.capacity();
    for (int i = 0; i < 50; ++i) {
        classic({on(0, 60), on(1, 64), on(2, 67)});
        classic({off(0, 60), off(1, 64), off(2, 67)});
    }
    set("mode", 0);
    // A window of 1323 samples ends in the third block, so two empty blocks are run to let the
    // chord sound before its keys are released.
    for (int i = 0; i < 50; ++i) {
        classic({on(0, 60), on(1, 64), on(2, 67)});
        classic({});
        classic({});
        classic({off(0, 60), off(1, 64), off(2, 67)});
    }
    EXPECT_EQ(out.capacity(), room);
    EXPECT_EQ(p.note_buffer.capacity(), 32u);
    EXPECT_TRUE(counts_clear());
}

} // namespace
