// Loads the built libtonwick_plugin.so with dlopen and drives it as a DAW
// does: entry and factory, instance lifecycle, ports, processing with notes,
// MIDI, transport and parameter changes, the params extension for every
// parameter, and state save and load.

#include "clap_host.h"
#include "counting_allocator.h"
#include "params.h"
#include "processor.h"
#include "random_stream.h"
#include "scratch_home_environment.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using host::Block;
using host::EventSlot;
using host::Host;
using host::InputEvents;
using host::Library;
using host::MemoryStream;
using host::OutputEvents;
namespace fs = std::filesystem;

namespace {

constexpr clap_id BYPASS = 0x62797073;

clap_id id_of(std::size_t row) {
    std::uint32_t h = 0;
    for (char c : PARAM_SPECS[row].id)
        h = h * 31u + static_cast<unsigned char>(c);
    return h & 0x7FFFFFFFu;
}

// What the host puts in the audio outputs, so that the silence the plug-in
// writes shows.
constexpr float MARKER = 0.25f;

// The library, loaded once as a host would.
const Library& library() {
    static const Library loaded(TONWICK_PLUGIN_PATH);
    return loaded;
}

// One instance, created, initialised and activated, torn down as a DAW does.
class Plugin : public host::Plugin {
  public:
    explicit Plugin(Host& host, bool activate = true)
        : host::Plugin(library(), host, "com.orrevin.tonwick") {
        if (activate) start();
    }
    void start(double rate = 48000.0) {
        if (!activate(rate, 1, 4096)) throw std::runtime_error("activate");
        start_processing();
    }
    void stop() { deactivate(); }

    // One block; returns what the plug-in pushed.
    std::vector<EventSlot> run(InputEvents& in, std::uint32_t frames = 256,
                               std::optional<bool> playing = std::nullopt) {
        Block block(frames, MARKER);
        if (playing) block.playing(*playing);
        OutputEvents out;
        EXPECT_EQ(process(block, frames, in, out), CLAP_PROCESS_CONTINUE);
        last_left.assign(block.left().begin(), block.left().end());
        return {out.begin(), out.end()};
    }
    std::vector<EventSlot> run_empty(std::uint32_t frames = 256) {
        InputEvents none;
        return run(none, frames);
    }
    // Sets parameters through a block's input events, as automation does;
    // returns what that block sent back.
    std::vector<EventSlot> set(std::vector<std::pair<clap_id, double>> values) {
        InputEvents in;
        for (auto [id, v] : values)
            in.param(0, id, v);
        return run(in);
    }

    double value(clap_id id) const {
        double v = -12345.0;
        EXPECT_TRUE(params->get_value(plugin, id, &v)) << id;
        return v;
    }
    std::string text(clap_id id, double v, std::uint32_t capacity = 256) const {
        std::vector<char> buffer(capacity + 1, '#');
        if (!params->value_to_text(plugin, id, v, buffer.data(), capacity)) return "<false>";
        return buffer.data();
    }
    std::optional<double> parse(clap_id id, const char* text) const {
        double v = -12345.0;
        if (!params->text_to_value(plugin, id, text, &v)) return std::nullopt;
        return v;
    }
    std::vector<std::uint8_t> save() const {
        auto blob = host::Plugin::save();
        EXPECT_TRUE(blob.has_value());
        return blob.value_or(std::vector<std::uint8_t>{});
    }
    std::vector<double> all_values() const {
        std::vector<double> v;
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            v.push_back(value(id_of(i)));
        v.push_back(value(BYPASS));
        return v;
    }

    std::vector<float> last_left;
};

std::vector<MidiEvent> midi_of(std::span<const EventSlot> events) {
    std::vector<MidiEvent> out;
    for (const auto& e : events)
        if (e.header.type == CLAP_EVENT_MIDI) {
            auto m = e.as<clap_event_midi_t>();
            out.push_back({static_cast<std::int32_t>(e.header.time),
                           MidiMessage(m.data[0], m.data[1], m.data[2])});
        }
    return out;
}

std::vector<clap_event_param_value_t> values_of(std::span<const EventSlot> events) {
    std::vector<clap_event_param_value_t> out;
    for (const auto& e : events)
        if (e.header.type == CLAP_EVENT_PARAM_VALUE)
            out.push_back(e.as<clap_event_param_value_t>());
    return out;
}

// CLAP requires output events in time order.
void expect_time_order(std::span<const EventSlot> events) {
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].header.time, events[i].header.time) << "event " << i;
}

std::string as_text(const std::vector<std::uint8_t>& blob) {
    return std::string(blob.begin(), blob.end());
}

// The error log's lines since the last call; the log starts empty again.
std::vector<std::string> take_error_lines() {
    fs::path log = support::scratch_home() / "Library" / "Logs" / "Tonwick-errors.log";
    std::vector<std::string> lines;
    {
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
    }
    std::error_code ec;
    fs::remove(log, ec);
    return lines;
}

// The lines a fault barrier wrote: one per fault it stopped.
std::vector<std::string> fault_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.find(" 2.0.1 panic on thread \"") != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::uint8_t> expected_trailer(bool on) {
    std::vector<std::uint8_t> t(8, 0);
    std::string marker = "JUCEPrivateData";
    t.insert(t.end(), marker.begin(), marker.end());
    t.push_back(0);
    t.insert(t.end(), {0x01, 0x01});
    std::string name = "Bypass";
    t.insert(t.end(), name.begin(), name.end());
    t.insert(t.end(), {0x00, 0x01, 0x01, static_cast<std::uint8_t>(on ? 0x02 : 0x03), 0x00});
    t.insert(t.end(), {29, 0, 0, 0, 0, 0, 0, 0});
    t.insert(t.end(), marker.begin(), marker.end());
    return t;
}

} // namespace

// ---------------------------------------------------------------------------
// Entry and factory

TEST(Entry, OffersOneFactoryAndOneDescriptor) {
    const Library& lib = library();
    const clap_plugin_factory_t* factory = &lib.factory();
    EXPECT_EQ(lib.entry().clap_version.major, 1u);
    EXPECT_EQ(lib.entry().clap_version.minor, 2u);
    EXPECT_EQ(lib.entry().clap_version.revision, 2u);
    EXPECT_TRUE(lib.entry().init(""));
    for (const char* wrong :
         {"clap.plugin-factory.", "clap.plugin-factor", "", "clap.preset-discovery-factory"})
        EXPECT_EQ(lib.entry().get_factory(wrong), nullptr) << wrong;

    EXPECT_EQ(factory->get_plugin_count(factory), 1u);
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
    const auto* d = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_STREQ(d->id, "com.orrevin.tonwick");
    EXPECT_STREQ(d->name, "Tonwick");
    EXPECT_STREQ(d->vendor, "Orrevin");
    EXPECT_STREQ(d->version, "2.0.1");
    EXPECT_STREQ(d->description, "Tonwick");
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->manual_url, "");
    EXPECT_STREQ(d->support_url, "");
    ASSERT_NE(d->features, nullptr);
    EXPECT_STREQ(d->features[0], "instrument");
    EXPECT_STREQ(d->features[1], "synthesizer");
    EXPECT_EQ(d->features[2], nullptr);
}

TEST(Entry, CreatesOnlyForTheExactId) {
    const clap_plugin_factory_t* factory = &library().factory();
    Host host;
    for (const char* wrong : {"com.orrevin.tonwic", "com.orrevin.tonwick ", "com.orrevin.tonwickx",
                              "COM.ORREVIN.TONWICK", ""})
        EXPECT_EQ(factory->create_plugin(factory, host.clap(), wrong), nullptr) << wrong;
    EXPECT_EQ(factory->create_plugin(factory, host.clap(), nullptr), nullptr);
    const clap_plugin_t* p = factory->create_plugin(factory, host.clap(), "com.orrevin.tonwick");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->desc->id, "com.orrevin.tonwick");
    p->destroy(p);
}

