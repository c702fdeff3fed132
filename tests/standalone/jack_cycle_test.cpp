// One JACK cycle without a server: the input's frames reach the plug-in and
// its output leaves at its own frames in the same cycle; longer cycles are
// split; what comes while the plug-in is re-activated waits for it; a
// release ends what sounds, resets the plug-in and can mute the output; the
// test note goes out first.

#include "audio/jack_cycle.h"
#include "counting_allocator.h"
#include "fake_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Written {
    std::uint32_t time;
    Bytes bytes;
    friend bool operator==(const Written&, const Written&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Written& w) {
        os << w.time << ":";
        for (auto b : w.bytes)
            os << " " << int(b);
        return os;
    }
};

// A cycle's port buffers: what the server hands in, what we wrote, and
// room for `room` messages at the output.
struct Ports final : audio::JackCycle::Ports {
    std::vector<std::pair<std::uint32_t, Bytes>> in;
    std::vector<Written> out;
    std::size_t room = 1000;

    std::uint32_t input_count() noexcept override { return static_cast<std::uint32_t>(in.size()); }
    bool input(std::uint32_t i, std::uint32_t& time, const std::uint8_t*& data,
               std::size_t& size) noexcept override {
        time = in[i].first;
        data = in[i].second.data();
        size = in[i].second.size();
        return true;
    }
    bool write(std::uint32_t time, const std::uint8_t* data, std::size_t size) noexcept override {
        if (out.size() == room || (!out.empty() && time < out.back().time)) return false;
        out.push_back({time, Bytes(data, data + size)});
        return true;
    }
};

class Cycle : public ::testing::Test {
  protected:
    Cycle() { cycle.gate().open(); }
    // One cycle of `frames` with these messages at the input.
    std::vector<Written> run(std::vector<std::pair<std::uint32_t, Bytes>> in,
                             std::uint32_t frames = 512) {
        Ports ports;
        ports.in = std::move(in);
        cycle.run(frames, frame_time, ports);
        frame_time += frames;
        return ports.out;
    }

    fake::Plugin plugin;
    audio::JackCycle cycle{plugin.plugin(), 512};
    std::uint32_t frame_time = 1000;
};

TEST_F(Cycle, InputReachesThePluginAtItsFramesAndTheOutputLeavesAtItsOwn) {
    plugin.to_send = {{0x91, 70, 90}};
    auto out = run({{0, {0x90, 60, 100}}, {100, {0xF8}}, {300, {0x80, 60, 0}}});
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_EQ(plugin.calls[0].frames, 512u);
    std::vector<std::uint32_t> times;
    for (const auto& e : plugin.calls[0].events)
        times.push_back(e.header.time);
    EXPECT_THAT(times, ElementsAre(0, 100, 300));
    // The echo at the input's frames, then what the plug-in sent at frame 0
    // (pushed last: held to the frame before it, never earlier).
    EXPECT_THAT(out, ElementsAre(Written{0, {0x90, 60, 100}}, Written{100, {0xF8}},
                                 Written{300, {0x80, 60, 0}}, Written{300, {0x91, 70, 90}}));
    // Activity counts the note, at its server frame, not the clock byte.
    EXPECT_EQ(cycle.last_activity(), 1300u);
    EXPECT_EQ(plugin.starts, 1);
}

TEST_F(Cycle, SysExCountsAsActivityOnly) {
    EXPECT_EQ(cycle.last_activity(), std::nullopt);
    auto out = run({{7, {0xF0, 0x7E, 0xF7}}});
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(plugin.calls.back().events, IsEmpty());
    EXPECT_EQ(cycle.last_activity(), 1007u);
}

TEST_F(Cycle, ALongerCycleThanTheActivationIsSplit) {
    auto out = run({{10, {0x90, 60, 100}}, {600, {0x90, 62, 100}}, {1500, {0x90, 64, 100}}}, 1536);
    ASSERT_EQ(plugin.calls.size(), 3u);
    EXPECT_EQ(plugin.calls[1].steady_time, 512);
    EXPECT_EQ(plugin.calls[1].events[0].header.time, 88u);
    EXPECT_EQ(plugin.calls[2].events[0].header.time, 476u);
    EXPECT_THAT(out, ElementsAre(Written{10, {0x90, 60, 100}}, Written{600, {0x90, 62, 100}},
                                 Written{1500, {0x90, 64, 100}}));
}

TEST_F(Cycle, WhatComesWhileThePluginIsReactivatedWaitsForIt) {
    EXPECT_TRUE(cycle.gate().close(std::chrono::milliseconds(0))); // nothing started yet
    run({});
    auto out = run({{200, {0x90, 60, 100}}, {300, {0x80, 60, 0}}});
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(plugin.calls, IsEmpty());
    cycle.resize(1024);
    cycle.gate().open();
    out = run({{5, {0x90, 62, 100}}});
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_THAT(out, ElementsAre(Written{0, {0x90, 60, 100}}, Written{0, {0x80, 60, 0}},
                                 Written{5, {0x90, 62, 100}}));
    EXPECT_EQ(cycle.max_frames(), 1024u);
}

