// MIDI learn: the link map, its resolved cache and how a linked controller
// moves its target.

#include "processor_fixture.h"

using namespace fixture;

namespace {

using LearnTest = ProcessorTest;

// Links controller numbers to parameter ids and checks what incoming controllers then do to the
// parameters, the mailbox and the event stream. The map keeps the ids as given, and a cache beside
// it holds the resolved targets; linking and unlinking update both, but a map assigned directly
// needs a rebuild. Most tests call apply_learned_controller themselves and read its result, true
// for a linked controller; the others run whole blocks, where a linked controller is taken out of
// the output.
struct LearnedValue {
    const char* id;
    std::uint8_t value;
    // In the parameter's own units: 0 gives the low end (5 for buffer), 127 the high end (1000 for
    // strum).
    float plain;
};

TEST_F(LearnTest, LinkedControllerSetsItsParameterThroughTheParameterScale) {
    const LearnedValue cases[] = {
        {"strum", 127, 1000.0f},
        {"strum", 64, 504.0f}, // 503.94 rounds half to even
        {"strum", 0, 0.0f},
        {"expand", 63, 63.0f / 127.0f}, // off
        {"expand", 64, 64.0f / 127.0f}, // on
        {"style", 127, 15.0f},
        {"buffer", 0, 5.0f},
    };
    for (const LearnedValue& c : cases) {
        p.link_midi_cc(21, c.id);
        // The links ignore the MIDI channel: the low nibble 3 here works like the 0 used below.
        EXPECT_TRUE(p.apply_learned_controller(MidiMessage(0xB3, 21, c.value))) << c.id;
        EXPECT_FLOAT_EQ(p.params.raw(param_index(c.id)), c.plain) << c.id << " " << int(c.value);
        EXPECT_EQ(p.learn_mailbox, 21);
    }
    p.link_midi_cc(22, "expand");
    p.apply_learned_controller(MidiMessage(0xB0, 22, 63));
    // The raw value stays a fraction, 63/127 or about 0.496; reading it as a switch flips between
    // 63 and 64.
    EXPECT_FALSE(p.params.on(param::expand));
    p.apply_learned_controller(MidiMessage(0xB0, 22, 64));
    EXPECT_TRUE(p.params.on(param::expand));
}

TEST_F(LearnTest, LockSwitchesOnlyReleaseTheirOwnLock) {
    p.link_midi_cc(20, "locktop");
    p.link_midi_cc(21, "lockbottom");
    p.apply_learned_controller(MidiMessage(0xB0, 20, 127));
    EXPECT_EQ(p.params.get_int(param::lock), 1);
    // Both switches write the one lock parameter, so a low value from the bottom switch must leave
    // a top lock (1) alone.
    p.apply_learned_controller(MidiMessage(0xB0, 21, 0));
    EXPECT_EQ(p.params.get_int(param::lock), 1);
    p.apply_learned_controller(MidiMessage(0xB0, 21, 64));
    EXPECT_EQ(p.params.get_int(param::lock), 2);
    p.apply_learned_controller(MidiMessage(0xB0, 20, 63));
    EXPECT_EQ(p.params.get_int(param::lock), 2);
    p.apply_learned_controller(MidiMessage(0xB0, 21, 0));
    EXPECT_EQ(p.params.get_int(param::lock), 0);
}

TEST_F(LearnTest, EveryControllerReachesTheMailboxLinkedOrNot) {
    EXPECT_FALSE(p.apply_learned_controller(MidiMessage(0xBF, 74, 10)));
    EXPECT_EQ(p.learn_mailbox, 74);
    // A note-on is no controller, so its key number 60 must not replace 74.
    EXPECT_FALSE(p.apply_learned_controller(MidiMessage(0x90, 60, 10)));
    EXPECT_EQ(p.learn_mailbox, 74);
}

TEST_F(LearnTest, OneIdPerControllerAndTheLowestControllerAnswers) {
    p.link_midi_cc(7, "qscale");
    p.link_midi_cc(7, "style");
    EXPECT_EQ(p.midi_links.size(), 1u);
    EXPECT_EQ(p.midi_links.at(7), "style");
    EXPECT_TRUE(p.cc_cache[7].valid);
    EXPECT_EQ(p.cc_cache[7].target, param::style);
    EXPECT_EQ(p.cc_for_param("qscale"), -1);

    p.link_midi_cc(9, "lock");
    // Linked after 9, so the answer 5 below comes from the lower number; several controllers may
    // share one id.
    p.link_midi_cc(5, "lock");
    EXPECT_EQ(p.cc_for_param("lock"), 5);
    EXPECT_EQ(p.cc_for_param("Lock"), -1); // ids are case-sensitive
}

TEST_F(LearnTest, OutOfRangeNumbersChangeNothing) {
    p.link_midi_cc(3, "style");
    const auto links = p.midi_links;
    p.link_midi_cc(128, "style");
    p.unlink_midi_cc(200);
    p.unlink_midi_cc(-1);
    EXPECT_EQ(p.midi_links, links);
    p.unlink_midi_cc(3);
    EXPECT_TRUE(p.midi_links.empty());
    EXPECT_FALSE(p.cc_cache[3].valid);
}

TEST_F(LearnTest, UnknownIdIsKeptButTheControllerPassesThrough) {
    p.link_midi_cc(40, "nosuchparam");
    EXPECT_EQ(p.midi_links.at(40), "nosuchparam");
    EXPECT_FALSE(p.cc_cache[40].valid);
    EXPECT_EQ(classic({cc(0, 40, 99)}), (std::vector<Ev>{cc(0, 40, 99)}));
}

TEST_F(LearnTest, RebuildResolvesOnlyControllerNumbersInRange) {
    p.midi_links = {{3, "locktop"}, {300, "style"}, {-4, "style"}, {9, "unknown"}};
    // A stale entry with no link in the map, which the rebuild has to clear.
    p.cc_cache[50] = CcLink{true, 1};
    p.rebuild_midi_cc_param_cache();
    for (std::size_t n = 0; n < 128; ++n)
        EXPECT_EQ(p.cc_cache[n].valid, n == 3) << n;
    EXPECT_EQ(p.cc_cache[3].target, static_cast<std::uint32_t>(LEARN_LOCKTOP));
}

TEST_F(LearnTest, LinksSurviveResetsAndActivation) {
    p.link_midi_cc(12, "strum");
    p.reset();
    p.release_resources();
    p.prepare_to_play(48000.0);
    EXPECT_EQ(p.midi_links.at(12), "strum");
    EXPECT_TRUE(p.cc_cache[12].valid);
}

TEST_F(LearnTest, ClassicPathConsumesALearnedControllerAlsoUnderBypass) {
    p.link_midi_cc(21, "strum");
    EXPECT_TRUE(classic({cc(0, 21, 127), cc(1, 64, 127)}) == (std::vector<Ev>{cc(1, 64, 127)}));
    set("bypass", 1);
    EXPECT_EQ(classic({cc(0, 21, 0), cc(1, 64, 0)}), (std::vector<Ev>{cc(1, 64, 0)}));
    // The first block left strum at 1000, so 0 shows that the controller still acts under bypass
    // and is not merely swallowed.
    EXPECT_EQ(p.params.get_int(param::strum), 0);
}

TEST_F(LearnTest, LearnedBypassOnTheClassicPathSendsNoKillInsideTheBlock) {
    p.link_midi_cc(30, "bypass");
    set("mode", 1);
    // Leaves a key held, so the empty output below also means no note-off.
    classic({on(0, 60)});
    EXPECT_TRUE(classic({cc(5, 30, 127)}).empty());
    EXPECT_TRUE(p.params.on(param::bypass));
}

} // namespace
