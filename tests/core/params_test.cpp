/*
 * Checks the MIDI message and buffer types and the parameter set that the processor works with.
 * Messages are built from raw bytes or note factories and go into a buffer that sorts them by
 * offset as they are added. On the parameter side, a constant table supplies defaults and ranges,
 * static conversions map between plain and 0 to 1 values, and a Params object stores the current
 * values. Its setters also advance a change count, which readers compare with the last count they
 * saw.
 */
#include "midi.h"
#include "params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

TEST(MidiMessage, BuildsFromBytesAndNotes) {
    // Input beyond three bytes is cut off, and bytes that were not given read as 0, so the data
    // bytes can be read whatever the length.
    const std::uint8_t five[] = {0x90, 60, 100, 7, 8};
    MidiMessage m(five);
    EXPECT_EQ(m.length, 3);
    EXPECT_EQ(m.data().size(), 3u);
    const std::uint8_t one[] = {0xF8};
    MidiMessage c(one);
    EXPECT_EQ(c.length, 1);
    EXPECT_EQ(c.data_bytes[1], 0);
    EXPECT_EQ(c.data_bytes[2], 0);
    EXPECT_EQ(MidiMessage(std::span<const std::uint8_t>{}).length, 0);

    struct Case {
        MidiMessage got;
        std::uint8_t s, d1, d2;
    };
    // Channels clamp to 1 through 16, so 17 gives status 0x9F and -5 gives 0x90. Velocity clamps
    // as well, 200 becoming 127, but a key keeps only its low seven bits: 130 becomes 2.
    const Case cases[] = {
        {MidiMessage::note_on(0, 60, 200), 0x90, 60, 127},
        {MidiMessage::note_on(17, 60, 100), 0x9F, 60, 100},
        {MidiMessage::note_on(-5, 1, 1), 0x90, 1, 1},
        {MidiMessage::note_off(1, 130, 64), 0x80, 2, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.data_bytes[0], c.s);
        EXPECT_EQ(c.got.data_bytes[1], c.d1);
        EXPECT_EQ(c.got.data_bytes[2], c.d2);
        EXPECT_EQ(c.got.length, 3);
    }
}

TEST(MidiBuffer, KeepsOffsetOrderAndOrderOfAdding) {
    MidiBuffer b;
    EXPECT_EQ(b.capacity(), 0u);
    b.add(MidiMessage::note_on(1, 1, 1), 5);
    b.add(MidiMessage::note_on(1, 2, 1), 3);
    b.add(MidiMessage::note_on(1, 3, 1), 5);
    b.add(MidiMessage::note_on(1, 4, 1), 0);
    std::vector<int> notes;
    for (const auto& e : b)
        notes.push_back(e.message.data_bytes[1]);
    // Offsets were 5, 3, 5, 0, so note 4 comes first and then note 2. Notes 1 and 3 share offset 5
    // and keep the order in which they were added.
    EXPECT_EQ(notes, (std::vector<int>{4, 2, 1, 3}));
    EXPECT_GT(b.capacity(), 0u);

    auto cap = b.capacity();
    const auto* storage = b.begin();
    b.clear();
    EXPECT_TRUE(b.empty());
    b.add(MidiMessage::note_off(1, 9, 0), 2);
    EXPECT_EQ(b.capacity(), cap);
    // The same address after clear and add shows that the storage was kept, so a buffer reused
    // from block to block need not allocate again.
    EXPECT_EQ(b.begin(), storage);

    // Growth past the reserved room keeps every event in order.
    MidiBuffer g = MidiBuffer::with_capacity(2);
    // Offsets run down from 100 to 1, so each new event belongs in front of all earlier ones while
    // the buffer outgrows its two reserved places.
    for (int i = 0; i < 100; ++i)
        g.add(MidiMessage::note_on(1, static_cast<std::uint8_t>(i), 1), 100 - i);
    for (std::size_t i = 1; i < g.size(); ++i)
        EXPECT_LE(g[i - 1].offset, g[i].offset);
}

TEST(Params, TableHoldsTheDocumentedRows) {
    EXPECT_EQ(PARAM_SPECS.size(), 26u);
    EXPECT_EQ(PARAM_SPECS[param::intrans].default_value, 1.0f);
    // Twelve keyswitches starting at 116 end on 127, the highest MIDI key.
    EXPECT_EQ(PARAM_SPECS[param::ksstart].kind.int_max, 116);
    EXPECT_EQ(PARAM_SPECS[param::strumstart].kind.int_max, 115);
    EXPECT_EQ(PARAM_SPECS[param::strumhold].id, "strumhold");
    EXPECT_EQ(PARAM_SPECS[param::buffer].name, "Buffer Window (ms)");
    Params p;
    for (std::size_t i = 0; i < PARAM_COUNT; ++i)
        EXPECT_EQ(p.raw(i), PARAM_SPECS[i].default_value);
}

