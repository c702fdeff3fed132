#include "counting_allocator.h"
#include "keyboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using keyboard::KeyboardState;

namespace {

std::vector<MidiEvent> events(const MidiBuffer& b) {
    return {b.begin(), b.end()};
}

MidiEvent ev(std::int32_t offset, MidiMessage m) {
    return MidiEvent{offset, m};
}

} // namespace

TEST(KeyboardNoteOn, VelocityAndValidity) {
    struct Case {
        std::int32_t channel, key;
        float velocity;
        bool queued;
        std::uint8_t expected_velocity;
    };
    const Case cases[] = {
        {1, 60, 0.5f, true, 64}, // 63.5 rounds to the even 64
        {1, 60, 0.0f, true, 0},    {1, 60, 1.0f, true, 127},
        {1, 60, 0.004f, true, 1},  {1, 60, -1.0f, true, 0},
        {1, 60, 2.0f, true, 127},  {1, 60, std::numeric_limits<float>::quiet_NaN(), true, 0},
        {16, 127, 0.5f, true, 64}, {0, 60, 0.5f, false, 0},
        {17, 60, 0.5f, false, 0},  {1, 128, 0.5f, false, 0},
        {1, -1, 0.5f, false, 0},   {1, -200, 0.5f, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " " << c.key << " " << c.velocity);
        KeyboardState kb;
        kb.note_on_at(0, c.channel, c.key, c.velocity);
        if (!c.queued) {
            EXPECT_TRUE(kb.pending().empty());
            for (int k = 0; k < 128; ++k) {
                EXPECT_EQ(kb.held(k), 0);
                EXPECT_FALSE(kb.clicked(k));
            }
            continue;
        }
        ASSERT_EQ(kb.pending().size(), 1u);
        EXPECT_EQ(
            kb.pending()[0].message,
            MidiMessage::note_on(c.channel, static_cast<std::uint8_t>(c.key), c.expected_velocity));
        EXPECT_EQ(kb.held(c.key), 1u << (c.channel - 1));
        EXPECT_TRUE(kb.clicked(c.key));
    }
}

TEST(KeyboardNoteOff, QueuedOnlyWhileTheNoteSounds) {
    KeyboardState kb;
    // Never sounding: nothing queued, but the mouse let go of the key.
    kb.note_on_at(0, 2, 60, 1.0f);
    kb.note_off_at(1, 1, 60);
    ASSERT_EQ(kb.pending().size(), 1u);
    EXPECT_FALSE(kb.clicked(60));
    EXPECT_EQ(kb.held(60), 0b10);

    kb.note_on_at(2, 2, 61, 1.0f);
    kb.note_off_at(3, 0, 61); // invalid channel: only the click is released
    EXPECT_FALSE(kb.clicked(61));
    EXPECT_EQ(kb.pending().size(), 2u);

    kb.note_off_at(4, 2, 60);
    ASSERT_EQ(kb.pending().size(), 3u);
    EXPECT_EQ(kb.pending()[2], (keyboard::PendingEvent{4, MidiMessage::note_off(2, 60, 0)}));
    EXPECT_EQ(kb.held(60), 0);
    // A second release of the same note sends nothing.
    kb.note_off_at(5, 2, 60);
    EXPECT_EQ(kb.pending().size(), 3u);
    // Keys outside 0..127 are ignored, never written outside the masks.
    kb.note_off_at(6, 1, 128);
    kb.note_off_at(6, 1, -1);
    EXPECT_EQ(kb.pending().size(), 3u);
}

