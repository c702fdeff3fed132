// Top and bottom locks: one side of the split is captured from the first
// chord under the lock and stays while the other side follows the keys.

#include "processor_fixture.h"

#include <gmock/gmock.h>

using namespace fixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

Voicing voicing_of(std::initializer_list<std::int32_t> ps) {
    Voicing v;
    for (std::int32_t p : ps)
        v.voices[v.count++] = Voice{{}, p, p, 100};
    return v;
}

// 48 kHz (a 150 ms hold-off of 7200 samples), split 60.
class Lock : public ProcessorTest {
  protected:
    void SetUp() override {
        p.prepare_to_play(48000.0);
        set("regsplit", 60);
        set("lock", 1);
    }
    VoicingChannel& ch(std::size_t i = 0) { return p.channels[i]; }
    void hold(std::initializer_list<std::int32_t> keys) {
        for (std::size_t k = 0; k < 128; ++k)
            ch().set_held_count(k, 0);
        for (std::int32_t k : keys) {
            ch().set_held_count(static_cast<std::size_t>(k), 1);
            ch().key_velocity[static_cast<std::size_t>(k)] = 100;
        }
    }
    Voicing lock(const Voicing& computed, std::int64_t now) {
        return p.apply_lock(0, computed, computed, 60, now);
    }
};

TEST_F(Lock, LockSideSplitsAtTheSplitPoint) {
    const Voicing v = voicing_of({48, 55, 60, 64});
    EXPECT_THAT(pitches(Processor::lock_side(v, 1, 60)), ElementsAre(60, 64));
    // Lock Bottom keeps what lies below; a voice at the split is free.
    EXPECT_THAT(pitches(Processor::lock_side(v, 2, 60)), ElementsAre(48, 55));
    Voicing t = v;
    t.truncated = true;
    EXPECT_TRUE(Processor::lock_side(t, 1, 60).truncated);
}

TEST_F(Lock, TopCapturesTheFirstChordAndKeepsItAfterTheHoldOff) {
    hold({36, 43, 52}); // with the default transposition: 48 55 64
    const Voicing first = voicing_of({48, 55, 64, 67, 72});
    EXPECT_EQ(lock(first, 1000), first);
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(64, 67, 72));
    EXPECT_EQ(ch().lock_in_force, 1);
    EXPECT_EQ(ch().lock_captured_at, 1000);

    // 200 ms later, D F A (50 53 57): the captured top stays, the fresh
    // voices below the split join it, and F, lost with the top, is kept
    // below the split.
    hold({38, 41, 45});
    EXPECT_THAT(pitches(lock(voicing_of({50, 57, 65, 69}), 1000 + 9600)),
                ElementsAre(50, 53, 57, 64, 67, 72));
    EXPECT_FALSE(ch().lock_pending);
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(64, 67, 72));
}

TEST_F(Lock, ChordWithinTheHoldOffReplacesTheCapture) {
    hold({36, 43});
    lock(voicing_of({48, 55, 64, 67, 72}), 0);
    const Voicing second = voicing_of({50, 57, 65, 69});
    EXPECT_EQ(lock(second, 7200), second); // exactly 150 ms still joins
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(65, 69));
    EXPECT_EQ(ch().lock_captured_at, 0);
    EXPECT_TRUE(ch().lock_pending);
}

TEST_F(Lock, ReleaseWithoutPedalOrStrumKeysDropsTheCapture) {
    hold({36});
    const Voicing first = voicing_of({48, 64, 72});
    lock(first, 0);
    // No key held but the pedal down: the lock stays.
    hold({});
    ch().sustain = true;
    lock(Voicing{}, 100);
    EXPECT_EQ(ch().lock_in_force, 1);
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(64, 72));
    // Pedal up too: dropped.
    ch().sustain = false;
    lock(Voicing{}, 200);
    EXPECT_EQ(ch().lock_in_force, 0);
    EXPECT_THAT(pitches(ch().locked_voicing), IsEmpty());

    // Strum Keys ignores the lock and drops any capture.
    hold({36});
    lock(first, 300);
    set("strumkeys", 1);
    EXPECT_EQ(lock(voicing_of({50, 70}), 400), voicing_of({50, 70}));
    EXPECT_EQ(ch().lock_in_force, 0);
    EXPECT_TRUE(ch().lock_pending);
}

