// Sessions that random host campaigns found leaving notes sounding or voicing
// a chord wrongly, each replayed through the plug-in's CLAP tables as the
// host played it: the host's bypass switched on while a chord still waits,
// an orphan note-off under that bypass, strum steps that fell due after a
// re-voicing had ended their pitch, and the order in which the classic path
// moves pitches across the register split.

#include "clap_host.h"
#include "params.h"
#include "plugin.h"
#include "scenarios.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using host::InputEvents;

const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}

// One MIDI event the plug-in sent.
struct Sent {
    std::uint32_t time;
    std::uint8_t status;
    std::uint8_t key;
    std::uint8_t velocity;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
        return os << s.time << ":" << std::hex << int(s.status) << " " << std::dec << int(s.key)
                  << " " << int(s.velocity);
    }
};

bool is_note_on(const Sent& s) {
    return (s.status & 0xF0) == 0x90 && s.velocity != 0;
}
bool is_note_off(const Sent& s) {
    return (s.status & 0xF0) == 0x80 || ((s.status & 0xF0) == 0x90 && s.velocity == 0);
}

// One instance in a DAW, with what sounds at an instrument that stacks
// voices on (channel, key).
class Session {
  public:
    explicit Session(double rate, std::optional<bool> playing = std::nullopt) : playing_(playing) {
        if (!plugin_.activate(rate, 1, 4096) || !plugin_.start_processing())
            ADD_FAILURE() << "activation refused";
    }

    // A parameter value event at the block's start, at its plain value.
    void set(InputEvents& in, std::size_t row, float plain) const { rows_.set(in, 0, row, plain); }

    // One block; the MIDI it sent.
    std::vector<Sent> run(std::uint32_t frames, const InputEvents& in = {}) {
        host::Block block(frames);
        if (playing_) block.playing(*playing_);
        host::OutputEvents out;
        plugin_.process(block, frames, in, out);
        std::vector<Sent> sent;
        for (const host::EventSlot& e : out) {
            if (e.header.type != CLAP_EVENT_MIDI) continue;
            const auto m = e.as<clap_event_midi_t>();
            sent.push_back({e.header.time, m.data[0], m.data[1], m.data[2]});
            hear(sent.back());
        }
        return sent;
    }

    // Empty blocks until whatever still waits has played.
    void drain(std::uint32_t frames = 512, int blocks = 200) {
        for (int i = 0; i < blocks; ++i)
            run(frames);
    }

    std::string sounding() const {
        std::string s;
        for (const auto& [note, n] : voices_)
            s += " ch" + std::to_string(note.first + 1) + "/" + std::to_string(note.second) + "x" +
                 std::to_string(n);
        return s;
    }

  private:
    host::Host host_;
    host::Plugin plugin_{library(), host_};
    realtime::Rows rows_{plugin_};
    std::optional<bool> playing_;
    std::map<std::pair<int, int>, int> voices_;

    void hear(const Sent& s) {
        const int channel = s.status & 0x0F;
        if (is_note_on(s)) {
            ++voices_[{channel, s.key}];
        } else if (is_note_off(s)) {
            auto it = voices_.find({channel, s.key});
            if (it != voices_.end() && --it->second == 0) voices_.erase(it);
        } else if ((s.status & 0xF0) == 0xB0 && (s.key == 123 || s.key == 120)) {
            std::erase_if(voices_, [&](const auto& v) { return v.first.first == channel; });
        }
    }
};

std::vector<Sent> note_ons(const std::vector<Sent>& sent) {
    std::vector<Sent> ons;
    for (const Sent& s : sent)
        if (is_note_on(s)) ons.push_back(s);
    return ons;
}

// ---- The host's bypass -------------------------------------------------------

