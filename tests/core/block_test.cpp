// The block driver and the chord path's input routing: kills, the Strum Keys
// switch, keyswitches, the choice of voicing path with its hand-over, and how
// each input event is routed on the chord path.

#include "counting_allocator.h"
#include "processor_fixture.h"

#include <bitset>
#include <gmock/gmock.h>

using namespace fixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The all-notes-off burst: three controllers per channel, then a note-off on
// every channel for each counted pitch.
std::vector<Ev> burst(std::initializer_list<std::uint8_t> counted, std::int32_t offset = 0) {
    std::vector<Ev> events;
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
        const auto status = static_cast<std::uint8_t>(0xB0 + ch);
        events.push_back({offset, status, 64, 0});
        events.push_back({offset, status, 123, 0});
        events.push_back({offset, status, 120, 0});
    }
    for (std::uint8_t pitch : counted)
        for (std::uint8_t ch = 0; ch < 16; ++ch)
            events.push_back({offset, static_cast<std::uint8_t>(0x80 + ch), pitch, 0});
    return events;
}

std::vector<Ev> cat(std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Block = ProcessorTest;

TEST_F(Block, KillBurstOrder) {
    out.clear();
    out.add(MidiMessage(0x90, 1, 1), 0);
    out.add(MidiMessage(0x90, 2, 2), 5);
    p.output_note_counts[64] = 2;
    p.output_note_counts[60] = 1;
    p.held_input_keys[60] = 1;
    p.channels[3].set_held_count(60, 1);
    p.kill_all_notes(out);
    std::vector<Ev> expected = cat(cat({{0, 0x90, 1, 1}}, burst({60, 64})), {{5, 0x90, 2, 2}});
    EXPECT_THAT(events_of(out), ElementsAreArray(expected));
    EXPECT_FALSE(p.any_note_sounding());
    EXPECT_EQ(p.held_input_keys[60], 0);
    EXPECT_EQ(p.channels[3].held_counts[60], 0);
}

TEST_F(Block, PanicBurstsOncePerSwitchOn) {
    block({});
    set("panic", 1);
    EXPECT_THAT(block({}), ElementsAreArray(burst({})));
    EXPECT_THAT(block({}), IsEmpty());
    EXPECT_THAT(block({}), IsEmpty());
    set("panic", 0);
    EXPECT_THAT(block({}), IsEmpty());
    set("panic", 1);
    EXPECT_THAT(block({}), ElementsAreArray(burst({})));
}

TEST_F(Block, TransportStopAndBypassKill) {
    block({});
    struct Step {
        std::uint8_t playing;
        float bypass;
        bool burst;
    };
    // clang-format off
    const Step steps[] = {
        {1, 0, false}, {0, 0, true}, {0, 0, false},  // stop after play
        {1, 0, false}, {2, 0, false}, {0, 0, true},  // "no transport" keeps the playing state
        {2, 1, true}, {2, 1, false}, {2, 0, true},   // bypass on, held, off
    };
    // clang-format on
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        set("bypass", s.bypass);
        EXPECT_EQ(block({}, 512, s.playing).size(), s.burst ? 48u : 0u);
    }
}

TEST_F(Block, StateLoadKillsWhatSoundsOrResetsQuietly) {
    set("mode", 1);
    block({});
    block({on(0, 60)}); // classic path: 72 and its voicing sound
    ASSERT_TRUE(p.any_note_sounding());
    std::vector<std::uint8_t> counted;
    for (std::size_t k = 0; k < 128; ++k)
        if (p.output_note_counts[k] > 0) counted.push_back(static_cast<std::uint8_t>(k));
    ++p.state_load_counter;
    auto events = block({});
    EXPECT_EQ(events.size(), 48u + 16u * counted.size());
    EXPECT_FALSE(p.any_note_sounding());

    p.held_input_keys[5] = 1; // something to forget, nothing sounding
    ++p.state_load_counter;
    EXPECT_THAT(block({}), IsEmpty());
    EXPECT_EQ(p.held_input_keys[5], 0);
    EXPECT_EQ(p.seen_state_load, static_cast<std::int32_t>(p.state_load_counter));
}

