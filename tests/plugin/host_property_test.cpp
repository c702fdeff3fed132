// Random performances through the plug-in's CLAP tables, as a careless host
// and a player would give them: keys on up to three channels (keyswitches
// among them), pedals, note-offs of keys that are not down, parameter changes
// (scales, strums and buffer windows among them), the host's bypass switched
// on and off (often just after keys went down, and keys let go under it),
// deactivation and activation, host resets, states loaded with and without
// the bypass trailer, and blocks flooded past the input room. Besides these
// roaming sessions, a third strum large chords on three channels and a third
// switch the host's bypass every few blocks around a few keys. Once every key
// and pedal is up, the host's bypass is off and the locks, strum hold and
// Strum Keys are off, every note that went out has been ended.
//
// A failing seed is printed with the block it failed in.
// TONWICK_HOST_PROPERTY_SEEDS=<count> widens (or narrows) the sweep.

#include "clap_host.h"
#include "params.h"
#include "plugin.h"
#include "random_stream.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using host::Block;
using host::EventSlot;
using host::InputEvents;
using host::OutputEvents;

namespace {

using support::Rng;

const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}

// What sounds at an instrument that stacks voices.
struct Listener {
    std::map<std::pair<int, int>, int> voices;

    void hear(const OutputEvents& out) {
        for (const EventSlot& e : out) {
            if (e.header.type != CLAP_EVENT_MIDI) continue;
            const auto m = e.as<clap_event_midi_t>();
            const int channel = m.data[0] & 0x0F;
            const int kind = m.data[0] & 0xF0;
            if (kind == 0x90 && m.data[2] != 0) {
                ++voices[{channel, m.data[1]}];
            } else if (kind == 0x80 || kind == 0x90) {
                auto it = voices.find({channel, m.data[1]});
                if (it != voices.end() && --it->second == 0) voices.erase(it);
            } else if (kind == 0xB0 && (m.data[1] == 123 || m.data[1] == 120)) {
                std::erase_if(voices, [&](const auto& v) { return v.first.first == channel; });
            }
        }
    }

    std::string sounding() const {
        std::string s;
        for (const auto& [note, n] : voices)
            s += " ch" + std::to_string(note.first + 1) + "/" + std::to_string(note.second) + "x" +
                 std::to_string(n);
        return s;
    }
};

struct Held {
    int channel;
    int key;
    bool under_bypass = false; // pressed while the host bypassed the plug-in
};

class Session {
  public:
    explicit Session(std::uint64_t seed) : rng_(seed), seed_(seed) {}

    std::optional<std::string> play() {
        // A third of the sessions strum their chords, on three channels with
        // few keys a block, so that several channels' buffer windows run out
        // together while their strums still run (most often in long blocks
        // at low rates). A third play a few keys at a time (keyswitches
        // among them) while the host switches its bypass on and off every
        // few blocks.
        const int kind = rng_.below(3);
        strumming_ = kind == 1;
        bypassing_ = kind == 2;
        static constexpr std::array<double, 4> RATES{44100.0, 48000.0, 96000.0, 22050.0};
        rate_ = RATES[static_cast<std::size_t>(strumming_ ? 3 * rng_.below(2) : rng_.below(3))];
        if (!plugin_.activate(rate_, 1, 4096) || !plugin_.start_processing())
            return "seed " + std::to_string(seed_) + ": activation refused";
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            ids_[i] = host_id(PARAM_SPECS[i].id);
        const int blocks = rng_.range(30, 90);
        for (block_ = 0; block_ < blocks; ++block_) {
            between_blocks();
            InputEvents in = random_block();
            if (strumming_ && block_ == 0) {
                param(in, param::strum, rng_.range(50, 500) / 1000.0);
                param(in, param::buffer, rng_.below(1001) / 1000.0);
                param(in, param::strumdir, rng_.below(4));
                param(in, param::style, rng_.below(16));
                in.sort_by_time();
            }
            run(in);
        }
        return finish();
    }

  private:
    host::Host host_;
    host::Plugin plugin_{library(), host_};
    // One block's buffers and output list for all blocks (the list's room is
    // a megabyte, which a sanitizer would map and poison anew each block).
    Block block_buffers_{1024};
    OutputEvents out_{20000};
    Rng rng_;
    std::uint64_t seed_;
    Listener listener_;
    std::vector<Held> held_;
    std::array<bool, 16> pedal_{};
    std::array<clap_id, PARAM_COUNT> ids_{};
    std::optional<std::vector<std::uint8_t>> saved_;
    double rate_ = 48000.0;
    int block_ = 0;
    std::uint32_t frames_ = 256;
    bool strumming_ = false;
    bool bypassing_ = false;
    bool bypassed_ = false;       // the host's bypass, as last sent
    bool keys_went_down_ = false; // in the block before

    void param(InputEvents& in, std::size_t row, double value) { in.param(0, ids_[row], value); }