TEST_F(Lock, SwitchingTopToBottomCapturesAgain) {
    hold({36, 43});
    lock(voicing_of({48, 55, 64, 67}), 0);
    set("lock", 2);
    const Voicing next = voicing_of({48, 55, 64});
    EXPECT_EQ(lock(next, 20000), next);
    EXPECT_EQ(ch().lock_in_force, 2);
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(48, 55));
    EXPECT_EQ(ch().lock_captured_at, 20000);
}

// Through the event loop: Spread with Expand off and no transposition, so the
// first key of a chord sounds two octaves down and the others as played.
class LockLoop : public Lock {
  protected:
    void SetUp() override {
        Lock::SetUp();
        set("intrans", 0);
        set("style", 0);
        set("expand", 0);
        p.chord_path_active = true;
    }
    void idle(int blocks) {
        for (int i = 0; i < blocks; ++i)
            chord({});
    }
};

TEST_F(LockLoop, TurningTheLockOffForgetsTheCapture) {
    set("mode", 1);
    chord({on(0, 72), on(0, 76), on(0, 79)}); // 48 76 79, top 76 79 captured
    idle(20);
    chord({on(0, 74)}); // after the hold-off: the capture is kept from now on
    EXPECT_FALSE(ch().lock_pending);

    set("lock", 0);
    idle(1);
    EXPECT_EQ(ch().lock_in_force, 0);
    EXPECT_THAT(pitches(ch().locked_voicing), IsEmpty());
    chord({off(0, 72), off(0, 74), off(0, 76), off(0, 79)});
    EXPECT_EQ(ch().voicing.count, 0u);

    // A new chord under the lock is captured afresh and waits for its
    // Buffered window like any first chord; nothing of the old one returns.
    set("mode", 0);
    set("lock", 1);
    idle(1);
    EXPECT_THAT(chord({on(0, 60), on(0, 64)}), IsEmpty());
    EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}),
                ElementsAre(Ev{1440 - 1024, 0x90, 36, 100}, Ev{1440 - 1024, 0x90, 64, 100}));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(36, 64));
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(64));
}

// Captures are dropped only by the refresh that sees the lock leave
// effect; later blocks do not look again. So a lock turned off by a learned
// controller in the middle of a block must leave nothing captured, even for
// the keys the pedal holds and the releases after it in that block.
TEST_F(LockLoop, ALockTurnedOffMidBlockLeavesNothingCaptured) {
    set("mode", 1);
    p.link_midi_cc(20, "locktop");
    chord({cc(0, 64, 127), on(0, 72), on(0, 76)}); // 48 76; the top 76 is captured
    ASSERT_EQ(ch().lock_in_force, 1);
    ASSERT_THAT(pitches(ch().locked_voicing), ElementsAre(76));

    chord({cc(5, 20, 0), off(10, 72), off(10, 76), on(20, 60), off(30, 60)});
    EXPECT_EQ(p.lock_in_effect(), 0);
    for (int block = 0; block < 3; ++block) {
        EXPECT_EQ(ch().lock_in_force, 0);
        EXPECT_TRUE(ch().lock_pending);
        EXPECT_THAT(pitches(ch().locked_voicing), IsEmpty());
        chord({});
    }

    // Back on, a chord is captured afresh: nothing of the old one returns.
    chord({cc(0, 64, 0), cc(1, 20, 127), on(2, 67), on(2, 74)});
    EXPECT_EQ(ch().lock_in_force, 1);
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(43, 74));
    EXPECT_THAT(pitches(ch().locked_voicing), ElementsAre(74));
}

TEST_F(LockLoop, PedalWithTheLockOffDoesNotHoldTheChord) {
    set("lock", 0);
    set("mode", 1);
    chord({on(0, 60), on(0, 64), on(0, 67), cc(1, 64, 127)});
    // The key released last leaves 36 below the split: it stops all the same.
    EXPECT_THAT(chord({off(10, 64), off(10, 67), off(10, 60)}),
                ElementsAre(Ev{10, 0x80, 64, 0}, Ev{10, 0x80, 67, 0}, Ev{10, 0x80, 36, 0}));
    EXPECT_EQ(ch().voicing.count, 0u);
}

TEST_F(LockLoop, PedalHoldsTheLockedSideUntilReleased) {
    set("mode", 1);
    chord({cc(0, 64, 64), on(0, 60), on(0, 64), on(0, 67)}); // 36 64 67, top 64 67
    EXPECT_TRUE(ch().sustain);
    // All keys up with the pedal down: the lock stays, the free side goes.
    EXPECT_THAT(chord({off(5, 60), off(5, 64), off(5, 67)}), ElementsAre(Ev{5, 0x80, 36, 0}));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(64, 67));
    EXPECT_EQ(ch().lock_in_force, 1);
    // Pedal up (63 counts as up): the locked side stops and the lock is dropped.
    EXPECT_THAT(chord({cc(7, 64, 63)}),
                ElementsAre(Ev{7, 0x80, 64, 0}, Ev{7, 0x80, 67, 0}, Ev{7, 0xB0, 64, 63}));
    EXPECT_EQ(ch().lock_in_force, 0);
    EXPECT_EQ(ch().voicing.count, 0u);
}

