// Random performances through the plug-in's CLAP tables, as a careless host
// and a player would give them: keys, pedals and parameter changes, the
// host's bypass switched on and off, deactivation and activation, host
// resets, states loaded with and without the bypass trailer, and blocks
// flooded past the input room. Once every key and pedal is up and the locks,
// strum hold and Strum Keys are off, every note that went out has been ended.
//
// A failing seed is printed with the block it failed in.
// TONWICK_HOST_PROPERTY_SEEDS=<count> widens the sweep.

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
};

class Session {
  public:
    explicit Session(std::uint64_t seed) : rng_(seed), seed_(seed) {}

    std::optional<std::string> play() {
        static constexpr std::array<double, 3> RATES{44100.0, 48000.0, 96000.0};
        rate_ = RATES[static_cast<std::size_t>(rng_.below(3))];
        if (!plugin_.activate(rate_, 1, 4096) || !plugin_.start_processing())
            return "seed " + std::to_string(seed_) + ": activation refused";
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            ids_[i] = host_id(PARAM_SPECS[i].id);
        const int blocks = rng_.range(30, 90);
        for (block_ = 0; block_ < blocks; ++block_) {
            between_blocks();
            run(random_block());
        }
        return finish();
    }

  private:
    host::Host host_;
    host::Plugin plugin_{library(), host_};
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

    void param(InputEvents& in, std::size_t row, double value) { in.param(0, ids_[row], value); }

    void between_blocks() {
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
        frames_ = SIZES[static_cast<std::size_t>(rng_.below(4))];
        if (rng_.chance(60)) in.param(0, BYPASS_ID, rng_.chance(500) ? 1.0 : 0.0);
        if (rng_.chance(150)) random_parameter(in);
        std::vector<std::uint32_t> times;
        for (int n = rng_.range(0, 12); n > 0; --n)
            times.push_back(static_cast<std::uint32_t>(rng_.below(static_cast<int>(frames_))));
        std::sort(times.begin(), times.end());
        for (std::uint32_t t : times) {
            const int what = rng_.below(100);
            if (what < 80) {
                if (rng_.below(10) >= static_cast<int>(held_.size()))
                    press(in, t);
                else
                    release(in, t,
                            static_cast<std::size_t>(rng_.below(static_cast<int>(held_.size()))));
            } else {
                const int c = rng_.below(2);
                pedal_[static_cast<std::size_t>(c)] = rng_.chance(500);
                in.midi(t, static_cast<std::uint8_t>(0xB0 + c), 64,
                        pedal_[static_cast<std::size_t>(c)] ? 127 : 0);
            }
        }
        if (rng_.chance(30)) {
            // A flood past the input room, spread over the block.
            for (int i = 0; i < 4200; ++i)
                in.midi(static_cast<std::uint32_t>(i) * frames_ / 4200, 0xB0, 7,
                        static_cast<std::uint8_t>(i % 128));
            in.sort_by_time();
        }
        return in;
    }

    void random_parameter(InputEvents& in) {
        switch (rng_.below(7)) {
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
        default:
            param(in, param::strumhold, rng_.below(2));
            break;
        }
    }

    void press(InputEvents& in, std::uint32_t t) {
        const Held h{rng_.chance(100) ? 1 : 0, rng_.range(36, 96)};
        held_.push_back(h);
        if (rng_.chance(200))
            in.midi(t, static_cast<std::uint8_t>(0x90 + h.channel),
                    static_cast<std::uint8_t>(h.key), 100);
        else
            in.note_on(t, h.channel, h.key, rng_.range(1, 127) / 127.0);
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
        Block block(frames_);
        OutputEvents out(20000);
        plugin_.process(block, frames_, in, out);
        listener_.hear(out);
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
        param(up, param::lock, 0.0);
        param(up, param::strumhold, 0.0);
        param(up, param::strumkeys, 0.0);
        up.sort_by_time();
        frames_ = 512;
        run(up);
        // Strums and buffered notes still waiting play out and end.
        for (int i = 0; i < 200; ++i)
            run(InputEvents{});
        if (listener_.voices.empty()) return std::nullopt;
        return "seed " + std::to_string(seed_) + ": notes left sounding:" + listener_.sounding();
    }
};

std::uint64_t seeds() {
    const char* text = std::getenv("TONWICK_HOST_PROPERTY_SEEDS");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 150;
}

TEST(HostProperty, NoNoteIsLeftHangingByTheHost) {
    for (std::uint64_t seed = 1; seed <= seeds(); ++seed)
        if (auto fault = Session(seed).play()) ADD_FAILURE() << *fault;
}

} // namespace
