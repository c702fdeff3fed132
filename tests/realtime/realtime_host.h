#pragma once
// Drives the plug-in, linked in, through its own CLAP tables the way a host
// does, with event lists that never allocate while the plug-in runs; and the
// performance scenarios that the allocation test and the benchmarks share.
//
// Every scenario is a prelude (parameter values sent as host events, run once)
// and a cycle of blocks that can be repeated for ever: each cycle leaves the
// plug-in where it found it, so the thousandth run costs what the first did.

#include "clap_abi.h"
#include "params.h"
#include "plugin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace realtime {

// One event as the lists below keep it: room for every event they carry.
union EventSlot {
    clap_event_header_t header;
    clap_event_midi_t midi;
    clap_event_param_value_t param;
    clap_event_transport_t transport;
};

// The host's events of one block, in time order.
class InputList {
  public:
    void midi(std::uint32_t time, std::uint8_t status, std::uint8_t d1 = 0, std::uint8_t d2 = 0) {
        EventSlot slot{};
        slot.midi.header = {sizeof(clap_event_midi_t), time, CLAP_CORE_EVENT_SPACE_ID,
                            CLAP_EVENT_MIDI, 0};
        slot.midi.data[0] = status;
        slot.midi.data[1] = d1;
        slot.midi.data[2] = d2;
        events_.push_back(slot);
    }
    void note_on(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                 std::uint8_t velocity = 100) {
        midi(time, static_cast<std::uint8_t>(0x90 | channel), key, velocity);
    }
    void note_off(std::uint32_t time, std::uint8_t channel, std::uint8_t key) {
        midi(time, static_cast<std::uint8_t>(0x80 | channel), key, 0);
    }
    // A parameter value as a host sends it: choices and switches as plain
    // values, the rest normalised.
    void param(std::uint32_t time, std::size_t row, float plain) {
        const ParamSpec& spec = PARAM_SPECS[row];
        const bool plain_crossing =
            spec.kind.tag == ParamKind::Tag::Choice || spec.kind.tag == ParamKind::Tag::Bool;
        EventSlot slot{};
        slot.param.header = {sizeof(clap_event_param_value_t), time, CLAP_CORE_EVENT_SPACE_ID,
                             CLAP_EVENT_PARAM_VALUE, 0};
        slot.param.param_id = host_id(spec.id);
        slot.param.note_id = -1;
        slot.param.port_index = -1;
        slot.param.channel = -1;
        slot.param.key = -1;
        slot.param.value = plain_crossing ? plain : ParamSpec::convert_to_0to1(spec, plain);
        events_.push_back(slot);
    }

    std::size_t size() const { return events_.size(); }
    const clap_event_header_t& operator[](std::size_t i) const { return events_[i].header; }

    // The CLAP view of this list; valid while the list lives and is not changed.
    const clap_input_events_t* list() const {
        list_ = {const_cast<InputList*>(this),
                 [](const clap_input_events_t* l) {
                     return static_cast<std::uint32_t>(static_cast<InputList*>(l->ctx)->size());
                 },
                 [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                     const auto* self = static_cast<const InputList*>(l->ctx);
                     return i < self->size() ? &(*self)[i] : nullptr;
                 }};
        return &list_;
    }

  private:
    std::vector<EventSlot> events_;
    mutable clap_input_events_t list_{};
};

// What the plug-in pushes, copied into room reserved beforehand; an event
// that does not fit is refused, as a host with a full queue would.
class OutputList {
  public:
    explicit OutputList(std::size_t room = 16384) : slots_(room) {
        list_ = {this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                     auto* self = static_cast<OutputList*>(l->ctx);
                     if (e == nullptr || e->size > sizeof(EventSlot) ||
                         self->size_ == self->slots_.size())
                         return false;
                     std::memcpy(&self->slots_[self->size_++], e, e->size);
                     return true;
                 }};
    }
    OutputList(const OutputList&) = delete;
    OutputList& operator=(const OutputList&) = delete;

    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    const EventSlot& operator[](std::size_t i) const { return slots_[i]; }
    const clap_output_events_t* list() const { return &list_; }

  private:
    std::vector<EventSlot> slots_;
    std::size_t size_ = 0;
    clap_output_events_t list_{};
};

// The baseline of the benchmarks: a plain copy of a block's events from the
// input list to the output list, through the same CLAP tables.
inline void copy_events(const clap_input_events_t* in, const clap_output_events_t* out) {
    const std::uint32_t n = in->size(in);
    for (std::uint32_t i = 0; i < n; ++i)
        out->try_push(out, in->get(in, i));
}