TEST_F(LockLoop, ReleaseReevaluationComesOutWhenItFellDue) {
    set("mode", 1);
    chord({on(0, 72), on(0, 76)}); // 48 76; the top 76 is captured
    idle(19);
    // 200 ms on, C3 and D3 join below the split as a fresh voicing: 24 50.
    EXPECT_THAT(chord({on(0, 48), on(0, 50)}), Contains(Ev{0, 0x90, 50, 100}));
    idle(29);
    // Releasing C3 keeps D3's 50 for now and looks again 80 ms (3840
    // samples) later, when D3 alone is voiced as 26: 50 stops then.
    const std::int64_t release = static_cast<std::int64_t>(p.block_start) + 512 + 100;
    chord({off(100, 48)});
    EXPECT_EQ(ch().release_due, release + 3840);
    std::vector<Ev> seen;
    std::uint64_t block = 0;
    while (ch().release_due >= 0 && block++ < 20) {
        seen = chord({});
        if (ch().release_due < 0) break;
    }
    const auto due_offset =
        static_cast<std::int32_t>(release + 3840 - static_cast<std::int64_t>(p.block_start));
    EXPECT_THAT(seen, Contains(Ev{due_offset, 0x80, 50, 0}));
    EXPECT_THAT(seen, Not(Contains(Ev{0, 0x80, 50, 0})));
}

TEST_F(LockLoop, LettingGoOfAnEarlierKeyRightAfterAChordVoicesItAgain) {
    set("mode", 1);
    chord({on(0, 72), on(0, 76)});
    idle(19);
    chord({on(0, 48), on(10, 50)});
    EXPECT_EQ(ch().lock_hold_at, static_cast<std::int64_t>(p.block_start) + 10);
    // Within 300 ms of the last press, releasing the earlier one renders the
    // chord afresh instead of only thinning it, and forgets the hold time.
    chord({off(0, 48)});
    EXPECT_EQ(ch().lock_hold_at, VoicingChannel::LONG_AGO);
    EXPECT_EQ(ch().release_due, -1);
    // D3 alone is voiced as 26, and C (held up top by 72) returns below the split.
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(26, 48, 76));
}

// A shape played again under a settled lock sounds as it would made anew:
// at the velocity its keys are played with now, and with the side captured
// now, not as it sounded the last time.
TEST_F(LockLoop, AShapePlayedAgainFollowsItsVelocitiesAndTheCaptureOfNow) {
    set("mode", 1);
    chord({on(0, 72), on(0, 76)}); // 48 76; the top 76 is captured
    idle(20);
    chord({on(0, 50, 100)}); // 26 below the split
    idle(20);
    chord({off(0, 50)});
    idle(20);
    ASSERT_THAT(pitches(ch().voicing), ElementsAre(48, 76));
    const std::vector<Ev> again = chord({on(0, 50, 40)});
    ASSERT_THAT(again, Contains(Ev{0, 0x90, 26, 40}));
    EXPECT_THAT(again, Not(Contains(Ev{0, 0x90, 26, 100})));
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(26, 48, 76));

    // All keys up drop the capture; 72 77 capture 77 instead. With 76 and
    // 50 held again the keys are those of the shape above, and the captured
    // 77 sounds where 76 did (its E, lost with the top, kept below).
    chord({off(0, 50), off(0, 72), off(0, 76)});
    idle(20);
    chord({on(0, 72), on(0, 77)});
    idle(20);
    ASSERT_THAT(pitches(ch().locked_voicing), ElementsAre(77));
    chord({on(0, 76)});
    idle(20);
    chord({off(0, 77)});
    idle(20);
    chord({on(0, 50, 40)});
    EXPECT_THAT(pitches(ch().voicing), ElementsAre(26, 48, 52, 77));

    // And under the settings of now: with the range from 30, no 26.
    chord({off(0, 50)});
    idle(20);
    set("lownote", 30);
    idle(1);
    chord({on(0, 50, 40)});
    EXPECT_THAT(pitches(ch().voicing), Not(Contains(26)));
}

} // namespace