TEST(Params, ConversionsRoundAndSnapAsEachKindRequires) {
    struct Case {
        std::size_t index;
        bool to_0to1;
        float in;
        float out;
    };
    // Expected values follow from the ranges. intrans runs from -3 to 3, so 1 maps to (1 + 3) / 6,
    // and buffer runs from 5 to 100, so 0.5 maps to 5 + 47.5. Whole-number kinds round ties to the
    // even neighbour, and out-of-range input is clamped.
    const Case cases[] = {
        {param::intrans, true, 1.0f, 4.0f / 6.0f},
        {param::intrans, true, 0.5f, 3.0f / 6.0f}, // 0.5 rounds to the even 0
        {param::intrans, true, 1.5f, 5.0f / 6.0f}, // 1.5 rounds to the even 2
        {param::intrans, true, 9.0f, 1.0f},
        {param::style, false, 0.5f, 8.0f}, // 7.5 rounds to 8
        {param::style, false, 0.3f, 4.0f}, // 4.5 rounds to 4
        {param::style, false, -1.0f, 0.0f},
        {param::buffer, false, 0.0f, 5.0f},
        {param::buffer, false, 1.0f, 100.0f},
        {param::buffer, false, 0.5f, 52.5f},
        {param::buffer, true, 30.004f,
         ParamSpec::convert_to_0to1(PARAM_SPECS[param::buffer], 30.0f)},
        {param::expand, true, 0.7f, 0.7f},
        {param::expand, false, 0.7f, 0.7f},
        {param::lock, true, 2.0f, 1.0f},
        {param::strumtilt, false, std::numeric_limits<float>::quiet_NaN(), 0.0f}, // NaN reads as 0
    };
    for (const auto& c : cases) {
        const auto& spec = PARAM_SPECS[c.index];
        float got = c.to_0to1 ? ParamSpec::convert_to_0to1(spec, c.in)
                              : ParamSpec::convert_from_0to1(spec, c.in);
        EXPECT_FLOAT_EQ(got, c.out) << spec.id << " " << c.in;
    }
    // Snapping happens on the way to 0 to 1, so the trip back returns 30.0 and not 30.004.
    // EXPECT_FLOAT_EQ leaves room for the rounding of the two divisions and multiplications.
    EXPECT_FLOAT_EQ(ParamSpec::convert_from_0to1(
                        PARAM_SPECS[param::buffer],
                        ParamSpec::convert_to_0to1(PARAM_SPECS[param::buffer], 30.004f)),
                    30.0f);
}

TEST(Params, SetPlainClampsAndSnaps) {
    Params p;
    p.set_plain(param::lownote, 200.0f);
    EXPECT_EQ(p.raw(param::lownote), 127.0f);
    p.set_plain(param::maxlow, 2.5f);
    EXPECT_EQ(p.raw(param::maxlow), 2.0f);
    p.set_plain(param::style, 99.0f);
    EXPECT_EQ(p.raw(param::style), 15.0f);
    // expand is not rounded to 0 or 1: it stores 0.7 as given and still counts as on.
    p.set_normalized(param::expand, 0.7f);
    EXPECT_EQ(p.raw(param::expand), 0.7f);
    EXPECT_TRUE(p.on(param::expand));
    p.set_plain(param::intrans, -3.0f);
    EXPECT_EQ(p.get_int(param::intrans), -3);
    EXPECT_FLOAT_EQ(p.normalized(param::intrans), 0.0f);
}

// The audio thread skips its per-block comparisons while the change count
// stands still, so every way of storing a value must move it, and taking
// another set must never land on a count a reader of either set remembers.
TEST(Params, EveryStoreMovesTheChangeCount) {
    Params p;
    std::uint64_t seen = p.changes();
    // Each call also remembers the current count, so a check covers only the stores made since the
    // previous check.
    auto moved = [&] {
        const bool m = p.changes() != seen;
        seen = p.changes();
        return m;
    };
    p.set_plain(param::style, p.raw(param::style)); // the same value still counts
    EXPECT_TRUE(moved());
    p.set_normalized(param::expand, 0.5f);
    EXPECT_TRUE(moved());
    p.set_raw(param::lock, 1.0f);
    EXPECT_TRUE(moved());

    Params busier;
    for (int i = 0; i < 10; ++i)
        busier.set_raw(param::strum, static_cast<float>(i));
    const std::uint64_t busier_count = busier.changes();
    // Copying the count along with the values would leave p on a number that a reader of busier
    // may already have seen. The sets compare equal here although their counts differ, so equality
    // covers the values alone.
    p = busier;
    EXPECT_EQ(p, busier);
    EXPECT_GT(p.changes(), seen);
    EXPECT_GT(p.changes(), busier_count);
}

TEST(Params, IntegerReadingsSaturateAndReadNanAsZero) {
    EXPECT_EQ(params::round_to_i32(2.5f), 2);
    EXPECT_EQ(params::round_to_i32(3.5f), 4);
    EXPECT_EQ(params::round_to_i32(-2.5f), -2);
    EXPECT_EQ(params::round_to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(params::round_to_i32(1e20f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(params::round_to_i32(-1e20f), std::numeric_limits<std::int32_t>::min());
    // The conversion answers the lowest integer at both edges of the range.
    EXPECT_EQ(params::round_to_i32(2147483648.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(params::round_to_i32(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
    // This is the largest float below 2^31, where neighbours are 128 apart. It must come through
    // unchanged, which shows that saturation starts no earlier than 2^31.
    EXPECT_EQ(params::round_to_i32(2147483520.0f), 2147483520);
}

TEST(Params, LearnTargets) {
    EXPECT_EQ(params::learn_target("style"), 7);
    // Targets 26 and 27 lie just past the 26 table rows, so a learn target must not be used as an
    // index into PARAM_SPECS without a check.
    EXPECT_EQ(params::learn_target("locktop"), 26);
    EXPECT_EQ(params::learn_target("lockbottom"), 27);
    EXPECT_EQ(params::learn_target("lock"), 22);
    // 0 is a valid target, so callers must test has_value and not the number. Names match with
    // case, and an unknown or empty one gives no value.
    EXPECT_EQ(params::learn_target("bypass"), 0);
    EXPECT_FALSE(params::learn_target("Style").has_value());
    EXPECT_FALSE(params::learn_target("").has_value());
}