TEST_F(Block, StrumKeysSwitchesStyleAndRangeAndRestoresThem) {
    set("style", 3);
    block({});
    set("strumkeys", 1);
    block({});
    EXPECT_EQ(p.params.get_int(param::style), 12);
    EXPECT_EQ(p.params.get_int(param::lownote), 40);
    EXPECT_EQ(p.params.get_int(param::highnote), 83);
    set("strumkeys", 0);
    block({});
    EXPECT_EQ(p.params.get_int(param::style), 3);
    EXPECT_EQ(p.params.get_int(param::lownote), 21);
    EXPECT_EQ(p.params.get_int(param::highnote), 108);
    EXPECT_EQ(p.saved_style, -1);

    // A style chosen while Strum Keys was on is kept; the range comes back.
    set("strumkeys", 1);
    block({});
    set("style", 5);
    set("strumkeys", 0);
    block({});
    EXPECT_EQ(p.params.get_int(param::style), 5);
    EXPECT_EQ(p.params.get_int(param::lownote), 21);
    EXPECT_EQ(p.params.get_int(param::highnote), 108);
}

TEST_F(Block, KeyswitchScanChoosesThePathFromTheLeadingKeyswitches) {
    // ksstart 24 and four slots: keys 24..27.
    struct Case {
        std::int32_t style_25, style_27, style_24;
        bool chord;
    };
    // Note-ons 25, 27, 60, 24: the walk sees 25 and 27 and stops at 60.
    const Case cases[] = {{0, 7, 0, true}, {7, 0, 0, false}, {0, 0, 7, false}};
    // The same whether the keyswitches come in the first block or in one
    // that finds everything else settled.
    for (const bool settled_first : {false, true}) {
        for (const Case& c : cases) {
            p = Processor{};
            p.prepare_to_play(44100.0);
            p.set_keyswitches(std::vector<std::int32_t>{c.style_24, c.style_25, 0, c.style_27}, 4);
            if (settled_first) block({});
            block({on(0, 25), on(1, 27), on(2, 60), on(3, 24)});
            EXPECT_EQ(p.chord_path_active, c.chord) << settled_first;
        }
    }
}