TEST(KeyboardProcess, SpreadsQueuedEventsOverTheBlockByTime) {
    struct Case {
        std::vector<std::int64_t> times;
        std::uint32_t frames;
        std::vector<std::int32_t> offsets;
    };
    const Case cases[] = {
        {{100, 110}, 512, {0, 465}}, // 512 / 11 * 10 = 465.45
        {{100}, 512, {0}},
        {{100, 100, 101}, 512, {0, 0, 256}},
        {{0, 10}, 2, {0, 1}},               // 1.82 rounds to 2, limited to the last frame
        {{0, 400}, 1, {0, 0}},              // a one-frame block takes everything at 0
        {{100, 105, 103}, 64, {0, 53, 32}}, // queue order, not time order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        KeyboardState kb;
        for (std::size_t i = 0; i < c.times.size(); ++i)
            kb.note_on_at(c.times[i], 1, static_cast<std::int32_t>(40 + i), 1.0f);
        MidiBuffer buffer = MidiBuffer::with_capacity(16);
        kb.process_at(c.times.back(), buffer, c.frames);
        ASSERT_EQ(buffer.size(), c.times.size());
        std::vector<std::int32_t> got;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            // Find each queued note by its key; the buffer is sorted by offset.
            for (const MidiEvent& e : buffer)
                if (e.message.data_bytes[1] == 40 + i) got.push_back(e.offset);
        }
        EXPECT_EQ(got, c.offsets);
        EXPECT_TRUE(kb.pending().empty());
    }
}

TEST(KeyboardProcess, PageEventsFollowStreamEventsAtTheSameOffset) {
    KeyboardState kb;
    kb.note_on_at(0, 1, 64, 1.0f);
    MidiBuffer buffer = MidiBuffer::with_capacity(16);
    buffer.add(MidiMessage::note_on(1, 60, 100), 0);
    buffer.add(MidiMessage::note_on(1, 62, 100), 10);
    kb.process_at(0, buffer, 128);
    EXPECT_EQ(events(buffer), (std::vector<MidiEvent>{ev(0, MidiMessage::note_on(1, 60, 100)),
                                                      ev(0, MidiMessage::note_on(1, 64, 127)),
                                                      ev(10, MidiMessage::note_on(1, 62, 100))}));
}

TEST(KeyboardProcess, StaleNoteOnsAreDroppedReleasesNever) {
    KeyboardState kb;
    kb.note_on_at(0, 1, 60, 1.0f);   // a click
    kb.note_off_at(0, 1, 60);        // and its release, 600 ms before the block
    kb.note_on_at(0, 1, 62, 0.0f);   // velocity 0 counts as a release too
    kb.note_on_at(100, 1, 64, 1.0f); // exactly 500 ms old: kept
    MidiBuffer buffer = MidiBuffer::with_capacity(16);
    kb.process_at(600, buffer, 512);
    std::vector<MidiMessage> got;
    for (const MidiEvent& e : buffer)
        got.push_back(e.message);
    EXPECT_EQ(got, (std::vector<MidiMessage>{MidiMessage::note_off(1, 60, 0),
                                             MidiMessage::note_on(1, 62, 0),
                                             MidiMessage::note_on(1, 64, 127)}));

    // Queueing prunes too: the first click is gone once a later one arrives.
    KeyboardState later;
    later.note_on_at(0, 1, 60, 1.0f);
    later.note_on_at(501, 1, 61, 1.0f);
    ASSERT_EQ(later.pending().size(), 1u);
    EXPECT_EQ(later.pending()[0].message.data_bytes[1], 61);
}