TEST_F(Cycle, AReleaseEndsWhatSoundsResetsThePluginAndCanMute) {
    plugin.to_send = {{0x90, 60, 100}, {0xB0, 64, 127}};
    run({});
    const std::uint64_t ticket = cycle.release(true);
    EXPECT_FALSE(cycle.released(ticket));
    auto out = run({{3, {0x90, 64, 100}}});
    EXPECT_EQ(plugin.resets, 1);
    // The plug-in's output of that cycle goes out, then every end.
    EXPECT_THAT(out, ElementsAre(Written{3, {0x90, 64, 100}}, Written{511, {0x80, 60, 0}},
                                 Written{511, {0x80, 64, 0}}, Written{511, {0xB0, 64, 0}}));
    EXPECT_FALSE(cycle.released(ticket)); // the server has not finished that cycle yet
    // Muted: nothing goes out, the test note neither.
    const std::uint8_t on[3] = {0x90, 0x3C, 0x64};
    cycle.send(on);
    EXPECT_THAT(run({{3, {0x90, 65, 100}}}), IsEmpty());
    EXPECT_TRUE(cycle.released(ticket));
    cycle.unmute();
    EXPECT_THAT(run({{3, {0x90, 66, 100}}}), ElementsAre(Written{3, {0x90, 66, 100}}));
    EXPECT_EQ(cycle.sounding_notes(), 1u);
}

TEST_F(Cycle, TheTestNoteGoesFirstAndItsEndOnlyWhileItSounds) {
    const std::uint8_t on[3] = {0x90, 0x3C, 0x64}, off[3] = {0x80, 0x3C, 0x00};
    cycle.send(on);
    EXPECT_THAT(run({{0, {0x91, 1, 1}}}),
                ElementsAre(Written{0, {0x90, 0x3C, 0x64}}, Written{0, {0x91, 1, 1}}));
    cycle.send(off, true);
    EXPECT_THAT(run({}), ElementsAre(Written{0, {0x80, 0x3C, 0x00}}));
    cycle.send(off, true); // ended already
    EXPECT_THAT(run({}), IsEmpty());
}

TEST_F(Cycle, AFullPortIsCountedAndNoteOnsGiveWayWhileHeld) {
    Ports ports;
    ports.room = 1;
    plugin.to_send = {{0x90, 60, 100}, {0x90, 61, 100}};
    cycle.run(512, 0, ports);
    EXPECT_EQ(cycle.write_failures(), 1u);

    // Held while re-activated: a note-off takes the place of a note-on.
    cycle.gate().close(std::chrono::milliseconds(0));
    run({});
    std::vector<std::pair<std::uint32_t, Bytes>> many(audio::JackCycle::HELD_ROOM,
                                                      {0, {0x90, 70, 100}});
    run(many);
    run({{0, {0x90, 71, 100}}, {1, {0x80, 70, 0}}});
    cycle.gate().open();
    run({});
    const auto& events = plugin.calls.back().events;
    ASSERT_EQ(events.size(),
              std::min<std::size_t>(audio::JackCycle::HELD_ROOM, audio::PluginRunner::EVENT_ROOM));
    EXPECT_EQ(events.back().data[0], 0x80);
}

// A plug-in that sends its input back and allocates nothing itself.
const clap_plugin_t ECHO = [] {
    clap_plugin_t p{};
    p.start_processing = [](const clap_plugin_t*) { return true; };
    p.process = [](const clap_plugin_t*, const clap_process_t* process) -> clap_process_status {
        const std::uint32_t n = process->in_events->size(process->in_events);
        for (std::uint32_t i = 0; i < n; ++i)
            process->out_events->try_push(process->out_events,
                                          process->in_events->get(process->in_events, i));
        return CLAP_PROCESS_CONTINUE;
    };
    return p;
}();

// The server's thread allocates nothing: not for the input, the output, a
// split cycle, what is held during a re-activation, a release or the test
// note.
TEST(CycleOnTheServersThread, AllocatesNothing) {
    // Ports that keep nothing but a count, so that only the cycle's own
    // allocations count.
    struct Quiet final : audio::JackCycle::Ports {
        std::array<std::uint8_t, 3> note_on{0x90, 64, 100}, note_off{0x80, 64, 0};
        std::size_t written = 0;
        std::uint32_t input_count() noexcept override { return 2; }
        bool input(std::uint32_t i, std::uint32_t& time, const std::uint8_t*& data,
                   std::size_t& size) noexcept override {
            time = i == 0 ? 0 : 300;
            data = i == 0 ? note_on.data() : note_off.data();
            size = 3;
            return true;
        }
        bool write(std::uint32_t, const std::uint8_t*, std::size_t) noexcept override {
            ++written;
            return true;
        }
    } ports;
    audio::JackCycle cycle(&ECHO, 256);
    cycle.gate().open();
    const std::uint8_t on[3] = {0x90, 0x3C, 0x64};
    cycle.run(512, 0, ports); // the first cycle starts processing
    cycle.send(on);
    cycle.release(false);
    const counting::Counts counts = counting::during([&] {
        cycle.run(512, 512, ports); // split in two, the test note, a release
        cycle.gate().close(std::chrono::milliseconds(0));
        cycle.run(512, 1024, ports); // held
        cycle.gate().open();
        cycle.run(512, 1536, ports);
    });
    EXPECT_EQ(counts.total(), 0u);
    // 2 echoed in each cycle that runs the plug-in, the test note and its
    // end at the release, 2 held and sent later.
    EXPECT_EQ(ports.written, 2u + (1u + 2u + 1u) + (2u + 2u));
}

} // namespace