TEST_F(Block, SetKeyswitchesClampsStylesAndCount) {
    p.set_keyswitches(std::vector<std::int32_t>{20, -3}, 0);
    EXPECT_THAT(p.keyswitch_styles, ElementsAre(15, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
    EXPECT_EQ(p.keyswitch_count, 1);
    p.set_keyswitches(std::vector<std::int32_t>(14, 9), 40);
    EXPECT_EQ(p.keyswitch_styles[11], 9);
    EXPECT_EQ(p.keyswitch_count, 12);
}

TEST_F(Block, PathChangeWaitsUntilTheActivePathIsIdle) {
    set("mode", 1);
    set("intrans", 0);
    block({});
    const auto held = block({on(0, 60)});
    ASSERT_FALSE(held.empty());
    set("lock", 1);
    block({});
    EXPECT_FALSE(p.chord_path_active); // the classic path still holds a key
    const auto released = block({off(10, 60)});
    EXPECT_FALSE(p.chord_path_active);
    for (const Ev& e : released)
        EXPECT_EQ(e.status, 0x80);
    block({});
    EXPECT_TRUE(p.chord_path_active);

    // Back again: the chord path keeps its chord until it is let go.
    block({on(0, 60), on(0, 64)});
    set("lock", 0);
    block({});
    EXPECT_TRUE(p.chord_path_active);
    EXPECT_THAT(block({off(3, 60), off(3, 64)}), Not(IsEmpty()));
    EXPECT_TRUE(p.chord_path_active);
    EXPECT_THAT(block({}), IsEmpty());
    EXPECT_FALSE(p.chord_path_active);
}

TEST_F(Block, PassThroughNotesAreHandedOverWithThePath) {
    block({});
    EXPECT_THAT(block({on(4, 84, 90, 2)}), ElementsAre(Ev{4, 0x91, 84, 90})); // classic
    set("lock", 1);
    block({});
    ASSERT_TRUE(p.chord_path_active);
    EXPECT_EQ(p.channels[1].passthrough_counts[84], 1);
    EXPECT_EQ(p.passthrough_masks[84], 0);
    EXPECT_THAT(p.voiced_output_snapshot(), ElementsAre(84u));
    EXPECT_THAT(block({off(2, 84, 0, 2)}), ElementsAre(Ev{2, 0x81, 84, 0}));
    EXPECT_THAT(p.voiced_output_snapshot(), IsEmpty());

    // And back to the classic path, which leaves the output keyboard clear.
    block({on(4, 84, 90, 3)});
    EXPECT_THAT(p.voiced_output_snapshot(), ElementsAre(84u));
    set("lock", 0);
    block({});
    ASSERT_FALSE(p.chord_path_active);
    EXPECT_EQ(p.passthrough_masks[84], 1u << 2);
    EXPECT_THAT(p.voiced_output_snapshot(), IsEmpty());
    EXPECT_THAT(block({off(6, 84, 0, 3)}), ElementsAre(Ev{6, 0x82, 84, 0}));
    EXPECT_EQ(p.passthrough_masks[84], 0);
}

// The chord path's routing, driven directly through its loop.
class Routing : public ProcessorTest {
  protected:
    void SetUp() override {
        ProcessorTest::SetUp();
        set("intrans", 0);
        set("style", 0);
        set("expand", 0);
        set("mode", 1);
        p.chord_path_active = true;
    }
};

TEST_F(Routing, PassSideAndChordKeysWithDefaultSplit) {
    EXPECT_THAT(chord({on(0, 84)}), ElementsAre(Ev{0, 0x90, 84, 100}));
    EXPECT_EQ(p.voiced_output_keys[84], 1);
    EXPECT_THAT(chord({off(1, 84)}), ElementsAre(Ev{1, 0x80, 84, 0}));
    EXPECT_EQ(p.voiced_output_keys[84], 0);
    EXPECT_THAT(chord({on(2, 60)}), ElementsAre(Ev{2, 0x90, 36, 100}));
    EXPECT_EQ(p.channels[0].held_counts[60], 1);
    EXPECT_EQ(p.held_input_keys[60], 1);
}

TEST_F(Routing, PassThroughNoteOnAVoicedPitch) {
    set("insplit", 70);
    set("intrans", 1);
    chord({on(0, 48), on(0, 60)}); // 36 and 72
    ASSERT_THAT(pitches(p.channels[0].voicing), ElementsAre(36, 72));
    EXPECT_THAT(chord({on(3, 72)}), IsEmpty());
    EXPECT_EQ(p.voiced_output_keys[72], 2);
    EXPECT_THAT(chord({off(4, 72)}), IsEmpty());
    EXPECT_EQ(p.voiced_output_keys[72], 1);
}

TEST_F(Routing, SustainAndAllNotesOff) {
    set("lock", 1);
    chord({cc(0, 64, 64, 2), on(0, 60, 100, 2), on(0, 64, 100, 2), on(0, 62)});
    EXPECT_TRUE(p.channels[1].sustain);
    EXPECT_THAT(chord({cc(9, 64, 63, 2)}), ElementsAre(Ev{9, 0xB1, 64, 63}));
    EXPECT_FALSE(p.channels[1].sustain);

    // All Notes Off on channel 2 stops its chord only and is passed on.
    EXPECT_THAT(chord({cc(50, 123, 0, 2)}),
                ElementsAre(Ev{50, 0x81, 36, 0}, Ev{50, 0x81, 64, 0}, Ev{50, 0xB1, 123, 0}));
    EXPECT_EQ(p.held_input_keys[60], 0);
    EXPECT_EQ(p.held_input_keys[64], 0);
    EXPECT_EQ(p.held_input_keys[62], 1);
    EXPECT_EQ(p.channels[1].held_counts[60], 0);
    EXPECT_THAT(pitches(p.channels[0].voicing), ElementsAre(38));
}

TEST_F(Routing, LearnedControllers) {
    p.link_midi_cc(20, "locktop");
    p.link_midi_cc(21, "lockbottom");
    EXPECT_THAT(chord({cc(0, 20, 100)}), IsEmpty());
    EXPECT_EQ(p.params.get_int(param::lock), 1);
    EXPECT_THAT(chord({cc(0, 21, 0)}), IsEmpty());
    EXPECT_EQ(p.params.get_int(param::lock), 1);
    chord({cc(0, 20, 0)});
    EXPECT_EQ(p.params.get_int(param::lock), 0);
    EXPECT_EQ(p.learn_mailbox, 20);

    // A learned bypass stops every note at the controller's own offset.
    p.link_midi_cc(30, "bypass");
    chord({on(0, 60), on(0, 64)});
    EXPECT_THAT(chord({cc(100, 30, 127)}), ElementsAreArray(burst({36, 64}, 100)));
    EXPECT_TRUE(p.was_bypassed);
    // Under bypass the controller is still consumed.
    EXPECT_THAT(chord({cc(7, 30, 127)}), IsEmpty());
    // An unlearned controller passes.
    EXPECT_THAT(chord({cc(8, 7, 90)}), ElementsAre(Ev{8, 0xB0, 7, 90}));
}

TEST_F(Routing, BypassPassesNotesBeforeKeyswitchesAndStrumKeys) {
    set("bypass", 1);
    p.was_bypassed = true;
    set("strumkeys", 1);
    EXPECT_THAT(chord({on(0, 26), on(1, 84), on(2, 60)}),
                ElementsAre(Ev{0, 0x90, 26, 100}, Ev{1, 0x90, 84, 100}, Ev{2, 0x90, 60, 100}));
    EXPECT_EQ(p.params.get_int(param::style), 0);
    EXPECT_THAT(chord({off(0, 26), off(1, 84), off(2, 60)}),
                ElementsAre(Ev{0, 0x80, 26, 0}, Ev{1, 0x80, 84, 0}, Ev{2, 0x80, 60, 0}));
}

TEST_F(Routing, KeyswitchRevoicesTheHeldChord) {
    p.set_keyswitches(std::vector<std::int32_t>{0, 1, 6, 3}, 4);
    chord({on(0, 60), on(0, 64), on(0, 67)}); // 36 64 67
    set("expand", 1);
    chord({}); // 36 48 60 64 67 79
    // Key 26 selects slot 2 (Top Octave Sheen): every press is voiced again.
    const auto events = chord({on(20, 26)});
    EXPECT_EQ(p.params.get_int(param::style), 6);
    EXPECT_THAT(events, Not(Contains(Ev{20, 0x90, 26, 100})));
    EXPECT_THAT(events, Not(IsEmpty()));
    EXPECT_THAT(pitches(p.channels[0].voicing), ElementsAre(60, 64, 67, 79));
    EXPECT_THAT(chord({off(21, 26)}), IsEmpty());
}

TEST_F(Routing, StrumKeysLayoutAndStrikes) {
    // With strumstart 85 (C#) the layout is 84 86 88 89 91 93 95 96.
    struct Case {
        std::uint8_t key;
        std::vector<std::int32_t> struck; // note-offs, then the strum
        std::int32_t first;               // the note that sounds at once
    };
    const std::vector<std::int32_t> all{48, 52, 55, 60, 64, 67};
    const Case cases[] = {{84, all, 67},  {86, all, 48},  {88, {48}, 48}, {89, {52}, 52},
                          {91, {55}, 55}, {93, {60}, 60}, {95, {64}, 64}, {96, {67}, 67}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.key));
        p = Processor{};
        SetUp();
        p.prepare_to_play(48000.0);
        set("strumkeys", 1);
        set("strumstart", 85);
        // Fitted to the guitar: 48 52 55 60 64 67, rolled upwards over 30 ms.
        chord({on(0, 48), on(0, 52), on(0, 55), on(0, 60), on(0, 64), on(0, 67)});
        for (int i = 0; i < 4; ++i)
            chord({});
        ASSERT_THAT(pitches(p.channels[0].voicing), ElementsAreArray(all));
        std::vector<Ev> expected;
        for (std::int32_t pitch : c.struck)
            expected.push_back({10, 0x80, static_cast<std::uint8_t>(pitch), 0});
        expected.push_back({10, 0x90, static_cast<std::uint8_t>(c.first), 70});
        // Short blocks, so that the rest of a strum is still queued.
        EXPECT_THAT(chord({on(10, c.key, 70)}, 100), ElementsAreArray(expected));
        EXPECT_EQ(p.channels[0].strum_count, c.struck.size() - 1);
        // Letting go stops what the key struck and holds it silently.
        auto released = chord({off(11, c.key)}, 100);
        EXPECT_EQ(released.size(), 1u);
        EXPECT_EQ(p.channels[0].silent[static_cast<std::size_t>(c.first)], 1);
    }
    // Keys between the layout's keys pass through as usual.
    EXPECT_THAT(chord({on(0, 85), on(0, 87)}),
                ElementsAre(Ev{0, 0x90, 85, 100}, Ev{0, 0x90, 87, 100}));
}