// HOME pointed at a fresh folder for as long as this lives, so that the
// plug-in's per-user files (presets, logs) never touch the user's own.
class ScratchHome {
  public:
    ScratchHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tonwick-realtime-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
        path_ = pattern;
        std::filesystem::create_directories(path_ / "Library" / "Logs");
        if (const char* home = std::getenv("HOME")) previous_ = home;
        setenv("HOME", path_.c_str(), 1);
    }
    ~ScratchHome() {
        if (previous_.empty())
            unsetenv("HOME");
        else
            setenv("HOME", previous_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

  private:
    std::filesystem::path path_;
    std::string previous_;
};

// A host structure that offers no extension: the plug-in then behaves as in
// a DAW (27 parameters, state with the bypass trailer).
inline const clap_host_t* daw_host() {
    static const clap_host_t HOST = {
        {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION},
        nullptr,
        "tonwick real-time host",
        "tests",
        "",
        "1",
        [](const clap_host_t*, const char*) -> const void* { return nullptr; },
        [](const clap_host_t*) {},
        [](const clap_host_t*) {},
        [](const clap_host_t*) {},
    };
    return &HOST;
}

// One instance created through clap_entry and its factory.
class Plugin {
  public:
    explicit Plugin(const clap_host_t* host = daw_host()) {
        clap_entry.init("");
        const auto* factory = static_cast<const clap_plugin_factory_t*>(
            clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
        plugin = factory->create_plugin(factory, host, DESCRIPTOR.id);
        if (plugin == nullptr || !plugin->init(plugin))
            throw std::runtime_error("the plug-in could not be created");
        params = static_cast<const clap_plugin_params_t*>(
            plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state =
            static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    }
    ~Plugin() {
        if (active_) deactivate();
        plugin->destroy(plugin);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool activate(double rate, std::uint32_t max_frames) {
        active_ = plugin->activate(plugin, rate, 1, max_frames);
        if (active_) plugin->start_processing(plugin);
        return active_;
    }
    void deactivate() {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        active_ = false;
    }

    // The engine behind the tables, for what only the editor reaches (arming
    // the capture) and for looking at the result.
    Shared& shared() const { return *instance_of(plugin)->shared; }

    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;

  private:
    bool active_ = false;
};

// The buffers of one processing call: a silent stereo output and a playing
// transport at 120 beats per minute in 4/4, as a host that plays.
class Block {
  public:
    explicit Block(std::uint32_t max_frames) : left_(max_frames), right_(max_frames) {
        channels_[0] = left_.data();
        channels_[1] = right_.data();
        audio_.data32 = channels_.data();
        audio_.channel_count = 2;
        transport_.header = {sizeof transport_, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT,
                             0};
        transport_.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                           CLAP_TRANSPORT_IS_PLAYING;
        transport_.tempo = 120.0;
        transport_.tsig_num = 4;
        transport_.tsig_denom = 4;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    clap_process_status run(const Plugin& p, std::uint32_t frames, const InputList& in,
                            const OutputList& out) {
        clap_process_t process{};
        process.steady_time = -1;
        process.frames_count = frames;
        process.transport = &transport_;
        process.audio_outputs = &audio_;
        process.audio_outputs_count = 1;
        process.in_events = in.list();
        process.out_events = out.list();
        return p.plugin->process(p.plugin, &process);
    }

  private:
    std::vector<float> left_, right_;
    std::array<float*, 2> channels_{};
    clap_audio_buffer_t audio_{};
    clap_event_transport_t transport_{};
};

// ---- Scenarios ------------------------------------------------------------------

struct Scenario {
    std::string name;
    std::vector<InputList> prelude; // run once before the cycle
    std::vector<InputList> cycle;   // repeats for ever
};

// A ten-key chord for two hands, every key below the input split.
inline constexpr std::array<std::uint8_t, 10> TEN_KEYS{36, 43, 48, 52, 55, 60, 64, 67, 72, 76};

namespace detail {

// The settings every scenario starts from, sent as host parameter events:
// those of a fresh instance, whatever the user's default preset says.
inline InputList settings(std::initializer_list<std::pair<std::size_t, float>> changes) {
    InputList in;
    for (std::size_t row = 0; row < PARAM_COUNT; ++row) {
        float value = PARAM_SPECS[row].default_value;
        for (const auto& [changed, plain] : changes)
            if (changed == row) value = plain;
        in.param(0, row, value);
    }
    return in;
}

inline void press(InputList& in, std::uint32_t time, std::uint8_t channel = 0) {
    for (std::uint8_t key : TEN_KEYS)
        in.note_on(time, channel, key);
}
inline void release(InputList& in, std::uint32_t time, std::uint8_t channel = 0) {
    for (std::uint8_t key : TEN_KEYS)
        in.note_off(time, channel, key);
}

// Blocks of `frames` that cover `ms` milliseconds at `rate`, at least one.
inline std::size_t blocks_for(double ms, std::uint32_t frames, double rate) {
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(ms * rate / 1000.0 / static_cast<double>(frames))));
}

} // namespace detail

// The scenarios of the real-time checks, for blocks of `frames` at `rate`.
inline std::vector<Scenario> scenarios(std::uint32_t frames, double rate) {
    using detail::press;
    using detail::release;
    using detail::settings;
    std::vector<Scenario> all;
    const std::uint32_t middle = frames / 2;

    { // Nothing to do.
        Scenario s{"idle", {}, {}};
        s.prelude.push_back(settings({}));
        s.cycle.emplace_back();
        all.push_back(std::move(s));
    }
    { // Ten keys on the classic path, each block voicing at once.
        Scenario s{"ten-key chord, Stream", {}, {}};
        s.prelude.push_back(settings({{param::mode, 1.0f}}));
        press(s.cycle.emplace_back(), 0);
        release(s.cycle.emplace_back(), 0);
        all.push_back(std::move(s));
    }
    { // Ten keys collected by the buffer window; the release plays and ends them.
        Scenario s{"ten-key chord, Buffered", {}, {}};
        s.prelude.push_back(settings({{param::mode, 0.0f}}));
        press(s.cycle.emplace_back(), 0);
        release(s.cycle.emplace_back(), middle);
        all.push_back(std::move(s));
    }
    { // The chord path: a chord strummed over 100 ms in random order under
      // Lock Top; 200 ms later the three lowest keys move, the top stays.
        Scenario s{"strum 100 ms Random, Lock Top", {}, {}};
        s.prelude.push_back(
            settings({{param::strum, 100.0f}, {param::strumdir, 3.0f}, {param::lock, 1.0f}}));
        const std::size_t step = detail::blocks_for(200.0, frames, rate);
        s.cycle.resize(3 * step);
        press(s.cycle[0], 0);
        InputList& change = s.cycle[step];
        for (std::size_t i = 0; i < 3; ++i) {
            change.note_off(0, 0, TEN_KEYS[i]);
            change.note_on(0, 0, static_cast<std::uint8_t>(TEN_KEYS[i] + 2));
        }
        InputList& end = s.cycle[2 * step];
        for (std::size_t i = 0; i < TEN_KEYS.size(); ++i)
            end.note_off(0, 0, static_cast<std::uint8_t>(TEN_KEYS[i] + (i < 3 ? 2 : 0)));
        all.push_back(std::move(s));
    }
    { // Keyswitches switch the style of a held chord, each block voicing it
      // anew: whole-chord styles on the chord path, in Stream mode.
        Scenario s{"keyswitches on a held chord", {}, {}};
        s.prelude.push_back(settings({{param::mode, 1.0f}, {param::style, 7.0f}}));
        press(s.cycle.emplace_back(), 0);
        // The default layout gives key ksstart + n the style n; the round
        // ends on the style it started from.
        const auto start = static_cast<std::int32_t>(PARAM_SPECS[param::ksstart].default_value);
        for (std::int32_t style : {8, 11, 3, 7}) {
            InputList& in = s.cycle.emplace_back();
            const auto key = static_cast<std::uint8_t>(start + style);
            in.note_on(middle, 0, key);
            in.note_off(middle, 0, key);
        }
        release(s.cycle.back(), frames - 1);
        all.push_back(std::move(s));
    }
    { // Panic while a chord sounds: the all-notes-off burst on every channel.
        Scenario s{"panic burst", {}, {}};
        s.prelude.push_back(settings({{param::mode, 1.0f}}));
        press(s.cycle.emplace_back(), 0);
        s.cycle.emplace_back().param(0, param::panic, 1.0f);
        InputList& after = s.cycle.emplace_back();
        after.param(0, param::panic, 0.0f);
        release(after, 0);
        all.push_back(std::move(s));
    }
    // Four keys on each of the 16 channels in one block and released in the
    // next (a sixteen-track arrangement changing chords on the same beat),
    // voiced per channel as chords by a whole-chord style: in Stream mode each
    // key re-voices its channel at once, in Buffered mode the releases do.
    for (const float mode : {1.0f, 0.0f}) {
        Scenario s{mode == 1.0f ? "all 16 channels busy, Stream" : "all 16 channels busy, Buffered",
                   {},
                   {}};
        s.prelude.push_back(settings({{param::mode, mode}, {param::style, 7.0f}}));
        s.cycle.resize(2);
        InputList& on = s.cycle[0];
        InputList& off = s.cycle[1];
        for (std::uint8_t c = 0; c < 16; ++c)
            for (std::size_t k = 0; k < 4; ++k) {
                const auto key = static_cast<std::uint8_t>(TEN_KEYS[(c + k * 2) % 10]);
                on.note_on(c * frames / 16, c, key);
                off.note_off(c * frames / 16, c, key);
            }
        all.push_back(std::move(s));
    }
    return all;
}

} // namespace realtime
