#include "scenarios.h"

#include "style.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace realtime {

Rows::Rows(const host::Plugin& plugin) {
    const std::vector<clap_param_info_t> infos = plugin.param_infos();
    if (infos.size() < PARAM_COUNT)
        throw std::runtime_error("the plug-in lists too few parameters");
    for (std::size_t row = 0; row < PARAM_COUNT; ++row)
        ids_[row] = infos[row].id;
}

void Rows::set(host::InputEvents& in, std::uint32_t time, std::size_t row, float plain) const {
    const ParamSpec& spec = PARAM_SPECS[row];
    const bool plain_crossing =
        spec.kind.tag == ParamKind::Tag::Choice || spec.kind.tag == ParamKind::Tag::Bool;
    in.param(time, ids_[row], plain_crossing ? plain : ParamSpec::convert_to_0to1(spec, plain));
}

void key_down(host::InputEvents& in, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
              std::uint8_t velocity) {
    in.midi(time, static_cast<std::uint8_t>(0x90 | channel), key, velocity);
}

void key_up(host::InputEvents& in, std::uint32_t time, std::uint8_t channel, std::uint8_t key) {
    in.midi(time, static_cast<std::uint8_t>(0x80 | channel), key, 0);
}

namespace {

// The settings every scenario starts from, sent as host parameter events:
// those of a fresh instance, whatever the user's default preset says.
host::InputEvents settings(const Rows& rows,
                           std::initializer_list<std::pair<std::size_t, float>> changes) {
    host::InputEvents in;
    for (std::size_t row = 0; row < PARAM_COUNT; ++row) {
        float value = PARAM_SPECS[row].default_value;
        for (const auto& [changed, plain] : changes)
            if (changed == row) value = plain;
        rows.set(in, 0, row, value);
    }
    return in;
}

void press(host::InputEvents& in, std::uint32_t time, std::uint8_t channel = 0) {
    for (std::uint8_t key : TEN_KEYS)
        key_down(in, time, channel, key);
}
void release(host::InputEvents& in, std::uint32_t time, std::uint8_t channel = 0) {
    for (std::uint8_t key : TEN_KEYS)
        key_up(in, time, channel, key);
}

// Blocks of `frames` that cover `ms` milliseconds at `rate`, at least one.
std::size_t blocks_for(double ms, std::uint32_t frames, double rate) {
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(ms * rate / 1000.0 / static_cast<double>(frames))));
}

} // namespace