TEST_F(Routing, StrumKeyWithoutAVoicingDoesNothing) {
    set("strumkeys", 1);
    EXPECT_THAT(chord({on(0, 84), off(5, 84)}), IsEmpty());
    EXPECT_EQ(p.held_input_keys[84], 0);
}

TEST_F(Routing, PressesBeyondTheArrivalRecordsAreSwallowed) {
    set("mode", 0);
    std::vector<Ev> presses(128, on(0, 60));
    EXPECT_THAT(chord(presses), IsEmpty());
    EXPECT_THAT(chord({}), IsEmpty());
    // Due 1323 samples (30 ms) later; every press after the first joins 60.
    EXPECT_THAT(chord({}),
                ElementsAre(Ev{1323 - 1024, 0x90, 36, 100}, Ev{1323 - 1024, 0x90, 60, 100}));
    EXPECT_THAT(chord({on(3, 60)}), IsEmpty());
    EXPECT_EQ(p.channels[0].overflow_counts[60], 1);
    EXPECT_EQ(p.channels[0].render_due, -1);
    EXPECT_THAT(chord({off(4, 60)}), IsEmpty());
    EXPECT_EQ(p.channels[0].overflow_counts[60], 0);
    EXPECT_EQ(p.channels[0].held_counts[60], 128);
}