// A key pressed just before the host bypasses the plug-in still waits to be
// voiced (in the Buffered window, or as strum notes not yet due); its
// note-off passes through under bypass. Nothing that waited may be played
// once bypass is off again: it would never be ended.
TEST(HostBypass, NothingThatWaitedIsPlayedAfterBypass) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, float>> settings;
    };
    const std::vector<Case> cases{
        {"the classic path's Buffered window (defaults)", {}},
        {"the chord path's Buffered window", {{param::style, 7.0f}}},
        {"a strum queue", {{param::mode, 1.0f}, {param::strum, 200.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(48000.0);
        InputEvents press;
        for (const auto& [row, plain] : c.settings)
            s.set(press, row, plain);
        press.midi(12, 0x90, 62, 30);
        s.run(64, press);

        InputEvents bypass;
        bypass.param(0, BYPASS_ID, 1.0);
        bypass.midi(0, 0x80, 62, 0);
        const std::vector<Sent> bypassed = s.run(64, bypass);
        // The note-off passes through unchanged (after the burst for
        // whatever the strum had sounded already).
        ASSERT_FALSE(bypassed.empty());
        EXPECT_EQ(bypassed.back(), (Sent{0, 0x80, 62, 0}));

        InputEvents back;
        back.param(0, BYPASS_ID, 0.0);
        EXPECT_EQ(note_ons(s.run(512, back)), std::vector<Sent>{});
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(note_ons(s.run(512)), std::vector<Sent>{});
        EXPECT_EQ(s.sounding(), "");
    }
}

// Under the host's bypass a note-on passes through on channel 2 and a
// note-off of the same key on channel 1, which never sounded there. The
// note-off is no release of channel 2's note: when bypass goes off, the burst
// still ends that note, which the engine never voiced and whose own note-off
// it will not pass.
TEST(HostBypass, AnOrphanNoteOffDoesNotCancelTheBurst) {
    Session s(48000.0);
    InputEvents on;
    on.param(0, BYPASS_ID, 1.0);
    on.midi(10, 0x91, 31, 116);
    on.midi(20, 0x80, 31, 0);
    EXPECT_EQ(s.run(256, on), (std::vector<Sent>{{10, 0x91, 31, 116}, {20, 0x80, 31, 0}}));

    InputEvents off;
    off.param(0, BYPASS_ID, 0.0);
    s.run(256, off);
    EXPECT_EQ(s.sounding(), "");
    InputEvents release;
    release.midi(0, 0x81, 31, 0);
    s.run(256, release);
    s.drain();
    EXPECT_EQ(s.sounding(), "");
}

// ---- Strum steps due after a re-voicing ------------------------------------------

// Two channels wait for their Buffered windows, and both fall due in one
// block, the higher channel first. While the higher channel's strum still
// runs, its re-voicing ends a pitch whose strum step is due after the
// re-voicing but before the lower channel's render: that step must not
// strike the pitch again after its note-off.

// 22 050 Hz, transport stopped, buffer 82 ms, strum 117 ms, keyswitch start
// 68: the keyswitch on channel 3 changes the style while channel 3's chord
// waits; channel 1's render comes later in the same block. That block used to
// send note-off 71 at 265 and then, at 296, the strum step of 71 that channel
// 1's render had sent ahead.
TEST(StrumAfterRevoicing, AKeyswitchWhileTwoChannelsWait) {
    Session s(22050.0, false);
    InputEvents first;
    first.note_on(0, 2, 27, 100 / 127.0);
    s.set(first, param::style, 1.0f);
    s.set(first, param::buffer, 82.0f);
    s.set(first, param::strum, 117.0f);
    s.set(first, param::ksstart, 68.0f);
    s.run(256, first);
    InputEvents second;
    second.midi(4, 0x92, 47, 106);
    s.run(1024, second);
    s.run(1024);
    InputEvents third;
    third.midi(505, 0x92, 62, 90);
    s.run(1024, third);
    InputEvents fourth;
    fourth.midi(152, 0x90, 50, 0x5E);
    fourth.midi(889, 0x92, 68, 0x61); // keyswitch: style 0
    s.run(1024, fourth);

    // Channel 3's render at 265 takes 71 out of the strum before it sounds;
    // then channel 1's render.
    EXPECT_EQ(s.run(1024), (std::vector<Sent>{{265, 0x92, 74, 90}, {936, 0x90, 38, 94}}));

    InputEvents release;
    for (std::uint8_t key : {27, 47, 62, 68})
        release.midi(0, 0x82, key, 0);
    release.midi(0, 0x80, 50, 0);
    s.run(1024, release);
    s.drain(1024);
    EXPECT_EQ(s.sounding(), "");
}

// 48 kHz, buffer 82 ms, strum 400 ms, input transpose -1; a scale change and a
// keyswitch (key 33: style 9) while channel 3's strum runs, then channel 3's
// render due before channel 2's in one block.
TEST(StrumAfterRevoicing, AScaleChangeAndAKeyswitchDuringALongStrum) {
    Session s(48000.0);
    InputEvents settings;
    s.set(settings, param::buffer, 82.0f);
    s.set(settings, param::strum, 400.0f);
    s.set(settings, param::intrans, -1.0f);
    std::vector<InputEvents> blocks(13);
    blocks[0] = settings;
    blocks[1].midi(858, 0x92, 70, 92);
    blocks[2].midi(383, 0x92, 61, 62);
    s.set(blocks[5], param::qscale, 14.0f);
    blocks[8].midi(511, 0x92, 51, 43);
    blocks[8].midi(983, 0x91, 57, 30);
    blocks[9].midi(405, 0x92, 33, 5);
    for (const InputEvents& in : blocks)
        s.run(1024, in);

    InputEvents release;
    for (std::uint8_t key : {70, 61, 51, 33})
        release.midi(0, 0x82, key, 0);
    release.midi(0, 0x81, 57, 0);
    s.run(512, release);
    s.drain();
    EXPECT_EQ(s.sounding(), "");
}

// Strum Keys on (style Guitar, a 30 ms roll): strum key 84 on channel 2
// strikes channel 3's chord again, then channel 3's render and channel 2's
// fall due in the same block, channel 3's first.
TEST(StrumAfterRevoicing, AStrumKeyStrikeBeforeTwoRenders) {
    Session s(48000.0);
    std::vector<InputEvents> blocks(7);
    s.set(blocks[0], param::strumkeys, 1.0f);
    blocks[0].midi(908, 0x92, 69, 84);
    blocks[1].midi(680, 0x92, 54, 50);
    blocks[4].midi(290, 0x92, 61, 106);
    blocks[4].midi(518, 0x91, 76, 107);
    blocks[5].midi(626, 0x91, 84, 66);
    for (const InputEvents& in : blocks)
        s.run(1024, in);

    InputEvents release;
    for (std::uint8_t key : {69, 54, 61})
        release.midi(0, 0x82, key, 0);
    release.midi(0, 0x81, 76, 0);
    release.midi(0, 0x81, 84, 0);
    s.set(release, param::strumkeys, 0.0f);
    s.run(512, release);
    s.drain();
    EXPECT_EQ(s.sounding(), "");
}

// ---- The classic path's overflow across the register split ------------------------

// With no room on a pitch's side of the split, the pitches that overflow are
// tried an octave at a time across it in ascending order, on both sides.
// Stream mode, Power Chord, input transpose 0, split 60.
TEST(ClassicOverflow, OverflowingPitchesCrossTheSplitInAscendingOrder) {
    struct Case {
        const char* what;
        float maxlow, maxhigh;
        std::uint8_t key;
        std::vector<std::uint8_t> voiced;
    };
    const std::vector<Case> cases{
        // 28 -> 40 -> 52 -> 64 takes the one slot above; 40 meets 64, taken
        // already, and stops; 47 finds no room.
        {"below: 40, 28 and 47 go up", 0.0f, 1.0f, 40, {64}},
        // 60 -> 48 takes the one slot below; 72 meets 48 and stops; 79 finds
        // no room.
        {"above: 72, 60 and 79 go down", 1.0f, 0.0f, 72, {48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(48000.0);
        InputEvents in;
        s.set(in, param::mode, 1.0f);
        s.set(in, param::style, 9.0f);
        s.set(in, param::maxlow, c.maxlow);
        s.set(in, param::maxhigh, c.maxhigh);
        s.set(in, param::intrans, 0.0f);
        in.midi(0, 0x90, c.key, 100);
        std::vector<std::uint8_t> voiced;
        for (const Sent& on : note_ons(s.run(512, in)))
            voiced.push_back(on.key);
        EXPECT_EQ(voiced, c.voiced);
    }
}

} // namespace