TEST(KeyboardProcess, MasksFollowTheStreamBeforePageEvents) {
    KeyboardState kb;
    kb.note_on_at(0, 1, 60, 1.0f);
    kb.note_on_at(0, 1, 61, 1.0f);
    kb.note_on_at(0, 2, 60, 1.0f);
    kb.note_on_at(0, 3, 62, 1.0f);
    MidiBuffer buffer = MidiBuffer::with_capacity(64);
    kb.process_at(0, buffer, 64);
    EXPECT_EQ(kb.held(60), 0b11);

    // The host ends every note of channel 1, releases key 62 on channel 3 and
    // starts key 70 on channel 5.
    buffer.clear();
    buffer.add(MidiMessage(0xB0, 123, 0), 0);
    buffer.add(MidiMessage::note_off(3, 62, 0), 1);
    buffer.add(MidiMessage::note_on(5, 70, 90), 2);
    buffer.add(MidiMessage(0xF8, 60, 0), 3); // system messages change nothing
    kb.process_at(1, buffer, 64);
    EXPECT_EQ(kb.held(60), 0b10);
    EXPECT_EQ(kb.held(61), 0);
    EXPECT_EQ(kb.held(62), 0);
    EXPECT_EQ(kb.held(70), 0b10000);

    // A page release on channel 1 now sends nothing; on channel 2 it does.
    kb.note_off_at(2, 1, 60);
    kb.note_off_at(2, 1, 61);
    kb.note_off_at(2, 3, 62);
    EXPECT_TRUE(kb.pending().empty());
    kb.note_off_at(2, 2, 60);
    kb.note_off_at(2, 5, 70);
    EXPECT_EQ(kb.pending().size(), 2u);

    // Control change 120 and a velocity-0 note-on clear as well.
    KeyboardState other;
    buffer.clear();
    buffer.add(MidiMessage::note_on(4, 10, 1), 0);
    buffer.add(MidiMessage::note_on(4, 11, 1), 0);
    buffer.add(MidiMessage::note_on(4, 12, 1), 0);
    buffer.add(MidiMessage::note_on(4, 11, 0), 1);
    buffer.add(MidiMessage(0xB3, 121, 0), 1); // other controllers change nothing
    other.process_at(0, buffer, 64);
    EXPECT_EQ(other.held(10), 0b1000);
    EXPECT_EQ(other.held(11), 0);
    buffer.clear();
    buffer.add(MidiMessage(0xB3, 120, 0), 0);
    other.process_at(0, buffer, 64);
    EXPECT_EQ(other.held(10), 0);
    EXPECT_EQ(other.held(12), 0);
}

TEST(KeyboardProcess, ZeroFramesDiscardsTheQueueButFollowsTheStream) {
    KeyboardState kb;
    kb.note_on_at(0, 1, 60, 1.0f);
    MidiBuffer buffer = MidiBuffer::with_capacity(8);
    buffer.add(MidiMessage::note_on(2, 50, 100), 0);
    kb.process_at(0, buffer, 0);
    EXPECT_TRUE(kb.pending().empty());
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(kb.held(50), 0b10);
    // The lost click still counts as sounding, so its release is queued.
    kb.note_off_at(1, 1, 60);
    EXPECT_EQ(kb.pending().size(), 1u);
}

TEST(KeyboardReleaseClicked, ReleasesEveryClickedKeyOnChannelOne) {
    KeyboardState kb;
    kb.note_on_at(0, 3, 72, 1.0f);
    kb.note_on_at(0, 1, 12, 1.0f);
    kb.note_on_at(0, 1, 40, 1.0f);
    kb.note_off_at(0, 1, 40); // no longer clicked
    MidiBuffer buffer = MidiBuffer::with_capacity(8);
    kb.process_at(0, buffer, 8);

    kb.release_clicked_at(10);
    std::vector<MidiMessage> got;
    for (const auto& p : kb.pending())
        got.push_back(p.message);
    // Channel 1 even for the key played on channel 3, in key order.
    EXPECT_EQ(got, (std::vector<MidiMessage>{MidiMessage::note_off(1, 12, 0),
                                             MidiMessage::note_off(1, 72, 0)}));
    EXPECT_FALSE(kb.clicked(12));
    EXPECT_FALSE(kb.clicked(72));
    EXPECT_EQ(kb.held(12), 0);
    EXPECT_EQ(kb.held(72), 0b100);
    kb.release_clicked_at(11);
    EXPECT_EQ(kb.pending().size(), 2u);
}