    void between_blocks() {
        // The host leaves strumming sessions alone, and does nothing but
        // bypass in bypassing ones.
        if (strumming_ || bypassing_) return;
        if (rng_.chance(20)) {
            plugin_.deactivate();
            if (!plugin_.activate(rate_, 1, 4096)) return;
            plugin_.start_processing();
        }
        if (rng_.chance(15)) plugin_.plugin->reset(plugin_.plugin);
        if (rng_.chance(20)) saved_ = plugin_.save();
        if (saved_ && rng_.chance(25)) {
            // The saved document, with the trailer as saved, without one, or
            // with one that says bypass.
            std::vector<std::uint8_t> blob = *saved_;
            const int trailer = rng_.below(3);
            if (trailer > 0) blob.resize(blob.size() - TRAILER_SIZE);
            if (trailer == 2) {
                const auto on = bypass_trailer(true);
                blob.insert(blob.end(), on.begin(), on.end());
            }
            plugin_.load(blob);
        }
    }

    InputEvents random_block() {
        InputEvents in;
        static constexpr std::array<std::uint32_t, 4> SIZES{64, 256, 512, 1024};
        // Strumming sessions take long blocks, which often hold the ends of
        // several buffer windows between two events.
        frames_ = SIZES[static_cast<std::size_t>(strumming_ ? 3 : rng_.below(4))];
        switch_bypass(in);
        if (rng_.chance(strumming_ ? 100 : bypassing_ ? 30 : 150)) {
            if (strumming_)
                revoicing_parameter(in);
            else
                random_parameter(in);
        }
        std::vector<std::uint32_t> times;
        for (int n = rng_.range(0, strumming_ ? 5 : bypassing_ ? 4 : 12); n > 0; --n)
            times.push_back(static_cast<std::uint32_t>(rng_.below(static_cast<int>(frames_))));
        std::sort(times.begin(), times.end());
        keys_went_down_ = false;
        for (std::uint32_t t : times) {
            const int what = rng_.below(100);
            // Under the host's bypass keys are mostly let go: their note-offs
            // pass through unvoiced.
            const int down = static_cast<int>(held_.size()) + (bypassed_ ? 6 : 0);
            // Stray note-offs too, more of them under bypass.
            if (what < (bypassed_ ? 67 : 77)) {
                // Strumming sessions build large chords over several channels.
                const bool more =
                    strumming_ ? held_.size() < 40 && rng_.below(3) != 0 : rng_.below(10) >= down;
                if (more)
                    press(in, t);
                else if (!held_.empty())
                    release(in, t,
                            static_cast<std::size_t>(rng_.below(static_cast<int>(held_.size()))));
            } else if (what < 80) {
                orphan_release(in, t);
            } else if (!strumming_) {
                const int c = rng_.below(2);
                pedal_[static_cast<std::size_t>(c)] = rng_.chance(500);
                in.midi(t, static_cast<std::uint8_t>(0xB0 + c), 64,
                        pedal_[static_cast<std::size_t>(c)] ? 127 : 0);
            }
        }
        if (!strumming_ && rng_.chance(30)) {
            // A flood past the input room, spread over the block.
            for (int i = 0; i < 4200; ++i)
                in.midi(static_cast<std::uint32_t>(i) * frames_ / 4200, 0xB0, 7,
                        static_cast<std::uint8_t>(i % 128));
            in.sort_by_time();
        }
        return in;
    }

    // The host's bypass: now and then either way, and often right after
    // keys went down, while their chord may still wait to be voiced (in the
    // buffer window or a strum).
    void switch_bypass(InputEvents& in) {
        bool on = bypassed_;
        if (!bypassed_ && keys_went_down_ && rng_.chance(strumming_ ? 10 : 150))
            on = true;
        else if (bypassed_ && rng_.chance(bypassing_ ? 350 : 250))
            on = false;
        else if (bypassing_ && rng_.chance(250))
            on = !bypassed_;
        else if (rng_.chance(strumming_ ? 10 : 60))
            on = rng_.chance(500);
        if (on == bypassed_ && !rng_.chance(30)) return;
        bypassed_ = on;
        in.param(0, BYPASS_ID, on ? 1.0 : 0.0);
    }
    void random_parameter(InputEvents& in) {
        switch (rng_.below(11)) {
        case 0:
            param(in, param::mode, rng_.below(2));
            break;
        case 1:
            param(in, param::style, rng_.below(16));
            break;
        case 2:
            param(in, param::lock, rng_.below(3));
            break;
        case 3:
            param(in, param::strum, rng_.chance(500) ? 0.0 : rng_.below(1000) / 1000.0);
            break;
        case 4:
            param(in, param::strumkeys, rng_.below(2));
            break;
        case 5:
            param(in, param::bypass, rng_.chance(200) ? 1.0 : 0.0);
            break;
        case 6:
            param(in, param::strumhold, rng_.below(2));
            break;
        case 7: // scales: choices cross as plain indices
            param(in, param::qscale, rng_.below(16));
            param(in, param::qroot, rng_.below(12));
            break;
        case 8:
            param(in, param::buffer, rng_.below(1001) / 1000.0);
            break;
        case 9:
            param(in, param::intrans, rng_.below(7) / 6.0);
            break;
        default:
            param(in, param::strumdir, rng_.below(4));
            break;
        }
    }