TEST(Entry, ExportsNothingButTheEntry) {
    void* handle = library().handle();
    for (const char* name :
         {"factory_create", "plugin_process", "PARAM_SPECS", "DESCRIPTOR", "_ZN9ProcessorC1Ev",
          "_ZN6editor9error_logESt17basic_string_viewIcSt11char_traitsIcEE"})
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;
}

// ---------------------------------------------------------------------------
// Instance, extensions and ports

TEST(Instance, ListsItsExtensionsAndPorts) {
    Host host;
    Plugin p(host, false);
    for (const char* id : {"clap.state", "clap.params", "clap.note-ports", "clap.audio-ports"})
        EXPECT_NE(p.plugin->get_extension(p.plugin, id), nullptr) << id;
    for (const char* id : {"clap.latency", "clap.tail", "clap.note-name", "clap.params.",
                           "clap.stat", "clap.gui.", ""})
        EXPECT_EQ(p.plugin->get_extension(p.plugin, id), nullptr) << id;

    const auto* notes = static_cast<const clap_plugin_note_ports_t*>(
        p.plugin->get_extension(p.plugin, CLAP_EXT_NOTE_PORTS));
    EXPECT_EQ(notes->count(p.plugin, true), 1u);
    EXPECT_EQ(notes->count(p.plugin, false), 1u);
    clap_note_port_info_t n{};
    ASSERT_TRUE(notes->get(p.plugin, 0, true, &n));
    EXPECT_STREQ(n.name, "MIDI Input");
    EXPECT_EQ(n.id, 0u);
    EXPECT_EQ(n.supported_dialects, static_cast<std::uint32_t>(CLAP_NOTE_DIALECT_MIDI));
    EXPECT_EQ(n.preferred_dialect, static_cast<std::uint32_t>(CLAP_NOTE_DIALECT_MIDI));
    ASSERT_TRUE(notes->get(p.plugin, 0, false, &n));
    EXPECT_STREQ(n.name, "MIDI Output");
    EXPECT_FALSE(notes->get(p.plugin, 1, true, &n));
    EXPECT_FALSE(notes->get(p.plugin, 0, true, nullptr));

    const auto* audio = static_cast<const clap_plugin_audio_ports_t*>(
        p.plugin->get_extension(p.plugin, CLAP_EXT_AUDIO_PORTS));
    EXPECT_EQ(audio->count(p.plugin, true), 0u);
    EXPECT_EQ(audio->count(p.plugin, false), 1u);
    clap_audio_port_info_t a{};
    EXPECT_FALSE(audio->get(p.plugin, 0, true, &a));
    EXPECT_FALSE(audio->get(p.plugin, 1, false, &a));
    EXPECT_FALSE(audio->get(p.plugin, 0, false, nullptr));
    ASSERT_TRUE(audio->get(p.plugin, 0, false, &a));
    EXPECT_STREQ(a.name, "Output");
    EXPECT_EQ(a.channel_count, 2u);
    EXPECT_STREQ(a.port_type, "stereo");
    EXPECT_EQ(a.flags, static_cast<std::uint32_t>(CLAP_AUDIO_PORT_IS_MAIN));
    EXPECT_EQ(a.in_place_pair, CLAP_INVALID_ID);
}

// A new instance starts from the user's data folder: the factory presets
// are installed, and the default preset is loaded without being reported
// to the host as a change.
TEST(Instance, StartsFromTheUsersDefaultPreset) {
    fs::path folder = support::scratch_home() / "Library" / "Tonwick";
    fs::create_directories(folder);
    {
        std::ofstream preset(folder / "default.xml");
        preset << "<TonwickState style=\"0.2\" regsplit=\"0.5\" StateVersion=\"2\" "
                  "StyleCount=\"16\"/>";
    }
    struct Cleanup {
        fs::path file;
        ~Cleanup() { fs::remove(file); }
    } cleanup{folder / "default.xml"};

    Host host;
    Plugin p(host);
    EXPECT_EQ(p.value(id_of(param::style)), 3.0);
    EXPECT_FLOAT_EQ(p.value(id_of(param::regsplit)), 64.0f / 127.0f);
    EXPECT_TRUE(values_of(p.run_empty()).empty());
    EXPECT_TRUE(fs::is_regular_file(folder / "Presets" / "Piano Chords.xml"));
    EXPECT_TRUE(fs::is_regular_file(folder / "Presets" / "Locked Hands Melody.xml"));
}

TEST(Instance, LivesThroughRepeatedActivationAndReset) {
    Host host;
    Plugin p(host, false);
    // Whatever the frame counts, activation succeeds.
    EXPECT_TRUE(p.plugin->activate(p.plugin, 44100.0, 0, 0));
    p.plugin->deactivate(p.plugin);
    p.start(96000.0);
    InputEvents in;
    in.note_on(0, 0, 60, 0.8);
    p.run(in);
    p.plugin->reset(p.plugin);
    p.plugin->on_main_thread(p.plugin);
    p.stop();
    p.start(48000.0);
    EXPECT_EQ(p.plugin->process(p.plugin, nullptr), CLAP_PROCESS_CONTINUE);
}

// A rate that is no number, not positive or absurdly large would reach the
// conversions of times into samples; activation refuses it and the instance
// stays inactive. Every real rate works.
TEST(Instance, RefusesImpossibleSampleRates) {
    Host host;
    Plugin p(host, false);
    for (double rate : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -48000.0, 1e300, 4.1e6})
        EXPECT_FALSE(p.plugin->activate(p.plugin, rate, 1, 512)) << rate;
    for (double rate : {8000.0, 44100.0, 192000.0, 768000.0, 1.0}) {
        SCOPED_TRACE(rate);
        p.start(rate);
        p.set({{id_of(param::strum), 0.5}, {id_of(param::mode), 1.0}});
        InputEvents chord;
        for (int key : {60, 64, 67})
            chord.note_on(0, 0, key, 0.8);
        p.run(chord);
        InputEvents release;
        for (int key : {60, 64, 67})
            release.note_off(0, 0, key, 0.0);
        p.run(release);
        p.stop();
    }
}

// ---------------------------------------------------------------------------
// Processing

TEST(Processing, WritesSilenceIntoEveryChannel) {
    Host host;
    Plugin p(host);
    p.run_empty(128);
    for (std::size_t i = 0; i < 128; ++i)
        ASSERT_EQ(p.last_left[i], 0.0f) << i;
    EXPECT_EQ(p.last_left[128], MARKER); // nothing beyond the block
    p.run_empty(0);
    EXPECT_EQ(p.last_left[0], MARKER);
}

