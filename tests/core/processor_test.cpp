// Processor state: construction, the resets, the sounding test and the key
// snapshots the editor draws.

#include "processor_fixture.h"

using namespace fixture;

namespace {

using StateTest = ProcessorTest;

// Builds a voicing whose voices have equal key and pitch, in the order given. Nothing is sorted or
// bounds-checked, so pass the pitches low to high and no more than the voices array holds.
Voicing voicing_of(std::initializer_list<std::int32_t> pitches) {
    Voicing v;
    for (std::int32_t p : pitches) {
        v.voices[v.count].pitch = p;
        v.voices[v.count].key = p;
        ++v.count;
    }
    return v;
}

TEST(ProcessorNew, StartsSilentWithTheDefaultLayout) {
    const Processor p;
    EXPECT_FALSE(p.any_note_sounding());
    EXPECT_TRUE(p.active_input_snapshot().empty());
    EXPECT_TRUE(p.voiced_output_snapshot().empty());
    EXPECT_TRUE(p.active_output_snapshot().empty());
    EXPECT_EQ(p.learn_mailbox, -1);
    EXPECT_EQ(p.keyswitch_count, 12);
    for (std::int32_t i = 0; i < 12; ++i)
        EXPECT_EQ(p.keyswitch_styles[i], i);
    // The first block treats the state as freshly loaded.
    EXPECT_EQ(p.state_load_counter, 0u);
    EXPECT_EQ(p.seen_state_load, -1);
    EXPECT_EQ(p.sample_rate, 44100.0);
    EXPECT_EQ(p.rng_state, 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(p.params, Params{});
    EXPECT_TRUE(p.midi_links.empty());
    for (const CcLink& link : p.cc_cache)
        EXPECT_FALSE(link.valid);
    for (std::int32_t s : p.classic_slots)
        EXPECT_EQ(s, -1);
    // Output channels count from 1, so 1 and not 0 is the starting value.
    for (std::uint8_t c : p.output_note_channel)
        EXPECT_EQ(c, 1);
    EXPECT_EQ(p.note_buffer.capacity(), 32u);
    EXPECT_GE(p.scratch_events.capacity(), 4096u);

    ASSERT_EQ(p.channels.size(), 16u);
    const VoicingChannel& ch = p.channels[0];
    EXPECT_EQ(ch.key_slots[0], -1);
    EXPECT_EQ(ch.slot_records[15], -1);
    EXPECT_EQ(ch.arrivals[127], (ArrivalRecord{0, -1, 100, -1, false}));
    EXPECT_EQ(ch.render_due, -1);
    EXPECT_EQ(ch.release_due, -1);
    EXPECT_EQ(ch.root_key, -1);
    // As a signed number this is -2^62, far before any real sample time. Subtracting it from a
    // clock below 2^62 still fits in 64 bits, which the lowest 64-bit integer would not allow.
    EXPECT_EQ(static_cast<std::uint64_t>(ch.lock_hold_at), 0xC000000000000000ull);
    EXPECT_TRUE(ch.strum_up_next);
    EXPECT_TRUE(ch.lock_pending);
    EXPECT_FALSE(ch.sustain);
}

TEST_F(StateTest, ActivationDropsThePerformanceAndKeepsTheSettings) {
    set("mode", 1);
    set("style", 3);
    p.link_midi_cc(21, "strum");
    p.keyswitch_styles[0] = 5;
    p.keyswitch_count = 4;
    // Under the default split, 60 is on the voiced side while 84 and 90 are on the pass side, so
    // the activation below has both kinds of classic note to drop. Channel 3's voicing and held
    // count are then planted by hand.
    classic({on(0, 60), on(1, 84), on(2, 90, 100, 3)});
    p.channels[2].voicing = voicing_of({64});
    p.channels[2].set_held_count(52, 1);
    p.learn_mailbox = 7;
    p.state_load_counter = 3;
    p.chord_path_active = true;
    p.output_note_channel[48] = 9;
    // Taken after the setters have run, so the later comparison would catch a return to the
    // defaults.
    const Params params = p.params;

    p.prepare_to_play(48000.0);
    EXPECT_EQ(p.sample_rate, 48000.0);
    EXPECT_EQ(p.sample_clock, 0u);
    EXPECT_FALSE(p.any_note_sounding());
    EXPECT_TRUE(p.active_input_snapshot().empty());
    for (const ClassicKey& k : p.classic_played)
        EXPECT_EQ(k, ClassicKey{});
    for (std::int32_t s : p.classic_slots)
        EXPECT_EQ(s, -1);
    EXPECT_EQ(p.classic_root, -1);
    EXPECT_EQ(p.channels[2].voicing.count, 0u);
    EXPECT_EQ(p.channels[2].held_counts[52], 0);
    // Kept: settings, learn map, layout, mailbox, flags, channel memory.
    EXPECT_EQ(p.params, params);
    EXPECT_EQ(p.midi_links.at(21), "strum");
    EXPECT_EQ(p.keyswitch_styles[0], 5);
    EXPECT_EQ(p.keyswitch_count, 4);
    EXPECT_EQ(p.learn_mailbox, 7);
    EXPECT_EQ(p.state_load_counter, 3u);
    EXPECT_TRUE(p.chord_path_active);
    EXPECT_EQ(p.output_note_channel[48], 9);
}

TEST_F(StateTest, ResetsKeepTheClockExceptOnDeactivation) {
    p.sample_clock = 1000;
    // 488 is 1000 - 512, the start of a 512-frame block that ends at the clock.
    p.block_start = 488;
    p.reset();
    EXPECT_EQ(p.sample_clock, 1000u);
    EXPECT_EQ(p.block_start, 488u);
    // Releasing restarts the clock, unlike reset, so sample times stored before it must not be
    // compared with times taken after it.
    p.release_resources();
    EXPECT_EQ(p.sample_clock, 0u);
}

TEST_F(StateTest, ResetEmptiesTheBufferWindowButKeepsItsRoom) {
    classic({on(0, 60), on(1, 64)});
    // Without an open window the checks after the reset would pass while proving nothing.
    ASSERT_TRUE(p.buffer_open);
    p.reset_matrix_state();
    EXPECT_TRUE(p.note_buffer.empty());
    EXPECT_EQ(p.note_buffer.capacity(), 32u);
    EXPECT_FALSE(p.buffer_open);
    EXPECT_EQ(p.buffer_elapsed, 0);
}

TEST_F(StateTest, HeldInputKeysSaturateBothWays) {
    // Three more presses would wrap a 16-bit count from 65534 round to 1, making a held key look
    // almost free. The count stops at 65535, and releases of a key that is not down stop at 0.
    p.held_input_keys[60] = 65534;
    for (int i = 0; i < 3; ++i)
        p.count_input_key(MidiMessage(0x90, 60, 1));
    EXPECT_EQ(p.held_input_keys[60], 65535);
    for (int i = 0; i < 3; ++i)
        p.count_input_key(MidiMessage(0x80, 61, 0));
    EXPECT_EQ(p.held_input_keys[61], 0);
    p.count_input_key(MidiMessage(0x90, 62, 1));
    // Status 0x93 is channel 4 while the press came on channel 1, so the count is kept per key
    // across all channels.
    p.count_input_key(MidiMessage(0x93, 62, 0)); // velocity 0 is a note-off
    EXPECT_EQ(p.held_input_keys[62], 0);
    p.count_input_key(MidiMessage(0xB0, 63, 1));
    EXPECT_EQ(p.held_input_keys[63], 0);
}

TEST_F(StateTest, SnapshotsListKeysAscending) {
    p.held_input_keys[72] = 1;
    p.held_input_keys[3] = 2;
    p.voiced_output_keys[100] = 1;
    // Only a non-zero count matters: a key appears once, however large its count.
    p.voiced_output_keys[0] = 65535;
    EXPECT_EQ(p.active_input_snapshot(), (std::vector<std::uint32_t>{3, 72}));
    EXPECT_EQ(p.voiced_output_snapshot(), (std::vector<std::uint32_t>{0, 100}));
}

TEST_F(StateTest, SoundingTestFollowsTheChannelsThatHoldThePitch) {
    // 60: waiting in channel 1's strum queue. 62: silent on channel 1 and
    // sounding on channel 2. 64: classic path, in no channel's voicing.
    // 65: silent, but a pass-through note of the key is out. 67: silent only.
    for (std::size_t k : {60, 62, 64, 65, 67})
        p.voiced_output_keys[k] = 1;
    p.channels[0].voicing = voicing_of({60, 62, 65, 67});
    p.channels[0].strum_queue[0] = StrumNote{60, 90, 1000};
    p.channels[0].strum_count = 1;
    p.channels[0].silent[62] = 1;
    p.channels[0].silent[65] = 1;
    p.channels[0].silent[67] = 1;
    p.channels[0].passthrough_counts[65] = 1;
    p.channels[1].voicing = voicing_of({62});
    // A pitch is left out only when channels hold it and none of them sounds it, as with 60 and
    // 67. One sounding channel is enough for 62, and 64 stays because no channel has it to call it
    // silent. The voiced snapshot below ignores all this and lists each counted key.
    EXPECT_EQ(p.active_output_snapshot(), (std::vector<std::uint32_t>{62, 64, 65}));
    EXPECT_EQ(p.voiced_output_snapshot(), (std::vector<std::uint32_t>{60, 62, 64, 65, 67}));
}

TEST_F(StateTest, AnythingOutStillCountsAsSounding) {
    struct Case {
        const char* what;
        void (*make)(Processor&);
    };
    // Each case sets a single field, so any one of them alone must count as sounding. Channel
    // index 15 and mask 0x8000 are the last channel and the top bit of 16, which a scan that stops
    // early would miss.
    const Case cases[] = {
        {"use count", [](Processor& q) { q.output_note_counts[40] = 1; }},
        {"voiced key", [](Processor& q) { q.voiced_output_keys[40] = 1; }},
        {"channel voicing", [](Processor& q) { q.channels[15].voicing = voicing_of({40}); }},
        // A classic pass-through note: a state load must turn it off, not forget it.
        {"pass-through note", [](Processor& q) { q.passthrough_masks[90] = 0x8000; }},
    };
    for (const Case& c : cases) {
        // A fresh processor for each case keeps leftovers of one from hiding a failure in the
        // next. The reset must then clear the same fields that the sounding test reads.
        Processor q;
        c.make(q);
        EXPECT_TRUE(q.any_note_sounding()) << c.what;
        q.reset_matrix_state();
        EXPECT_FALSE(q.any_note_sounding()) << c.what;
    }
}

TEST_F(StateTest, KeyswitchPositionFollowsStartAndCount) {
    set("ksstart", 24);
    p.keyswitch_count = 4;
    EXPECT_EQ(p.keyswitch_position(23), -1);
    EXPECT_EQ(p.keyswitch_position(24), 0);
    EXPECT_EQ(p.keyswitch_position(27), 3);
    EXPECT_EQ(p.keyswitch_position(28), -1);
    p.keyswitch_count = 0;
    EXPECT_EQ(p.keyswitch_position(24), -1);
    // Counts above 12 are treated as 12, so from start 24 the last position is 11 on key 35. A key
    // outside the range gives -1, which must be ruled out before the result is used as an index
    // into keyswitch_styles.
    p.keyswitch_count = 40;
    EXPECT_EQ(p.keyswitch_position(35), 11);
    EXPECT_EQ(p.keyswitch_position(36), -1);
}

TEST_F(StateTest, InputSplitPassesHighKeysUnlessInverted) {
    // The default boundary lies between 78 and 79. Inverting swaps the two sides without moving
    // the boundary, so each of these keys changes sides.
    EXPECT_FALSE(p.on_pass_side(78));
    EXPECT_TRUE(p.on_pass_side(79));
    set("ininvert", 1);
    EXPECT_TRUE(p.on_pass_side(78));
    EXPECT_FALSE(p.on_pass_side(79));
}

} // namespace