    // What re-voices the chords that strumming sessions hold and wait for.
    void revoicing_parameter(InputEvents& in) {
        switch (rng_.below(4)) {
        case 0:
            param(in, param::style, rng_.below(16));
            break;
        case 1:
            param(in, param::qscale, rng_.below(16));
            param(in, param::qroot, rng_.below(12));
            break;
        case 2:
            param(in, param::intrans, rng_.below(7) / 6.0);
            break;
        default:
            param(in, param::strumdir, rng_.below(4));
            break;
        }
    }

    void press(InputEvents& in, std::uint32_t t) {
        // Mostly channel 1 (all three alike when strumming); a keyswitch now
        // and then (the default layout from
        // key 24), which re-voices what the channels hold or wait for.
        const int channel = strumming_ ? rng_.below(3) : rng_.chance(300) ? rng_.range(1, 2) : 0;
        const int key = rng_.chance(strumming_   ? 100
                                    : bypassing_ ? 300
                                                 : 80)
                            ? rng_.range(24, 35)
                            : rng_.range(36, 96);
        const Held h{channel, key, bypassed_};
        held_.push_back(h);
        keys_went_down_ = true;
        if (rng_.chance(200))
            in.midi(t, static_cast<std::uint8_t>(0x90 + h.channel),
                    static_cast<std::uint8_t>(h.key), 100);
        else
            in.note_on(t, h.channel, h.key, rng_.range(1, 127) / 127.0);
    }

    // A note-off of a key that is not down on its channel: mostly a held key
    // on another channel, under bypass one pressed under it.
    void orphan_release(InputEvents& in, std::uint32_t t) {
        Held h{rng_.below(3), rng_.range(24, 96)};
        if (!held_.empty() && rng_.chance(700)) {
            h = held_[static_cast<std::size_t>(rng_.below(static_cast<int>(held_.size())))];
            if (bypassed_)
                for (const Held& down : held_)
                    if (down.under_bypass) h = down;
            h.channel = (h.channel + rng_.range(1, 2)) % 3;
        }
        for (const Held& down : held_)
            if (down.channel == h.channel && down.key == h.key) return;
        in.midi(t, static_cast<std::uint8_t>(0x80 + h.channel), static_cast<std::uint8_t>(h.key),
                0);
    }

    void release(InputEvents& in, std::uint32_t t, std::size_t which) {
        const Held h = held_[which];
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(which));
        if (rng_.chance(200))
            in.midi(t, static_cast<std::uint8_t>(0x90 + h.channel),
                    static_cast<std::uint8_t>(h.key), 0);
        else
            in.note_off(t, h.channel, h.key, 0.0);
    }

    void run(const InputEvents& in) {
        out_.clear();
        plugin_.process(block_buffers_, frames_, in, out_);
        listener_.hear(out_);
    }

    std::optional<std::string> finish() {
        while (!held_.empty()) {
            InputEvents in;
            frames_ = 512;
            for (int n = rng_.range(1, 8); n > 0 && !held_.empty(); --n)
                release(in, static_cast<std::uint32_t>(n),
                        static_cast<std::size_t>(rng_.below(static_cast<int>(held_.size()))));
            in.sort_by_time();
            run(in);
        }
        InputEvents up;
        for (int c = 0; c < 16; ++c)
            up.midi(511, static_cast<std::uint8_t>(0xB0 + c), 64, 0);
        up.param(0, BYPASS_ID, 0.0);
        param(up, param::lock, 0.0);
        param(up, param::strumhold, 0.0);
        param(up, param::strumkeys, 0.0);
        up.sort_by_time();
        frames_ = 512;
        run(up);
        // Strums and buffered notes still waiting play out and end (a
        // second and more at every rate).
        frames_ = 1024;
        for (int i = 0; i < 100; ++i)
            run(InputEvents{});
        if (listener_.voices.empty()) return std::nullopt;
        return "seed " + std::to_string(seed_) + ": notes left sounding:" + listener_.sounding();
    }
};

// Enough sessions that each fault class these performances once found shows
// in nearly every run (the rarest, a strum step after a re-voicing, in about
// one session of 550); under AddressSanitizer, where a session costs some
// fifteen times more, fewer.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t DEFAULT_SEEDS = 500;
#else
constexpr std::uint64_t DEFAULT_SEEDS = 2000;
#endif

std::uint64_t seeds() {
    const char* text = std::getenv("TONWICK_HOST_PROPERTY_SEEDS");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : DEFAULT_SEEDS;
}

TEST(HostProperty, NoNoteIsLeftHangingByTheHost) {
    for (std::uint64_t seed = 1; seed <= seeds(); ++seed)
        if (auto fault = Session(seed).play()) ADD_FAILURE() << *fault;
}

} // namespace