// With the host's bypass on, the output is the input as the shell read it:
// this shows how host note and MIDI events become engine MIDI.
TEST(Processing, ReadsHostNoteAndMidiEvents) {
    Host host;
    Plugin p(host);
    InputEvents in;
    in.param(0, BYPASS, 1.0);
    in.note_on(0, 0, 60, 0.0);    // velocity 0 still sounds: 1
    in.note_on(1, 15, 61, 1.0);   // 127, channel 16
    in.note_off(2, 0, 60, 0.004); // 0.508 rounds to 1
    in.note_off(3, 0, 61, 0.003); // 0.381 rounds to 0
    in.note_on(4, 0, -1, 0.5);    // wildcard key: dropped
    in.note_on(4, -1, 62, 0.5);   // wildcard channel: dropped
    in.note_on(4, 0, 128, 0.5);   // no such key: dropped
    in.note_on(4, 0, 63, std::nan(""));
    in.midi(5, 0x90, 0x3C, 0x80); // data byte with the high bit: dropped
    in.midi(5, 0xB2, 0x81, 0x10); // likewise the first one
    in.midi(5, 0xAF, 0xFF, 0xFF); // and both
    in.midi(6, 0xF8);             // clock passes as one byte
    in.midi(7, 0x3C, 0x40);       // data byte first: dropped
    in.midi(8, 0xC3, 0x05, 0x77); // program change: two bytes
    in.midi(9, 0xB0, 0x07, 0x64);
    clap_event_note_t foreign = InputEvents::note(CLAP_EVENT_NOTE_ON, 10, 0, 64, 1.0);
    foreign.header.space_id = 7; // not the core space: dropped
    in.add(foreign);
    clap_event_midi_t foreign_midi{};
    foreign_midi.header = {sizeof foreign_midi, 10, 7, CLAP_EVENT_MIDI, 0}; // likewise
    foreign_midi.data[0] = 0x90;
    foreign_midi.data[1] = 66;
    foreign_midi.data[2] = 100;
    in.add(foreign_midi);
    in.note_on(9999, 0, 65, 0.5); // beyond the block: last frame

    auto events = p.run(in, 100);
    expect_time_order(events);
    auto midi = midi_of(events);
    std::vector<MidiEvent> expected = {
        {0, MidiMessage(0x90, 60, 1)},
        {1, MidiMessage(0x9F, 61, 127)},
        {2, MidiMessage(0x80, 60, 1)},
        {3, MidiMessage(0x80, 61, 0)},
        {4, MidiMessage(0x90, 63, 1)},
        {6, MidiMessage(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0xF8}))},
        {8, MidiMessage(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0xC3, 0x05}))},
        {9, MidiMessage(0xB0, 0x07, 0x64)},
        {99, MidiMessage(0x90, 65, 64)},
    };
    ASSERT_EQ(midi.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(midi[i].offset, expected[i].offset) << i;
        EXPECT_EQ(midi[i].message.data_bytes[0], expected[i].message.data_bytes[0]) << i;
        EXPECT_EQ(midi[i].message.data_bytes[1], expected[i].message.data_bytes[1]) << i;
        EXPECT_EQ(midi[i].message.data_bytes[2], expected[i].message.data_bytes[2]) << i;
    }
    // Every MIDI event carries the full header of a CLAP MIDI event.
    for (const auto& e : events) {
        EXPECT_EQ(e.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
        if (e.header.type == CLAP_EVENT_MIDI) {
            EXPECT_EQ(e.header.size, sizeof(clap_event_midi_t));
            // The padding after the bytes goes out as 0, whatever the
            // message's length.
            const auto* raw = reinterpret_cast<const unsigned char*>(&e.midi);
            for (std::size_t b = offsetof(clap_event_midi_t, data) + 3;
                 b < sizeof(clap_event_midi_t); ++b)
                EXPECT_EQ(raw[b], 0) << b;
        }
    }
    EXPECT_EQ(p.value(BYPASS), 1.0);

    // A zero-frame block puts every event at time 0.
    InputEvents late;
    late.note_on(50, 0, 70, 0.5);
    auto zero = midi_of(p.run(late, 0));
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].offset, 0);
}

// The shell hands the engine exactly the host's events, transport state and
// parameter changes: its MIDI output equals that of a processor driven
// directly with the same input.
TEST(Processing, VoicesNotesAsTheEngineDoes) {
    Host host;
    Plugin p(host);
    Processor reference;
    reference.prepare_to_play(48000.0);

    struct Step {
        std::vector<std::tuple<std::uint32_t, int, double>> notes; // time, key (+on/-off), velocity
        std::vector<std::pair<std::size_t, double>> params;        // row, host value
        std::uint8_t playing;
    };
    const Step steps[] = {
        {{}, {{param::mode, 1.0}, {param::style, 3.0}}, 1},
        {{{10, 60, 0.8}, {10, 64, 0.7}, {40, 67, 0.6}}, {}, 1},
        {{}, {}, 2},
        {{{5, -64, 0.0}}, {{param::expand, 0.0}}, 1},
        {{{0, 72, 1.0}}, {{param::style, 12.0}}, 1},
        {{}, {}, 0}, // the transport stops: everything is silenced
        {{{3, -60, 0.0}, {3, -67, 0.0}, {3, -72, 0.0}}, {}, 0},
    };
    int voiced_note_ons = 0;
    for (const Step& step : steps) {
        InputEvents in;
        MidiBuffer input;
        for (auto [row, v] : step.params) {
            in.param(0, id_of(row), v);
            double x = v;
            if (PARAM_SPECS[row].kind.tag == ParamKind::Tag::Choice)
                x /= PARAM_SPECS[row].kind.count - 1;
            reference.params.set_normalized(row, static_cast<float>(x));
        }
        for (auto [time, key, velocity] : step.notes) {
            auto v = static_cast<std::uint8_t>(std::round(velocity * 127));
            if (key > 0) {
                in.note_on(time, 0, key, velocity);
                input.add(MidiMessage::note_on(1, key, v < 1 ? 1 : v), time);
            } else {
                in.note_off(time, 0, -key, velocity);
                input.add(MidiMessage::note_off(1, -key, v), time);
            }
        }
        Block block(512);
        if (step.playing != 2) block.playing(step.playing == 1);
        OutputEvents out;
        auto process = block.process(512, in, out);
        ASSERT_EQ(p.plugin->process(p.plugin, &process), CLAP_PROCESS_CONTINUE);

        MidiBuffer output;
        reference.process_block_into(input, 512, step.playing, output);
        auto got = midi_of(out.events());
        ASSERT_EQ(got.size(), output.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, output[i].offset < 0 ? 0 : output[i].offset) << i;
            EXPECT_EQ(got[i].message.data_bytes[0], output[i].message.data_bytes[0]) << i;
            EXPECT_EQ(got[i].message.data_bytes[1], output[i].message.data_bytes[1]) << i;
            EXPECT_EQ(got[i].message.data_bytes[2], output[i].message.data_bytes[2]) << i;
            if (got[i].message.is_note_on() && got[i].message.data_bytes[2] > 0) ++voiced_note_ons;
        }
        expect_time_order(out.events());
        // Host changes are never echoed back.
        EXPECT_TRUE(values_of(out.events()).empty());
    }
    // Three keys became more voices than keys.
    EXPECT_GT(voiced_note_ons, 4);
}

TEST(Processing, ChangesMadeInsideComeBackAsValueEventsBeforeTheMidi) {
    Host host;
    Plugin p(host);
    // Learned controllers: CC 20 moves the style, CC 21 the expand switch.
    std::string doc = as_text(p.save());
    auto end = doc.find("</TonwickState>");
    ASSERT_NE(end, std::string::npos);
    doc.insert(end, "<MidiLink cc=\"20\" param=\"style\"/><MidiLink cc=\"21\" param=\"expand\"/>");
    ASSERT_TRUE(p.load(std::vector<std::uint8_t>(doc.begin(), doc.end())));
    ASSERT_TRUE(values_of(p.run_empty()).empty());

    InputEvents in;
    in.midi(2, 0xB0, 7, 100); // not learned: passes through
    in.midi(3, 0xB0, 20, 127);
    in.midi(4, 0xB0, 21, 40); // expand 40/127: off for the host
    auto events = p.run(in);
    expect_time_order(events);
    auto values = values_of(events);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].param_id, id_of(param::style));
    EXPECT_EQ(values[0].value, 15.0);
    EXPECT_EQ(values[1].param_id, id_of(param::expand));
    EXPECT_EQ(values[1].value, 0.0);
    for (const auto& v : values) {
        EXPECT_EQ(v.header.time, 0u);
        EXPECT_EQ(v.header.size, sizeof(clap_event_param_value_t));
        EXPECT_EQ(v.cookie, nullptr);
        EXPECT_EQ(v.note_id, -1);
        EXPECT_EQ(v.port_index, -1);
        EXPECT_EQ(v.channel, -1);
        EXPECT_EQ(v.key, -1);
    }
    ASSERT_FALSE(midi_of(events).empty());
    EXPECT_EQ(events.front().header.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(p.value(id_of(param::style)), 15.0);
    EXPECT_EQ(p.value(id_of(param::expand)), 0.0);

    // Reported once; a switch that moves within its side stays quiet.
    InputEvents again;
    again.midi(0, 0xB0, 21, 20);
    EXPECT_TRUE(values_of(p.run(again)).empty());
    InputEvents on;
    on.midi(0, 0xB0, 21, 100);
    auto switched = values_of(p.run(on));
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].value, 1.0);

    // Strum Keys switches style and range inside the engine; the host hears
    // of those, not of its own change.
    auto strum = values_of(p.set({{id_of(param::strumkeys), 1.0}}));
    std::set<clap_id> ids;
    for (const auto& v : strum)
        ids.insert(v.param_id);
    EXPECT_EQ(ids, (std::set<clap_id>{id_of(param::style), id_of(param::lownote),
                                      id_of(param::highnote)}));
}