TEST_F(Block, ChordPathAllocatesNothingWhileProcessing) {
    set("lock", 1);
    set("strum", 40);
    set("strumdir", 3);
    set("style", 7);
    set("mode", 0);
    p.link_midi_cc(20, "locktop");
    // Every kind of traffic: chords on two channels, a pass-through note,
    // sustain, a learned controller, All Notes Off and a keyswitch.
    std::vector<MidiBuffer> inputs;
    for (int i = 0; i < 8; ++i) {
        const auto k = static_cast<std::uint8_t>(48 + i);
        inputs.push_back(
            buffer_of({on(0, k), on(3, k + 4), on(5, k + 7, 90, 2), on(9, 84), cc(20, 64, 127)}));
        inputs.push_back(buffer_of({}));
        inputs.push_back(buffer_of({cc(1, 20, 127), off(100, k), off(101, 84), on(200, 26)}));
        inputs.push_back(buffer_of({cc(0, 64, 0), off(7, k + 4), off(8, k + 7, 0, 2)}));
        inputs.push_back(buffer_of({cc(0, 123, 0)}));
    }
    MidiBuffer output = MidiBuffer::with_capacity(4096);
    for (const MidiBuffer& in : inputs)
        p.process_block_into(in, 256, 1, output); // warm up
    const counting::Counts counts = counting::during([&] {
        for (int round = 0; round < 4; ++round)
            for (const MidiBuffer& in : inputs)
                p.process_block_into(in, 256, round % 2, output);
    });
    EXPECT_EQ(counts.total(), 0u);
    EXPECT_TRUE(p.chord_path_active);
}

// The editor takes the key sets under the engine lock: they fill fixed
// storage and allocate nothing, and hold the same keys as the list forms.
TEST_F(Block, KeySetsFillFixedStorage) {
    set("mode", 1);
    block({on(0, 60), on(1, 64, 100, 2)});
    std::bitset<128> input, voiced, sounding;
    const counting::Counts counts = counting::during([&] {
        input = p.held_input_set();
        voiced = p.voiced_output_set();
        sounding = p.sounding_output_set();
    });
    EXPECT_EQ(counts.total(), 0u);
    const auto keys_of = [](const std::bitset<128>& set) {
        std::vector<std::uint32_t> keys;
        for (std::uint32_t k = 0; k < 128; ++k)
            if (set[k]) keys.push_back(k);
        return keys;
    };
    EXPECT_THAT(keys_of(input), ElementsAre(60u, 64u));
    EXPECT_EQ(keys_of(voiced), p.voiced_output_snapshot());
    EXPECT_EQ(keys_of(sounding), p.active_output_snapshot());
    EXPECT_GT(voiced.count(), 2u);
}

} // namespace
