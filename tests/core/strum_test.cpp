// Strumming: a chord's note-ons spread over the strum time in an order and
// with a velocity tilt, queued per channel and sent when they fall due.

#include "processor_fixture.h"

#include <gmock/gmock.h>

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class Strum : public ProcessorTest {
  protected:
    void SetUp() override {
        p.prepare_to_play(48000.0);
        p.block_start = 1000;
    }

    // Strums on channel 1 at `offset` and returns what sounded at once.
    std::vector<Ev> strum(const std::vector<StrumPair>& notes, std::int32_t offset = 5,
                          std::uint8_t direction = 2) {
        out.clear();
        p.strum_notes(0, notes, offset, out, direction);
        return events_of(out);
    }
    std::vector<StrumNote> queue(std::size_t c = 0) {
        const VoicingChannel& ch = p.channels[c];
        return {ch.strum_queue.begin(), ch.strum_queue.begin() + ch.strum_count};
    }
    // The order of one strum: the immediate note, then the queue.
    std::vector<std::int32_t> order_of(const std::vector<StrumPair>& notes,
                                       std::uint8_t direction = 2) {
        p.channels[0].strum_count = 0;
        std::vector<std::int32_t> order;
        for (const Ev& e : strum(notes, 0, direction))
            order.push_back(e.d1);
        for (const StrumNote& n : queue())
            order.push_back(n.pitch);
        return order;
    }
};

const std::vector<StrumPair> CHORD{{67, 100}, {60, 100}, {64, 100}};

struct TimingCase {
    const char* name;
    float strum, shape, tilt;
    bool strum_keys;
    std::vector<StrumPair> notes;
    std::vector<Ev> at_once;
    std::vector<StrumNote> queued;
};

TEST_F(Strum, DelaysAndVelocities) {
    // clang-format off
    const std::vector<TimingCase> cases = {
        {"no strum: all at once, ascending", 0, 0, 0, false, CHORD,
         {{5, 0x90, 60, 100}, {5, 0x90, 64, 100}, {5, 0x90, 67, 100}}, {}},
        {"Strum Keys rolls 30 ms without a strum time", 0, 0, 0, true, CHORD,
         {{5, 0x90, 60, 100}}, {{64, 100, 1005 + 720}, {67, 100, 1005 + 1440}}},
        {"100 ms: 0, 2400, 4800", 100, 0, 0, false, CHORD,
         {{5, 0x90, 60, 100}}, {{64, 100, 1005 + 2400}, {67, 100, 1005 + 4800}}},
        {"shape 100 bunches towards the start: 0, 300, 4800", 100, 100, 0, false, CHORD,
         {{5, 0x90, 60, 100}}, {{64, 100, 1005 + 300}, {67, 100, 1005 + 4800}}},
        {"shape -100 bunches towards the end", 100, -100, 0, false, CHORD,
         {{5, 0x90, 60, 100}}, {{64, 100, 1005 + 4036}, {67, 100, 1005 + 4800}}},
        {"tilt 50: 100, 125, 150 capped at 127", 100, 0, 50, false, CHORD,
         {{5, 0x90, 60, 100}}, {{64, 125, 1005 + 2400}, {67, 127, 1005 + 4800}}},
        {"tilt -50 never reaches velocity 0", 100, 0, -50, false, {{60, 1}, {64, 1}, {67, 1}},
         {{5, 0x90, 60, 1}}, {{64, 1, 1005 + 2400}, {67, 1, 1005 + 4800}}},
        {"equal pitches sort by velocity", 0, 0, 0, false, {{60, 90}, {60, 80}},
         {{5, 0x90, 60, 80}, {5, 0x90, 60, 90}}, {}},
        {"a single note sounds at once, low byte of its velocity", 100, 0, 0, false, {{61, 300}},
         {{5, 0x90, 61, 44}}, {}},
    };
    // clang-format on
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        p.channels[0] = VoicingChannel{};
        set("strum", c.strum);
        set("strumshape", c.shape);
        set("strumtilt", c.tilt);
        set("strumkeys", c.strum_keys ? 1.0f : 0.0f);
        EXPECT_THAT(strum(c.notes, 5, c.strum_keys ? 1 : 2), ElementsAreArray(c.at_once));
        EXPECT_THAT(queue(), ElementsAreArray(c.queued));
    }
}