TEST(Processing, PendingChangesWaitForAnOutputList) {
    Host host;
    Plugin p(host);
    std::string doc = as_text(p.save());
    doc.insert(doc.find("</TonwickState>"), "<MidiLink cc=\"20\" param=\"qroot\"/>");
    ASSERT_TRUE(p.load(std::vector<std::uint8_t>(doc.begin(), doc.end())));
    InputEvents in;
    in.midi(0, 0xB0, 20, 127);
    Block block(64);
    OutputEvents unused;
    auto process = block.process(64, in, unused);
    process.out_events = nullptr;
    EXPECT_EQ(p.plugin->process(p.plugin, &process), CLAP_PROCESS_CONTINUE);
    auto values = values_of(p.run_empty());
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, 11.0);
}

TEST(Processing, IgnoresUnusableParameterValues) {
    Host host;
    Plugin p(host);
    p.set({{id_of(param::buffer), std::nan("")},
           {id_of(param::style), INFINITY},
           {id_of(param::lock), -INFINITY},
           {0x12345, 0.5}});
    EXPECT_EQ(p.value(id_of(param::style)), 0.0);
    EXPECT_EQ(p.value(id_of(param::lock)), 0.0);
    EXPECT_FLOAT_EQ(p.value(id_of(param::buffer)), 25.0f / 95.0f);
    // Out-of-range values are clamped, switches show one side.
    p.set({{id_of(param::style), 99.0}, {id_of(param::expand), 0.3}, {id_of(param::maxlow), 7.0}});
    EXPECT_EQ(p.value(id_of(param::style)), 15.0);
    EXPECT_EQ(p.value(id_of(param::expand)), 0.0);
    EXPECT_EQ(p.value(id_of(param::maxlow)), 1.0);
}

// What sounds at an instrument that stacks voices: a note-on starts one more
// voice of (channel, pitch), a note-off ends one, All Notes Off and All Sound
// Off end every note of their channel.
struct Sounding {
    std::map<std::pair<int, int>, int> voices;

    void hear(std::span<const EventSlot> events) {
        for (const MidiEvent& e : midi_of(events)) {
            const std::uint8_t* b = e.message.data_bytes;
            const int channel = b[0] & 0x0F;
            if ((b[0] & 0xF0) == 0x90 && b[2] != 0) {
                ++voices[{channel, b[1]}];
            } else if ((b[0] & 0xE0) == 0x80) {
                auto it = voices.find({channel, b[1]});
                if (it != voices.end() && --it->second == 0) voices.erase(it);
            } else if ((b[0] & 0xF0) == 0xB0 && (b[1] == 123 || b[1] == 120)) {
                std::erase_if(voices, [&](const auto& v) { return v.first.first == channel; });
            }
        }
    }
};

std::set<int> note_offs_of(std::span<const EventSlot> events) {
    std::set<int> pitches;
    for (const MidiEvent& e : midi_of(events))
        if ((e.message.data_bytes[0] & 0xF0) == 0x80) pitches.insert(e.message.data_bytes[1]);
    return pitches;
}

// A held key's voiced notes end when the host bypasses the plug-in, loads a
// state whose trailer says bypass, or deactivates and activates it: the next
// block sends the all-notes-off burst with a note-off for every voiced pitch.
// Whatever comes next starts clean, and once the key is up nothing sounds.
TEST(HangingNotes, EndWhenTheHostBypassesReloadsOrRestarts) {
    enum class Action { bypass, bypassed_state, restart };
    for (Action action : {Action::bypass, Action::bypassed_state, Action::restart}) {
        SCOPED_TRACE(static_cast<int>(action));
        Host host;
        Plugin p(host);
        Sounding sounding;
        p.set({{id_of(param::mode), 1.0}}); // Stream: voiced at once
        InputEvents press;
        press.note_on(0, 0, 60, 0.8);
        auto played = p.run(press);
        sounding.hear(played);
        ASSERT_EQ(sounding.voices.size(), 3u); // 48 60 72

        InputEvents next;
        if (action == Action::bypass) next.param(0, BYPASS, 1.0);
        if (action == Action::bypassed_state) {
            auto blob = p.save();
            blob.resize(blob.size() - 60);
            auto on = expected_trailer(true);
            blob.insert(blob.end(), on.begin(), on.end());
            ASSERT_TRUE(p.load(blob));
        }
        if (action == Action::restart) {
            p.stop();
            p.start(44100.0);
        }
        auto burst = p.run(next);
        sounding.hear(burst);
        EXPECT_EQ(note_offs_of(burst), (std::set<int>{48, 60, 72}));
        EXPECT_TRUE(sounding.voices.empty());
        // One burst only.
        EXPECT_TRUE(note_offs_of(p.run_empty()).empty());

        InputEvents release;
        release.note_off(0, 0, 60, 0.0);
        if (action != Action::restart) release.param(1, BYPASS, 0.0);
        sounding.hear(p.run(release));
        auto again = p.run(press);
        sounding.hear(again);
        EXPECT_EQ(sounding.voices.size(), 3u);
        sounding.hear(p.run(release));
        EXPECT_TRUE(sounding.voices.empty());
    }
}

// A key pressed while the host bypasses the plug-in went out unvoiced; its
// release comes after bypass is off, to an engine that never voiced it. The
// first block after bypass ends it with the burst, as the engine's own bypass
// switch does; a key pressed and released under bypass leaves nothing behind.
TEST(HangingNotes, AKeyPressedUnderHostBypassEndsWhenBypassGoesOff) {
    Host host;
    Plugin p(host);
    p.set({{id_of(param::lock), 1.0}, {BYPASS, 1.0}});
    Sounding sounding;
    InputEvents press;
    press.note_on(0, 0, 91, 0.8);
    press.note_on(1, 0, 50, 0.8);
    press.note_off(2, 0, 50, 0.0);
    sounding.hear(p.run(press));
    EXPECT_EQ(sounding.voices.size(), 1u);

    InputEvents leave;
    leave.param(0, BYPASS, 0.0);
    auto burst = p.run(leave);
    sounding.hear(burst);
    EXPECT_EQ(note_offs_of(burst), (std::set<int>{91}));
    EXPECT_TRUE(sounding.voices.empty());
    InputEvents release;
    release.note_off(0, 0, 91, 0.0);
    sounding.hear(p.run(release));
    EXPECT_TRUE(sounding.voices.empty());
    EXPECT_TRUE(note_offs_of(p.run_empty()).empty());
}

// A block that brings more events than the input room holds (4064 beside
// the page keyboard's 32) keeps its note-offs, and the note-ons they end,
// over controllers: the last controller is lost, no note hangs, and nothing
// is allocated.
TEST(HangingNotes, AFloodedBlockKeepsItsNoteOffs) {
    Host host;
    Plugin p(host);
    p.set({{id_of(param::mode), 1.0}});
    InputEvents flood;
    flood.note_on(0, 0, 60, 0.8);
    for (int i = 0; i < 4063; ++i)
        flood.midi(1 + i / 20, 0xB0, 7, static_cast<std::uint8_t>(i % 128));
    flood.note_off(255, 0, 60, 0.0);
    ASSERT_EQ(flood.size(), 4065u);

    Block block(256);
    OutputEvents out;
    EXPECT_EQ(counting::during([&] { p.process(block, 256, flood, out); }).total(), 0u);
    Sounding sounding;
    sounding.hear(out.events());
    EXPECT_TRUE(sounding.voices.empty());
    EXPECT_EQ(note_offs_of(out.events()), (std::set<int>{48, 60, 72}));
    const auto midi = midi_of(out.events());
    const auto controllers = std::count_if(midi.begin(), midi.end(), [](const MidiEvent& e) {
        return (e.message.data_bytes[0] & 0xF0) == 0xB0;
    });
    EXPECT_EQ(controllers, 4062);
}