std::vector<Scenario> scenarios(const Rows& rows, std::uint32_t frames, double rate) {
    std::vector<Scenario> all;
    const std::uint32_t middle = frames / 2;

    { // Nothing to do.
        Scenario s{"idle", {}, {}};
        s.prelude.push_back(settings(rows, {}));
        s.cycle.emplace_back();
        all.push_back(std::move(s));
    }
    { // Ten keys on the classic path, each block voicing at once.
        Scenario s{TEN_KEY_STREAM, {}, {}};
        s.prelude.push_back(settings(rows, {{param::mode, 1.0f}}));
        press(s.cycle.emplace_back(), 0);
        release(s.cycle.emplace_back(), 0);
        all.push_back(std::move(s));
    }
    { // Ten keys collected by the buffer window; the release plays and ends them.
        Scenario s{"ten-key chord, Buffered", {}, {}};
        s.prelude.push_back(settings(rows, {{param::mode, 0.0f}}));
        press(s.cycle.emplace_back(), 0);
        release(s.cycle.emplace_back(), middle);
        all.push_back(std::move(s));
    }
    { // The chord path: a chord strummed over 100 ms in random order under
      // Lock Top; 200 ms later the three lowest keys move, the top stays.
        Scenario s{STRUM_LOCK_TOP, {}, {}};
        s.prelude.push_back(
            settings(rows, {{param::strum, 100.0f}, {param::strumdir, 3.0f}, {param::lock, 1.0f}}));
        const std::size_t step = blocks_for(200.0, frames, rate);
        s.cycle.resize(3 * step);
        press(s.cycle[0], 0);
        host::InputEvents& change = s.cycle[step];
        for (std::size_t i = 0; i < 3; ++i) {
            key_up(change, 0, 0, TEN_KEYS[i]);
            key_down(change, 0, 0, static_cast<std::uint8_t>(TEN_KEYS[i] + 2));
        }
        host::InputEvents& end = s.cycle[2 * step];
        for (std::size_t i = 0; i < TEN_KEYS.size(); ++i)
            key_up(end, 0, 0, static_cast<std::uint8_t>(TEN_KEYS[i] + (i < 3 ? 2 : 0)));
        all.push_back(std::move(s));
    }
    { // Keyswitches switch the style of a held chord, each block voicing it
      // anew: whole-chord styles on the chord path, in Stream mode.
        Scenario s{"keyswitches on a held chord", {}, {}};
        s.prelude.push_back(settings(rows, {{param::mode, 1.0f}, {param::style, 7.0f}}));
        press(s.cycle.emplace_back(), 0);
        // The default layout gives key ksstart + n the style n; the round
        // ends on the style it started from.
        const auto start = static_cast<std::int32_t>(PARAM_SPECS[param::ksstart].default_value);
        for (std::int32_t style : {8, 11, 3, 7}) {
            host::InputEvents& in = s.cycle.emplace_back();
            const auto key = static_cast<std::uint8_t>(start + style);
            key_down(in, middle, 0, key);
            key_up(in, middle, 0, key);
        }
        release(s.cycle.back(), frames - 1);
        all.push_back(std::move(s));
    }
    { // Panic while a chord sounds: the all-notes-off burst on every channel.
        Scenario s{"panic burst", {}, {}};
        s.prelude.push_back(settings(rows, {{param::mode, 1.0f}}));
        press(s.cycle.emplace_back(), 0);
        rows.set(s.cycle.emplace_back(), 0, param::panic, 1.0f);
        host::InputEvents& after = s.cycle.emplace_back();
        rows.set(after, 0, param::panic, 0.0f);
        release(after, 0);
        all.push_back(std::move(s));
    }
    // Four keys on each of the 16 channels in one block and released in the
    // next (a sixteen-track arrangement changing chords on the same beat),
    // voiced per channel: in Stream mode each key re-voices its channel at
    // once, in Buffered mode the releases do; as chords by a whole-chord
    // style (Drop 2), or spread over the register by the classic path.
    struct Burst {
        const char* name;
        float mode;
        std::int32_t style;
    };
    for (const Burst& burst : {Burst{BURST_DROP_2, 1.0f, style::DROP_2},
                               Burst{"all 16 channels busy, Buffered, Drop 2", 0.0f, style::DROP_2},
                               Burst{BURST_SPREAD, 1.0f, style::SPREAD}}) {
        Scenario s{burst.name, {}, {}};
        s.prelude.push_back(settings(
            rows, {{param::mode, burst.mode}, {param::style, static_cast<float>(burst.style)}}));
        s.cycle.resize(2);
        host::InputEvents& on = s.cycle[0];
        host::InputEvents& off = s.cycle[1];
        for (std::uint8_t c = 0; c < 16; ++c)
            for (std::size_t k = 0; k < 4; ++k) {
                const auto key = static_cast<std::uint8_t>(TEN_KEYS[(c + k * 2) % 10]);
                key_down(on, c * frames / 16, c, key);
                key_up(off, c * frames / 16, c, key);
            }
        all.push_back(std::move(s));
    }
    return all;
}

Scenario scenario(const Rows& rows, std::uint32_t frames, double rate, const std::string& name) {
    for (Scenario& s : scenarios(rows, frames, rate))
        if (s.name == name) return std::move(s);
    throw std::runtime_error("no scenario named " + name);
}

} // namespace realtime