TEST(KeyboardState, ClearForgetsEverythingAndKeepsTheRoom) {
    KeyboardState kb;
    for (int k = 0; k < 40; ++k)
        kb.note_on_at(0, 1 + k % 16, k, 1.0f);
    const std::size_t room = kb.pending().capacity();
    kb.clear();
    EXPECT_TRUE(kb.pending().empty());
    EXPECT_EQ(kb.pending().capacity(), room);
    for (int k = 0; k < 128; ++k) {
        EXPECT_EQ(kb.held(k), 0);
        EXPECT_FALSE(kb.clicked(k));
    }
}

// A flood from the page between two blocks: the queue stays within its room,
// new notes are refused once it is full, and a release takes the place of
// the oldest note that has not sounded yet.
TEST(KeyboardQueue, IsCappedAndKeepsReleasesFirst) {
    KeyboardState kb;
    const std::size_t room = kb.pending().capacity();
    for (int i = 0; i < 10000; ++i) {
        kb.note_on_at(0, 1 + i % 16, i % 128, 0.5f);
        kb.note_off_at(0, 1 + i % 16, i % 128);
    }
    EXPECT_LE(kb.pending().size(), keyboard::PENDING_RESERVED);
    EXPECT_EQ(kb.pending().capacity(), room);

    KeyboardState full;
    for (int k = 0; k < static_cast<int>(keyboard::PENDING_RESERVED); ++k)
        full.note_on_at(0, 1, k, 0.5f);
    full.note_on_at(0, 1, 100, 0.5f); // no room: refused, nothing remembered
    EXPECT_EQ(full.held(100), 0);
    EXPECT_FALSE(full.clicked(100));
    full.note_off_at(1, 1, 5); // a release displaces the oldest note-on (key 0)
    ASSERT_EQ(full.pending().size(), keyboard::PENDING_RESERVED);
    EXPECT_EQ(full.pending().front().message, MidiMessage::note_on(1, 1, 64));
    EXPECT_EQ(full.pending().back().message, MidiMessage::note_off(1, 5, 0));
    EXPECT_EQ(full.held(0), 1) << "the displaced note keeps its bit, so its release still goes";

    KeyboardState releases; // notes that sound, then released all at once
    MidiBuffer block = MidiBuffer::with_capacity(64);
    releases.note_on_at(0, 2, 121, 0.5f);
    releases.process_at(0, block, 64);
    for (int k = 0; k < static_cast<int>(keyboard::PENDING_RESERVED); ++k)
        releases.note_on_at(0, 1, k, 0.5f);
    releases.process_at(0, block, 64);
    for (int k = 0; k < static_cast<int>(keyboard::PENDING_RESERVED); ++k)
        releases.note_off_at(0, 1, k);
    releases.note_off_at(0, 2, 121); // nothing but releases queued: no room
    EXPECT_EQ(releases.held(121), 2);
}

TEST(KeyboardProcess, AllocatesNothing) {
    KeyboardState kb;
    MidiBuffer buffer = MidiBuffer::with_capacity(4096);
    const auto created = keyboard::Clock::now();
    for (int block = 0; block < 4; ++block) {
        for (int k = 0; k < 32; ++k)
            kb.note_on(created, 1, k, 0.8f);
        buffer.clear();
        buffer.add(MidiMessage(0xB0, 123, 0), 0);
        EXPECT_EQ(counting::during([&] { kb.process(buffer, 512, created); }).total(), 0u);
        EXPECT_EQ(buffer.size(), 33u);
    }
}

TEST(KeyboardClock, CountsWholeMillisecondsSinceCreation) {
    const auto created = keyboard::Clock::now() - std::chrono::microseconds(1'500'900);
    const std::int64_t ms = keyboard::elapsed_ms(created);
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 1600);

    // A click made through the clock is taken from the queue at the right age.
    KeyboardState kb;
    kb.note_on(keyboard::Clock::now() - std::chrono::milliseconds(700), 1, 60, 1.0f);
    ASSERT_EQ(kb.pending().size(), 1u);
    EXPECT_GE(kb.pending()[0].time_ms, 700);
}