// A fault escaping the processing call leaves the instance passing note and
// MIDI events through unchanged for the rest of its life.
TEST(Processing, AFaultSwitchesToPassThroughForGood) {
    Host host;
    Plugin p(host);
    take_error_lines();

    InputEvents in;
    in.midi(0, 0xB0, 7, 100); // passes through, so something is pushed
    Block block(64);
    OutputEvents failing;
    failing.on_push = [](const clap_event_header_t&) { throw std::runtime_error("host fault"); };
    auto process = block.process(64, in, failing);
    EXPECT_EQ(p.plugin->process(p.plugin, &process), CLAP_PROCESS_CONTINUE);

    // The fault itself, then what it means for the instance.
    auto lines = take_error_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\": caught in plugin_process: exception of type "
                            "std::runtime_error: host fault"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" 2.0.1 the MIDI engine failed; MIDI now passes through unchanged "
                            "(remove and re-insert the plugin)"),
              std::string::npos)
        << lines[1];

    InputEvents through;
    through.note_on(3, 2, 61, 0.5);
    through.param(4, id_of(param::style), 5.0);
    through.midi(5, 0xB1, 1, 2);
    through.note_off(6, 2, 61, 0.25);
    clap_event_note_t choke = InputEvents::note(CLAP_EVENT_NOTE_CHOKE, 7, 0, 1, 0);
    through.add(choke);
    auto events = p.run(through, 64);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].header.type, CLAP_EVENT_NOTE_ON);
    EXPECT_EQ(events[0].header.time, 3u);
    EXPECT_EQ(events[0].as<clap_event_note_t>().velocity, 0.5);
    EXPECT_EQ(events[1].header.type, CLAP_EVENT_MIDI);
    EXPECT_EQ(events[2].header.type, CLAP_EVENT_NOTE_OFF);
    EXPECT_EQ(events[2].as<clap_event_note_t>().velocity, 0.25);
    // Audio outputs keep what the host put there; parameters stay usable.
    EXPECT_EQ(p.last_left[0], MARKER);
    EXPECT_EQ(p.value(id_of(param::style)), 0.0);
    EXPECT_EQ(p.save().empty(), false);
}

// Where the host's own code throws inside a callback, the callback answers
// its fallback, the fault is logged once in the fault hook's form, and the
// instance goes on working.
[[noreturn]] void host_fault() {
    throw std::runtime_error("host fault");
}

TEST(Barrier, AFaultInACallbackIsLoggedOnceAndAnswersTheFallback) {
    clap_host_t faulty_host{};
    faulty_host.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
    faulty_host.get_extension = [](const clap_host_t*, const char*) -> const void* {
        host_fault();
    };
    const auto* factory = &library().factory();
    const clap_plugin_t* faulty =
        factory->create_plugin(factory, &faulty_host, "com.orrevin.tonwick");
    ASSERT_NE(faulty, nullptr);
    const auto* faulty_params =
        static_cast<const clap_plugin_params_t*>(faulty->get_extension(faulty, CLAP_EXT_PARAMS));
    const auto* faulty_state =
        static_cast<const clap_plugin_state_t*>(faulty->get_extension(faulty, CLAP_EXT_STATE));

    Host host;
    Plugin p(host);
    clap_ostream_t failing_write{
        nullptr,
        [](const clap_ostream_t*, const void*, std::uint64_t) -> std::int64_t { host_fault(); }};
    clap_istream_t failing_read{
        nullptr, [](const clap_istream_t*, void*, std::uint64_t) -> std::int64_t { host_fault(); }};
    clap_input_events_t failing_events{
        nullptr, [](const clap_input_events_t*) -> std::uint32_t { host_fault(); },
        [](const clap_input_events_t*, std::uint32_t) -> const clap_event_header_t* {
            host_fault();
        }};

    struct Case {
        const char* callback;
        std::function<std::int64_t()> call;
        std::int64_t fallback;
    };
    const Case cases[] = {
        {"params_count", [&] { return std::int64_t{faulty_params->count(faulty)}; }, 26},
        {"params_get_info",
         [&] {
             clap_param_info_t info{};
             return std::int64_t{faulty_params->get_info(faulty, 26, &info)};
         },
         false},
        {"state_save",
         [&] {
             MemoryStream stream;
             return std::int64_t{faulty_state->save(faulty, &stream.out)};
         },
         false},
        {"state_save", [&] { return std::int64_t{p.state->save(p.plugin, &failing_write)}; },
         false},
        {"state_load", [&] { return std::int64_t{p.state->load(p.plugin, &failing_read)}; }, false},
        {"params_flush",
         [&] {
             p.params->flush(p.plugin, &failing_events, nullptr);
             return std::int64_t{0};
         },
         0},
    };
    take_error_lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        EXPECT_EQ(c.call(), c.fallback);
        auto lines = take_error_lines();
        auto faults = fault_lines(lines);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_NE(faults[0].find("\": caught in " + std::string(c.callback) +
                                 ": exception of type std::runtime_error: host fault"),
                  std::string::npos)
            << faults[0];
    }

    // Nothing was left half done: both instances go on as before.
    EXPECT_FALSE(p.save().empty());
    EXPECT_EQ(p.value(id_of(param::style)), 0.0);
    p.set({{id_of(param::style), 4.0}});
    EXPECT_EQ(p.value(id_of(param::style)), 4.0);
    double v = -1.0;
    EXPECT_TRUE(faulty_params->get_value(faulty, id_of(param::style), &v));
    faulty->destroy(faulty);
    EXPECT_TRUE(take_error_lines().empty());
}

// ---------------------------------------------------------------------------
// Parameters

TEST(Params, CountsTheHostBypassOnlyOutsideTheStandalone) {
    Host daw;
    Plugin p(daw, false);
    EXPECT_EQ(p.params->count(p.plugin), 27u);
    clap_param_info_t info{};
    ASSERT_TRUE(p.params->get_info(p.plugin, 26, &info));
    EXPECT_EQ(info.id, 0x62797073u);
    EXPECT_STREQ(info.name, "Bypass");
    EXPECT_EQ(info.flags, static_cast<std::uint32_t>(CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS |
                                                     CLAP_PARAM_IS_AUTOMATABLE));
    EXPECT_EQ(info.min_value, 0.0);
    EXPECT_EQ(info.max_value, 1.0);
    EXPECT_EQ(info.default_value, 0.0);
    EXPECT_FALSE(p.params->get_info(p.plugin, 27, &info));
    EXPECT_FALSE(p.params->get_info(p.plugin, 0, nullptr));

    Host standalone(true);
    Plugin s(standalone, false);
    EXPECT_EQ(s.params->count(s.plugin), 26u);
    EXPECT_FALSE(s.params->get_info(s.plugin, 26, &info));
    EXPECT_TRUE(s.params->get_info(s.plugin, 25, &info));
    // The bypass id is still understood there.
    EXPECT_EQ(s.value(BYPASS), 0.0);
    EXPECT_EQ(s.text(BYPASS, 1.0), "On");
}