TEST_F(Strum, Directions) {
    set("strum", 30);
    const std::vector<StrumPair> four{{64, 100}, {72, 100}, {60, 100}, {67, 100}};
    set("strumdir", 0);
    EXPECT_THAT(order_of(four), ElementsAre(60, 64, 67, 72));
    set("strumdir", 1);
    EXPECT_THAT(order_of(four), ElementsAre(72, 67, 64, 60));

    // Alternate: the first strum of a channel runs up, the next down.
    set("strumdir", 2);
    EXPECT_THAT(order_of(four), ElementsAre(60, 64, 67, 72));
    EXPECT_THAT(order_of(four), ElementsAre(72, 67, 64, 60));
    EXPECT_THAT(order_of(four), ElementsAre(60, 64, 67, 72));

    // The strum keys set their own direction whatever strumdir says.
    set("strumdir", 3);
    EXPECT_THAT(order_of(four, 0), ElementsAre(72, 67, 64, 60));
    EXPECT_THAT(order_of(four, 1), ElementsAre(60, 64, 67, 72));
    EXPECT_EQ(p.rng_state, 0x9e3779b97f4a7c15ull);
}

TEST_F(Strum, RandomOrderFollowsTheXorshiftGenerator) {
    set("strum", 30);
    set("strumdir", 3);
    const std::vector<StrumPair> four{{60, 100}, {64, 100}, {67, 100}, {72, 100}};
    EXPECT_THAT(order_of(four), ElementsAre(67, 60, 64, 72));
    EXPECT_THAT(order_of(four), ElementsAre(67, 64, 72, 60));
    EXPECT_EQ(p.rng_state, 0x97101dce4e7bfb79ull);
    // Delays follow the position in the shuffled order.
    EXPECT_EQ(p.channels[0].strum_queue[0].due, 1000 + 480);
    EXPECT_EQ(p.channels[0].strum_queue[2].due, 1000 + 1440);
}

TEST_F(Strum, FullQueueSoundsTheRestAtOnce) {
    set("strum", 100);
    std::vector<StrumPair> low, high;
    for (std::int32_t i = 0; i < 10; ++i) {
        low.push_back({40 + i, 100});
        high.push_back({60 + i, 100});
    }
    EXPECT_THAT(strum(low, 3), ElementsAre(Ev{3, 0x90, 40, 100}));
    // Seven more fit (16 in all); the 17th and later notes sound with the
    // strum, at its own offset.
    EXPECT_THAT(strum(high, 10),
                ElementsAre(Ev{10, 0x90, 60, 100}, Ev{10, 0x90, 68, 100}, Ev{10, 0x90, 69, 100}));
    EXPECT_EQ(p.channels[0].strum_count, 16u);
}

TEST_F(Strum, QueuedNotesAreSentWhenDue) {
    set("strum", 100);
    p.block_start = 0;
    EXPECT_THAT(strum(CHORD, 500), ElementsAre(Ev{500, 0x90, 60, 100})); // due 2900 and 5300
    p.strum_notes(3, CHORD, 500, out, 2); // the same strum on channel 4

    out.clear();
    p.flush_strums(2560, 2560, out);
    EXPECT_THAT(events_of(out), IsEmpty());
    p.flush_strums(2560, 2560 + 511, out);
    EXPECT_THAT(events_of(out), ElementsAre(Ev{340, 0x90, 64, 100}, Ev{340, 0x93, 64, 100}));
    // Already due when its block starts: offset 0.
    out.clear();
    p.flush_strums(5400, 5400, out);
    EXPECT_THAT(events_of(out), ElementsAre(Ev{0, 0x90, 67, 100}, Ev{0, 0x93, 67, 100}));
    EXPECT_THAT(queue(), IsEmpty());
}

TEST_F(Strum, ChordPathStrumCrossesBlocks) {
    // Through the loop: a Buffered chord rendered at 240 rolls over 4800
    // samples; each note comes out in its own block at its own offset.
    set("intrans", 0);
    set("style", 0);
    set("expand", 0);
    set("buffer", 5);
    set("strum", 100);
    set("strumtilt", 20);
    p.chord_path_active = true;
    EXPECT_THAT(chord({on(0, 60, 90), on(0, 64, 90), on(0, 67, 90)}),
                ElementsAre(Ev{240, 0x90, 36, 90}));
    for (int block = 1; block < 5; ++block)
        EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), ElementsAre(Ev{2640 - 2560, 0x90, 64, 99}));
    for (int block = 6; block < 9; ++block)
        EXPECT_THAT(chord({}), IsEmpty());
    EXPECT_THAT(chord({}), ElementsAre(Ev{5040 - 4608, 0x90, 67, 108}));
}

TEST_F(Strum, AChordWaitingForItsWindowSoundsOnceStreamModeComesOn) {
    // The flushes are skipped while nothing deferred falls due; a render
    // waiting for a Buffered window falls due at once in Stream mode, so the
    // switch must not leave it waiting for the window's end.
    set("intrans", 0);
    set("style", 0);
    set("expand", 0);
    set("mode", 0);
    set("buffer", 100); // 4800 samples, beyond the next block
    p.chord_path_active = true;
    EXPECT_THAT(chord({on(0, 60, 90), on(0, 64, 90), on(0, 67, 90)}), IsEmpty());
    set("mode", 1);
    EXPECT_THAT(chord({}), Not(IsEmpty()));
}

} // namespace