TEST(Params, DescribesEveryRow) {
    EXPECT_EQ(id_of(param::mode), 3357091u);
    EXPECT_EQ(id_of(param::lock), 3327275u);
    EXPECT_EQ(id_of(param::bypass), 773352680u);
    EXPECT_EQ(id_of(param::style), 109780401u);

    Host host;
    Plugin p(host, false);
    std::set<clap_id> ids{BYPASS};
    for (std::uint32_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamSpec& spec = PARAM_SPECS[i];
        clap_param_info_t info;
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_TRUE(p.params->get_info(p.plugin, i, &info));
        SCOPED_TRACE(std::string(spec.id));
        EXPECT_EQ(info.id, id_of(i));
        EXPECT_TRUE(ids.insert(info.id).second);
        EXPECT_EQ(std::string(info.name), spec.name);
        EXPECT_EQ(info.module[0], '\0');
        EXPECT_EQ(info.cookie, nullptr);
        EXPECT_EQ(info.min_value, 0.0);
        std::uint32_t stepped = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
        switch (spec.kind.tag) {
        case ParamKind::Tag::Bool:
            EXPECT_EQ(info.flags, stepped);
            EXPECT_EQ(info.max_value, 1.0);
            EXPECT_EQ(info.default_value, spec.default_value);
            break;
        case ParamKind::Tag::Choice:
            EXPECT_EQ(info.flags, stepped);
            EXPECT_EQ(info.max_value, spec.kind.count - 1.0);
            EXPECT_EQ(info.default_value, spec.default_value);
            break;
        default:
            EXPECT_EQ(info.flags, static_cast<std::uint32_t>(CLAP_PARAM_IS_AUTOMATABLE));
            EXPECT_EQ(info.max_value, 1.0);
            EXPECT_EQ(info.default_value, ParamSpec::default_normalized(spec));
        }
        // A fresh instance reports each default.
        EXPECT_EQ(p.value(info.id), info.default_value);
    }
    double out = 7.0;
    EXPECT_FALSE(p.params->get_value(p.plugin, 0x7777, &out));
    EXPECT_EQ(out, 7.0);
}

// For every parameter: a value set by automation reads back, its text parses
// back to it, and a saved state carries it into a new instance.
TEST(Params, EveryValueRoundTripsThroughTextAndState) {
    Host host;
    Plugin p(host);
    std::vector<std::pair<clap_id, double>> values;
    for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
        const ParamSpec& spec = PARAM_SPECS[i];
        double v = 0.0;
        switch (spec.kind.tag) {
        case ParamKind::Tag::Bool:
            v = spec.default_value >= 0.5f ? 0.0 : 1.0;
            break;
        case ParamKind::Tag::Choice:
            v = spec.kind.count - 1.0;
            break;
        case ParamKind::Tag::Int:
            v = ParamSpec::convert_to_0to1(spec, static_cast<float>(spec.kind.int_min + 1));
            break;
        case ParamKind::Tag::Float:
            v = ParamSpec::convert_to_0to1(spec, 52.5f);
            break;
        }
        values.push_back({id_of(i), v});
    }
    values.push_back({BYPASS, 1.0});
    // Strum Keys would move the style and range inside the engine.
    std::vector<std::pair<clap_id, double>> automated;
    for (auto [id, v] : values)
        if (id != id_of(param::strumkeys)) automated.push_back({id, v});
    p.set(automated);
    for (auto [id, v] : values) {
        SCOPED_TRACE(id);
        if (id != id_of(param::strumkeys)) {
            EXPECT_EQ(p.value(id), v);
        }
        std::string text = p.text(id, v);
        ASSERT_NE(text, "<false>");
        auto parsed = p.parse(id, text.c_str());
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, v) << text;
    }
    EXPECT_EQ(
        p.text(id_of(param::buffer), ParamSpec::convert_to_0to1(PARAM_SPECS[param::buffer], 52.5f)),
        "52.50");

    Plugin copy(host);
    ASSERT_TRUE(copy.load(p.save()));
    EXPECT_EQ(copy.all_values(), p.all_values());
}

TEST(Params, ValueTexts) {
    Host host;
    Plugin p(host, false);
    struct Case {
        clap_id id;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {id_of(param::buffer), 0.0, "5.00"},
        {id_of(param::buffer), 1.0, "100.00"},
        {id_of(param::buffer), 0.5, "52.50"},
        {id_of(param::intrans), 0.5, "0"},
        {id_of(param::intrans), 0.0, "-3"},
        {id_of(param::strumshape), 0.0, "-100"},
        {id_of(param::style), 2.6, "Octave Stack"},
        {id_of(param::style), 2.5, "Octave Stack"},
        {id_of(param::style), 99.0, "Locked Hands"},
        {id_of(param::style), -4.0, "Spread (Cinematic)"},
        {id_of(param::mode), 1.0, "Stream (Immediate)"},
        {id_of(param::qroot), 1.0, "C#"},
        {id_of(param::qscale), 15.0, "Diminished (Half-Whole)"},
        {id_of(param::strumdir), 3.0, "Random"},
        {id_of(param::lock), 2.0, "Lock Bottom"},
        {id_of(param::expand), 0.5, "On"},
        {id_of(param::expand), 0.49, "Off"},
        {BYPASS, 0.5, "On"},
        {BYPASS, 0.0, "Off"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.text(c.id, c.value), c.text) << c.id << " " << c.value;

    EXPECT_EQ(p.text(BYPASS, 0.0, 2), "O");
    EXPECT_EQ(p.text(id_of(param::style), 6.0, 4), "Top");
    EXPECT_EQ(p.text(BYPASS, 0.0, 0), "<false>");
    EXPECT_EQ(p.text(0x7777, 0.0), "<false>");
    EXPECT_EQ(p.text(id_of(param::buffer), std::nan("")), "<false>");
    char buffer[8];
    EXPECT_FALSE(p.params->value_to_text(p.plugin, BYPASS, 0.0, nullptr, 8));
    EXPECT_TRUE(p.params->value_to_text(p.plugin, BYPASS, 1.0, buffer, 8));
}

TEST(Params, TextsToValues) {
    Host host;
    Plugin p(host, false);
    auto norm = [](std::size_t row, float plain) {
        return static_cast<double>(ParamSpec::convert_to_0to1(PARAM_SPECS[row], plain));
    };
    struct Case {
        clap_id id;
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {id_of(param::expand), "  TRUE  ", 1.0},
        {id_of(param::expand), "\tyes\n", 1.0},
        {id_of(param::expand), "On", 1.0},
        {id_of(param::expand), "1", 1.0},
        {id_of(param::expand), "enabled", 0.0},
        {id_of(param::expand), "", 0.0},
        {BYPASS, "on", 1.0},
        {BYPASS, "off", 0.0},
        {id_of(param::style), "Guitar", 12.0},
        {id_of(param::style), "\xC2\xA0Guitar ", 12.0}, // no-break space trimmed
        {id_of(param::style), "guitar", std::nullopt},
        {id_of(param::style), "3.7", 3.7},
        {id_of(param::style), "+2", 2.0},
        {id_of(param::style), "1e1", 10.0},
        {id_of(param::style), "99", 15.0}, // clamped to the list
        {id_of(param::style), "-2", 0.0},
        {id_of(param::style), "inf", std::nullopt},
        {id_of(param::style), "-infinity", std::nullopt},
        {id_of(param::style), "nan", std::nullopt},
        {id_of(param::style), "1e999", std::nullopt},
        {id_of(param::style), "3 4", std::nullopt},
        {id_of(param::style), "0x3", std::nullopt},
        {id_of(param::lock), "Lock Top", 1.0},
        {id_of(param::regsplit), "64abc", norm(param::regsplit, 64)},
        {id_of(param::regsplit), "  64  ", norm(param::regsplit, 64)},
        {id_of(param::regsplit), "abc", 0.0},
        {id_of(param::regsplit), "500", 1.0},
        {id_of(param::buffer), "30", norm(param::buffer, 30)},
        {id_of(param::buffer), "30.004ms", norm(param::buffer, 30)},
        {id_of(param::buffer), "1e999", std::nullopt},
        {id_of(param::intrans), "-3", 0.0},
        {0x7777, "1", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = p.parse(c.id, c.text);
        EXPECT_EQ(got.has_value(), c.value.has_value()) << c.text;
        if (got && c.value) {
            EXPECT_DOUBLE_EQ(*got, *c.value) << c.text;
        }
    }
    double out = 0;
    EXPECT_FALSE(p.params->text_to_value(p.plugin, BYPASS, nullptr, &out));
}

TEST(Params, GetValueShowsPlainChoicesAndNormalisedRest) {
    Host host;
    Plugin p(host);
    auto cluster = p.parse(id_of(param::style), "Cluster");
    ASSERT_TRUE(cluster);
    p.set({{id_of(param::style), *cluster}});
    EXPECT_EQ(p.value(id_of(param::style)), 2.0);
    EXPECT_EQ(p.value(id_of(param::buffer)),
              static_cast<double>(ParamSpec::convert_to_0to1(PARAM_SPECS[param::buffer], 30.0f)));
}

TEST(Params, FlushAppliesValuesAndReportsChanges) {
    Host host;
    Plugin p(host, false);
    InputEvents in;
    in.param(0, id_of(param::qscale), 4.0);
    in.param(0, BYPASS, 1.0);
    in.note_on(0, 0, 60, 1.0); // no block to go to
    OutputEvents out;
    p.params->flush(p.plugin, in.list(), out.list());
    EXPECT_EQ(p.value(id_of(param::qscale)), 4.0);
    EXPECT_EQ(p.value(BYPASS), 1.0);
    EXPECT_TRUE(out.empty());
    p.params->flush(p.plugin, nullptr, nullptr);
    InputEvents off;
    off.param(0, BYPASS, 0.0);
    p.params->flush(p.plugin, off.list(), nullptr);
    EXPECT_EQ(p.value(BYPASS), 0.0);

    // A change made inside (a learned controller) reaches a later flush.
    std::string doc = as_text(p.save());
    doc.insert(doc.find("</TonwickState>"), "<MidiLink cc=\"9\" param=\"maxhigh\"/>");
    ASSERT_TRUE(p.load(std::vector<std::uint8_t>(doc.begin(), doc.end())));
    p.start();
    InputEvents cc;
    cc.midi(0, 0xB0, 9, 0);
    Block block(32);
    auto process = block.process(32, cc, out);
    process.out_events = nullptr;
    p.plugin->process(p.plugin, &process);
    p.stop();
    p.params->flush(p.plugin, nullptr, out.list());
    auto values = values_of(out.events());
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].param_id, id_of(param::maxhigh));
    EXPECT_EQ(values[0].value, 0.0);
}

// ---------------------------------------------------------------------------
// State

TEST(State, SavesTheDocumentAndInADawTheTrailer) {
    Host daw;
    Plugin p(daw);
    auto blob = p.save();
    ASSERT_GT(blob.size(), 61u);
    std::vector<std::uint8_t> tail(blob.end() - 60, blob.end());
    EXPECT_EQ(tail, expected_trailer(false));
    EXPECT_EQ(blob[blob.size() - 61], 0);
    EXPECT_NE(as_text(blob).find("<TonwickState"), std::string::npos);
    EXPECT_EQ(std::count(blob.begin(), blob.end() - 60, 0), 1);

    p.set({{BYPASS, 1.0}});
    auto on = p.save();
    EXPECT_EQ(std::vector<std::uint8_t>(on.end() - 60, on.end()), expected_trailer(true));

    Host standalone(true);
    Plugin s(standalone, false);
    auto plain = s.save();
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.end() - 1),
              std::vector<std::uint8_t>(blob.begin(), blob.end() - 61));
}

TEST(State, WritesThroughShortWritesAndStopsAtAFailedOne) {
    Host host;
    Plugin p(host, false);
    auto whole = p.save();
    MemoryStream pieces;
    pieces.piece = 7;
    EXPECT_TRUE(p.state->save(p.plugin, &pieces.out));
    EXPECT_EQ(pieces.data, whole);

    MemoryStream failing;
    failing.fail_after = 100;
    failing.piece = 50;
    EXPECT_FALSE(p.state->save(p.plugin, &failing.out));
    clap_ostream_t no_write{nullptr, nullptr};
    EXPECT_FALSE(p.state->save(p.plugin, &no_write));
}

TEST(State, LoadsInAnyChunkingAndAsksForOneRescan) {
    Host host;
    Plugin source(host);
    source.set({{id_of(param::style), 5.0},
                {id_of(param::buffer), 0.5},
                {id_of(param::lownote), 0.25},
                {BYPASS, 1.0}});
    auto blob = source.save();

    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        Host other;
        Plugin target(other);
        ASSERT_TRUE(target.load(blob, piece));
        EXPECT_EQ(target.all_values(), source.all_values());
        // The rescan waits for the host's next turn of its main loop: a host
        // restoring a project reads nothing half restored.
        EXPECT_TRUE(other.rescans.empty());
        EXPECT_TRUE(target.idle());
        EXPECT_EQ(other.rescans, (std::vector<clap_param_rescan_flags>{CLAP_PARAM_RESCAN_VALUES}));
        EXPECT_FALSE(target.idle());
        // The loaded values are not sent back as changes.
        EXPECT_TRUE(values_of(target.run_empty()).empty());
        EXPECT_EQ(target.save(), blob);
    }
}

TEST(State, TheTrailerCarriesTheHostBypass) {
    Host host;
    Plugin p(host);
    Host standalone(true);
    Plugin s(standalone);
    auto blob = p.save();
    std::vector<std::uint8_t> document(blob.begin(), blob.end() - 60);
    std::vector<std::uint8_t> bypassed = document;
    auto on = expected_trailer(true);
    bypassed.insert(bypassed.end(), on.begin(), on.end());

    ASSERT_TRUE(p.load(bypassed));
    EXPECT_EQ(p.value(BYPASS), 1.0);
    ASSERT_TRUE(p.load(document)); // no trailer: off
    EXPECT_EQ(p.value(BYPASS), 0.0);
    ASSERT_TRUE(p.load(bypassed));
    auto broken = bypassed;
    broken[broken.size() - 23 + 4] = 1; // the block size exceeds the data
    ASSERT_TRUE(p.load(broken));
    EXPECT_EQ(p.value(BYPASS), 0.0);

    // In the standalone application the trailer is not read.
    s.set({{BYPASS, 1.0}});
    ASSERT_TRUE(s.load(document));
    EXPECT_EQ(s.value(BYPASS), 1.0);
    s.set({{BYPASS, 0.0}});
    ASSERT_TRUE(s.load(bypassed));
    EXPECT_EQ(s.value(BYPASS), 0.0);
}

// A project reopened shows the host exactly what it saved: every value the
// host reads, the host bypass included, comes back bit for bit in a new
// instance, whatever the host had set (edges, values between steps, out of
// range, a reversed output range, the panic switch held on, the output
// range limit off).
TEST(State, ANewInstanceShowsTheHostEverySavedValueBitForBit) {
    const std::vector<clap_id> ids = [] {
        std::vector<clap_id> all;
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            all.push_back(id_of(i));
        all.push_back(BYPASS);
        return all;
    }();
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    // A value the host may send for a row: index 0..count-1 for choices
    // (and beyond), normalised for the rest.
    support::Rng rng(20240611);
    auto random_value = [&](std::size_t row) -> double {
        const double unit = static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
        if (row < PARAM_COUNT && PARAM_SPECS[row].kind.tag == ParamKind::Tag::Choice)
            return unit * (PARAM_SPECS[row].kind.count + 1.0) - 1.0;
        return rng.chance(100) ? unit * 3.0 - 1.0 : unit;
    };

    std::vector<std::vector<double>> sessions;
    for (double edge : {0.0, 1.0, 0.5, 0.25, 1e-7, 1.0 - 1e-7, 0.49999999, 0.5000001}) {
        std::vector<double> values;
        for (std::size_t row = 0; row <= PARAM_COUNT; ++row) {
            const bool choice =
                row < PARAM_COUNT && PARAM_SPECS[row].kind.tag == ParamKind::Tag::Choice;
            values.push_back(choice ? edge * (PARAM_SPECS[row].kind.count - 1.0) : edge);
        }
        sessions.push_back(values);
    }
    for (int round = 0; round < 300; ++round) {
        std::vector<double> values;
        for (std::size_t row = 0; row <= PARAM_COUNT; ++row)
            values.push_back(random_value(row));
        sessions.push_back(values);
    }
    // Named cases the random ones may miss.
    std::vector<double> reversed(PARAM_COUNT + 1, 0.0);
    reversed[param::lownote] = 0.9;
    reversed[param::highnote] = 0.1;
    reversed[param::panic] = 1.0;
    reversed[param::limrange] = 0.0;
    sessions.push_back(reversed);

    for (std::size_t s = 0; s < sessions.size(); ++s) {
        SCOPED_TRACE("session " + std::to_string(s));
        Host host;
        Plugin saved(host);
        std::vector<std::pair<clap_id, double>> automation;
        for (std::size_t row = 0; row < ids.size(); ++row)
            automation.push_back({ids[row], sessions[s][row]});
        saved.set(automation);
        const std::vector<double> before = saved.all_values();

        Host reopened_host;
        Plugin reopened(reopened_host, false);
        ASSERT_TRUE(reopened.load(saved.save()));
        const std::vector<double> after = reopened.all_values();
        for (std::size_t row = 0; row < ids.size(); ++row)
            EXPECT_EQ(bits(after[row]), bits(before[row]))
                << (row < PARAM_COUNT ? PARAM_SPECS[row].id : "host bypass") << ": " << after[row]
                << " != " << before[row] << " (sent " << sessions[s][row] << ")";
    }
}

// A blob that is no state document (empty, garbage, half a document, another
// root) is a damaged project: the load answers false, nothing changes, the
// host bypass included, and the host is not asked to rescan. A state root
// without attributes is a document and loads.
TEST(State, ADamagedBlobIsAFailedLoadThatChangesNothing) {
    Host host;
    Plugin p(host);
    p.set({{id_of(param::style), 4.0}, {BYPASS, 1.0}});
    const auto blob = p.save();
    const auto before = p.all_values();
    const std::string document = as_text(blob).substr(0, blob.size() - 61);
    for (const std::string& damaged :
         {std::string(), std::string("not a document"),
          document.substr(0, document.rfind("</TonwickState>")), // cut before its end
          std::string("<UIState ThemeIsLight=\"1\"/>"), std::string("\0<TonwickState/>", 16)}) {
        SCOPED_TRACE(damaged.substr(0, 40));
        EXPECT_FALSE(p.load(std::vector<std::uint8_t>(damaged.begin(), damaged.end())));
        EXPECT_EQ(p.all_values(), before);
    }
    EXPECT_FALSE(p.idle());
    EXPECT_TRUE(host.rescans.empty());

    const std::string bare = "<TonwickState/>";
    EXPECT_TRUE(p.load(std::vector<std::uint8_t>(bare.begin(), bare.end())));
    EXPECT_EQ(p.value(BYPASS), 0.0); // no trailer
    EXPECT_TRUE(p.idle());
    EXPECT_EQ(host.rescans.size(), 1u);
}

// A failing stream is a failed load: nothing changes and the host is not
// asked to rescan.
TEST(State, AFailingStreamLoadsNothing) {
    Host host;
    Plugin source(host);
    source.set({{id_of(param::style), 7.0}, {BYPASS, 1.0}});
    auto blob = source.save();

    Host other;
    Plugin target(other);
    auto before = target.all_values();
    {
        MemoryStream stream;
        stream.data = blob;
        stream.fail_after = blob.size() / 2;
        EXPECT_FALSE(target.state->load(target.plugin, &stream.in));
    }
    {
        MemoryStream stream;
        stream.data = blob;
        stream.fail_after = blob.size(); // everything read, then an error
        stream.piece = 100;
        EXPECT_FALSE(target.state->load(target.plugin, &stream.in));
    }
    {
        MemoryStream stream; // claims more than was asked for
        stream.data = blob;
        stream.piece = 10;
        stream.overstate = 5000;
        EXPECT_FALSE(target.state->load(target.plugin, &stream.in));
    }
    {
        // Far more than any state: refused without reading it all.
        MemoryStream stream;
        stream.data.assign((16u << 20) + 1, 'x');
        EXPECT_FALSE(target.state->load(target.plugin, &stream.in));
    }
    clap_istream_t no_read{nullptr, nullptr};
    EXPECT_FALSE(target.state->load(target.plugin, &no_read));
    EXPECT_EQ(target.all_values(), before);
    EXPECT_FALSE(target.idle());
    EXPECT_TRUE(other.rescans.empty());
}

// The audio thread and the main thread meet only under the engine lock.
TEST(Threads, ProcessingRunsBesideMainThreadCalls) {
    Host host;
    Plugin p(host);
    auto blob = p.save();
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < 2000; ++i) {
            InputEvents in;
            in.note_on(0, 0, 48 + i % 24, 0.8);
            in.param(1, id_of(param::style), static_cast<double>(i % 16));
            in.note_off(100, 0, 48 + i % 24, 0.0);
            Block block(128);
            block.playing(i % 7 != 0);
            OutputEvents out;
            auto process = block.process(128, in, out);
            p.plugin->process(p.plugin, &process);
        }
        done = true;
    });
    while (!done) {
        p.value(id_of(param::style));
        EXPECT_TRUE(p.load(blob));
        EXPECT_FALSE(p.save().empty());
    }
    audio.join();
}

// After activation the processing call allocates nothing: not for notes,
// MIDI, parameter changes, transport changes or the changes it reports.
TEST(Threads, ProcessingAllocatesNothing) {
    Host host;
    Plugin p(host);
    std::string doc = as_text(p.save());
    doc.insert(doc.find("</TonwickState>"), "<MidiLink cc=\"20\" param=\"style\"/>");
    ASSERT_TRUE(p.load(std::vector<std::uint8_t>(doc.begin(), doc.end())));
    p.stop();
    p.start();

    std::vector<std::unique_ptr<InputEvents>> blocks;
    for (int i = 0; i < 64; ++i) {
        auto in = std::make_unique<InputEvents>();
        in->note_on(0, i % 16, 40 + i % 40, 0.9);
        in->note_on(3, 0, 60 + i % 7, 0.5);
        in->midi(5, 0xB0, 20, static_cast<std::uint8_t>(i * 2));
        in->midi(6, 0xE0, 0, 64);
        in->param(7, id_of(i % 2 ? param::strum : param::lock), (i % 3) / 2.0);
        in->param(8, id_of(param::mode), i % 2);
        in->note_off(200, 0, 60 + i % 7, 0.0);
        blocks.push_back(std::move(in));
    }
    auto out = std::make_unique<OutputEvents>(100000);
    std::size_t reported = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            Block block(256);
            block.playing(i % 5 != 0, 100.0 + i);
            std::size_t before = out->size();
            const counting::Counts counts =
                counting::during([&] { p.process(block, 256, *blocks[i], *out); });
            EXPECT_EQ(counts.total(), 0u) << "block " << i;
            for (std::size_t k = before; k < out->size(); ++k)
                reported += (*out)[k].header.type == CLAP_EVENT_PARAM_VALUE;
        }
    }
    EXPECT_GT(reported, 0u);

    // A block beyond the reserved room keeps what fits instead of growing
    // the buffers on the audio thread.
    InputEvents flood;
    flood.param(0, BYPASS, 1.0);
    for (int i = 0; i < 5000; ++i)
        flood.midi(i / 20, 0xF8);
    Block block(256);
    OutputEvents flooded(6000);
    EXPECT_EQ(counting::during([&] { p.process(block, 256, flood, flooded); }).total(), 0u);
    // The notes still sounding end first, so the clock ticks follow the burst.
    const auto flooded_midi = midi_of(flooded.events());
    EXPECT_EQ(std::count_if(flooded_midi.begin(), flooded_midi.end(),
                            [](const MidiEvent& e) { return e.message.data_bytes[0] == 0xF8; }),
              4096 - 32);

    // The counter does see the plug-in's own allocations.
    char text[64];
    EXPECT_GT(counting::during([&] {
                  p.params->value_to_text(p.plugin, id_of(param::qscale), 14.0, text, sizeof text);
              }).total(),
              0u);
}
