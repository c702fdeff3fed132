// The device engine with fake devices, a fake plug-in and a fake clock:
// block splitting, the collector's timing rules, what reaches the output
// port, the apply sequence and its fix-ups, and the engine's promises that
// no note hangs and nothing runs unactivated.

#include "audio/audio.h"
#include "fake_devices.h"
#include "fake_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

namespace {

audio::ConfigRange
range(std::uint32_t lo, std::uint32_t hi,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> buffers = std::nullopt) {
    return {2, lo, hi, buffers};
}

class Engine : public ::testing::Test {
  protected:
    Engine() {
        devices.table.resize(2);
        devices.table[0].name = "Built-in";
        devices.table[0].configs = {range(44100, 96000)};
        devices.table[1].name = "Interface";
        devices.table[1].configs = {range(48000, 48000)};
        devices.table[1].defaults = audio::DefaultConfig{2, 48000};
        devices.inputs = {"Keys", "Pads"};
        devices.outputs = {"Synth", "Sampler"};
    }

    audio::DeviceConfig setup(std::string output = "", std::vector<std::string> inputs = {"Keys"},
                              std::string midi_output = "Synth") {
        audio::DeviceConfig c;
        c.output = std::move(output);
        c.midi_inputs = std::move(inputs);
        c.midi_output = std::move(midi_output);
        return c;
    }
    std::vector<Bytes>& sent(const std::string& port) { return devices.sent[port].messages; }

    fake::Clock clock;
    fake::Devices devices;
    fake::Plugin plugin;
    std::vector<std::string> reports;
    audio::Audio engine{devices, plugin.plugin(), clock.function(),
                        [this](const std::string& line) { reports.push_back(line); }};
};

// ---- Block splitting and the collector -------------------------------------------------

TEST_F(Engine, DeviceBufferIsSplitIntoCallsOfAtMost8192FramesAndSilenced) {
    engine.apply(setup());
    auto samples = devices.stream->render(10000);
    ASSERT_EQ(plugin.calls.size(), 2u);
    EXPECT_EQ(plugin.calls[0].frames, 8192u);
    EXPECT_EQ(plugin.calls[1].frames, 1808u);
    EXPECT_EQ(plugin.calls[1].steady_time, 8192);
    for (float s : samples)
        ASSERT_EQ(s, 0.0f);
}

struct Placement {
    double rate;
    std::uint32_t frames;
    std::vector<double> arrivals_ms; // after the previous call
    double call_ms;                  // after the previous call
    std::vector<std::uint32_t> expected;
};

class CollectorPlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(CollectorPlacement, MessagesLandAtTheirFrames) {
    const Placement& c = GetParam();
    audio::Collector collector(0.0);
    collector.reset(c.rate, 0.0, true);
    for (std::size_t i = 0; i < c.arrivals_ms.size(); ++i) {
        const std::uint8_t msg[3] = {0x90, static_cast<std::uint8_t>(60 + i), 100};
        collector.add(msg, 3, c.arrivals_ms[i]);
    }
    audio::EntryList block(audio::Collector::ROOM);
    collector.take_block(c.call_ms, c.frames, block);
    std::vector<std::uint32_t> frames;
    for (const auto& e : block)
        frames.push_back(static_cast<std::uint32_t>(e.offset));
    EXPECT_EQ(frames, c.expected);
    EXPECT_TRUE(collector.events().empty());
    EXPECT_EQ(collector.last_ms(), c.call_ms);
}

INSTANTIATE_TEST_SUITE_P(Examples, CollectorPlacement,
                         ::testing::Values(
                             // 5 ms after the last call is offset 240; a call 10.667 ms later
                             // (t = 512) puts it at frame 240.
                             Placement{48000, 512, {5.0}, 512 / 48.0, {240}},
                             // A late call, 21.333 ms later (t = 1024): the first message is older
                             // than the block, so it goes first; the second keeps its place.
                             Placement{48000, 512, {5.0, 16.0}, 1024 / 48.0, {0, 256}},
                             // Arriving just before the call: the last frame.
                             Placement{48000, 512, {512 / 48.0}, 512 / 48.0, {511}},
                             // A gap of 20000 samples: nothing is dropped, the old ones go first
                             // and the spacing of the block's last 512 samples stays.
                             Placement{48000,
                                       512,
                                       {0.0, 3616 / 48.0, 19700 / 48.0, 20000 / 48.0},
                                       20000 / 48.0,
                                       {0, 0, 212, 511}}));

TEST(Collector, EqualOffsetsKeepArrivalOrderAndNothingIsDroppedForItsAge) {
    audio::Collector collector(0.0);
    collector.reset(1000, 0.0, true);
    const std::uint8_t a[3] = {0x90, 1, 1}, b[3] = {0x80, 1, 0};
    collector.add(a, 3, 5.0);
    collector.add(b, 3, 5.0);
    collector.add(b, 3, 60000.0); // a minute without a processing call
    std::vector<std::pair<std::int32_t, int>> kept;
    for (const auto& e : collector.events())
        kept.emplace_back(e.offset, e.bytes[0]);
    EXPECT_THAT(kept, ElementsAre(std::pair{5, 0x90}, std::pair{5, 0x80}, std::pair{60000, 0x80}));
}

TEST(Collector, NothingIsCollectedWithoutAStreamAndAFullRoomGivesUpNoteOnsFirst) {
    audio::Collector collector(0.0);
    const std::uint8_t on[3] = {0x90, 60, 100}, off[3] = {0x80, 60, 0}, cc[3] = {0xB0, 1, 5};
    collector.add(on, 3, 1.0);
    EXPECT_TRUE(collector.events().empty());

    collector.reset(1000, 0.0, true);
    const std::size_t room = collector.events().room();
    collector.add(cc, 3, 0.0);
    for (std::size_t i = 1; i < audio::Collector::ROOM; ++i)
        collector.add(on, 3, static_cast<double>(i));
    collector.add(on, 3, 5000.0);  // full: a note-on is refused
    collector.add(off, 3, 6000.0); // a note-off takes the earliest note-on's place
    EXPECT_EQ(collector.events().size(), audio::Collector::ROOM);
    EXPECT_EQ(collector.events().room(), room);
    EXPECT_EQ(collector.events()[0].bytes[0], 0xB0);
    EXPECT_EQ(collector.events()[1].offset, 2);
    EXPECT_EQ(collector.events()[audio::Collector::ROOM - 1].offset, 6000);
}

TEST_F(Engine, SysExCountsAsActivityOnlyAndClockReachesThePluginWithoutActivity) {
    engine.apply(setup("", {"Keys", "Pads"}));
    devices.deliver("Keys", {0xF0, 0x7E, 0xF7});
    devices.deliver("Pads", {0xF8});
    EXPECT_THAT(engine.active_inputs(), ElementsAre("Keys"));
    clock.advance(10);
    devices.stream->render(512);
    ASSERT_EQ(plugin.calls.back().events.size(), 1u);
    EXPECT_EQ(plugin.calls.back().events[0].data[0], 0xF8);

    clock.advance(139.5); // 149 whole milliseconds since the SysEx
    EXPECT_THAT(engine.active_inputs(), ElementsAre("Keys"));
    clock.advance(1);
    EXPECT_THAT(engine.active_inputs(), IsEmpty());
}

TEST_F(Engine, EqualOffsetsReachThePluginInArrivalOrderAsCoreMidiEvents) {
    engine.apply(setup("", {"Keys", "Pads"}));
    devices.deliver("Keys", {0x90, 60, 100});
    devices.deliver("Pads", {0x90, 64, 100});
    devices.stream->render(512);
    const auto& events = plugin.calls.back().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data[1], 60);
    EXPECT_EQ(events[1].data[1], 64);
    EXPECT_EQ(events[0].header.size, 24u);
    EXPECT_EQ(events[0].header.type, CLAP_EVENT_MIDI);
    EXPECT_EQ(events[0].port_index, 0);
}

TEST_F(Engine, OutputMessagesAreSentWithTheirLengthAndOnlyMidiIsKept) {
    engine.apply(setup());
    plugin.to_send = {{0xC5, 0x10, 0x00}, {0xF8, 0, 0}, {0x93, 60, 90}};
    devices.stream->render(64);
    EXPECT_THAT(sent("Synth"), ElementsAre(Bytes{0xC5, 0x10}, Bytes{0xF8}, Bytes{0x93, 60, 90}));
}

TEST_F(Engine, APluginThatFloodsTheOutputIsRefusedBeyondTheRoom) {
    engine.apply(setup());
    plugin.to_send.assign(audio::Processor::EVENT_ROOM + 3, {0xF8, 0, 0});
    devices.stream->render(64);
    EXPECT_EQ(sent("Synth").size(), audio::Processor::EVENT_ROOM);
    EXPECT_FALSE(plugin.pushes_accepted.back());
}

// ---- Device options and apply ----------------------------------------------------------

TEST_F(Engine, DeviceOptionsFollowTheConfigurations) {
    devices.table[0].configs = {range(44100, 96000, std::pair{14u, 4096u})};
    auto options = engine.device_options("Built-in");
    EXPECT_THAT(options.rates, ElementsAre(44100, 48000, 88200, 96000));
    EXPECT_EQ(options.buffers, std::vector<std::uint32_t>(audio::CANDIDATE_BUFFERS.begin(),
                                                          audio::CANDIDATE_BUFFERS.end()));
    EXPECT_EQ(engine.device_options("Interface").buffers.size(), 13u); // no range known

    devices.table[1].configs = {range(48000, 48000, std::pair{1024u, 1024u})};
    EXPECT_THAT(engine.device_options("Interface").buffers, ElementsAre(1024)); // a server's period

    // No device: the internal clock runs at any buffer size.
    devices.list_fails = true;
    devices.default_index.reset();
    EXPECT_THAT(engine.device_options("Built-in").rates, ElementsAre(44100, 48000));
    EXPECT_EQ(engine.device_options("Built-in").buffers.size(), 13u);
}

TEST_F(Engine, ApplyFixesUpTheSetup) {
    auto s = setup("No such device", {"Keys", "Keys", "Pads"}, "Synth");
    engine.apply(s);
    EXPECT_EQ(engine.config().output, "Built-in"); // the default device's own name
    EXPECT_EQ(engine.config().rate, 44100);        // its rate, as it runs
    EXPECT_EQ(devices.input_opens, 2);             // Keys once
    EXPECT_THAT(engine.config().midi_inputs, ElementsAre("Keys", "Keys", "Pads"));
    EXPECT_EQ(engine.open_inputs(), 2u);
    EXPECT_EQ(plugin.activations, std::vector<double>{44100});
}

TEST_F(Engine, AnAbsentMidiOutputKeepsItsNameAndOpensOnceItIsPresent) {
    engine.apply(setup("", {"Gone"}, "Later"));
    EXPECT_EQ(engine.config().midi_output, "Later");
    EXPECT_THAT(engine.config().midi_inputs, ElementsAre("Gone"));
    devices.outputs.push_back("Later");
    engine.apply(engine.config());
    EXPECT_EQ(devices.sent["Later"].opened, 1);
}

TEST_F(Engine, OurOwnPortsAreNeverOfferedOrOpened) {
    devices.inputs = {"Keys", "Tonwick:Tonwick Out", "Tonwick-01:Tonwick Out 130:0"};
    devices.outputs = {"Synth", "Tonwick:Tonwick In", "Tonwick-02:Tonwick In"};
    EXPECT_THAT(engine.midi_input_names(), ElementsAre("Keys"));
    EXPECT_THAT(engine.midi_output_names(), ElementsAre("Synth"));
    engine.apply(setup("", {"Tonwick:Tonwick Out"}, "Tonwick:Tonwick In"));
    EXPECT_EQ(devices.input_opens, 0);
    EXPECT_EQ(devices.sent["Tonwick:Tonwick In"].opened, 0);
    EXPECT_EQ(engine.config().midi_output, "");
    EXPECT_FALSE(audio::is_own_port("Tonwicker:Tonwick In"));
    EXPECT_FALSE(audio::is_own_port("Synth:Tonwick In"));
}

TEST_F(Engine, ThePluginIsActivatedAtTheRateTheDeviceAcceptsAndRetried) {
    devices.table[0].refused_rates = {96000};
    auto s = setup("Built-in");
    s.rate = 96000;
    s.buffer = 256;
    engine.apply(s);
    EXPECT_EQ(plugin.activations, std::vector<double>{44100}); // the device's own rate
    EXPECT_EQ(engine.config().rate, 44100);
    EXPECT_TRUE(engine.running());
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(Engine, AServerPeriodIsRecordedAsTheBuffer) {
    devices.table[0].imposed_frames = 1024;
    auto s = setup("Built-in");
    s.buffer = 256;
    engine.apply(s);
    EXPECT_EQ(engine.config().buffer, 1024u);
}

// Without a device that runs, the internal clock drives processing at the
// chosen (or the usual) rate and buffer, and says so.
TEST_F(Engine, WhenNoDeviceRunsTheInternalClockDoesAndSaysSo) {
    devices.table[0].refuse_start = true;
    auto s = setup("Built-in");
    s.buffer = 256;
    engine.apply(s);
    EXPECT_THAT(reports, ElementsAre("audio error: refused to start"));
    ASSERT_TRUE(engine.on_internal_clock());
    EXPECT_EQ(plugin.activations, (std::vector<double>{44100, 48000}));
    EXPECT_EQ(engine.status().engine, audio::ENGINE_INTERNAL_CLOCK);
    EXPECT_EQ(engine.status().rate, 48000);
    EXPECT_EQ(engine.status().buffer, 256u);
    EXPECT_EQ(engine.config().output, "Built-in"); // the choice is kept

    devices.default_index.reset();
    engine.apply(setup("Nowhere"));
    EXPECT_EQ(reports.back(), "audio error: no audio output device");
    EXPECT_EQ(engine.config().output, "Nowhere");
    EXPECT_EQ(engine.config().rate, 0);
    EXPECT_EQ(engine.status().rate, 48000);
    EXPECT_EQ(engine.status().buffer, 512u);
    EXPECT_EQ(plugin.activations.back(), 48000);
    devices.deliver("Keys", {0x90, 60, 100});
    devices.stream->render(512);
    EXPECT_THAT(sent("Synth"), ElementsAre(Bytes{0x90, 60, 100}));

    // A change of ports alone keeps the clock while there is still no device.
    const int clocks = devices.internal_clocks;
    auto again = engine.config();
    again.midi_output = "Sampler";
    engine.apply(again);
    EXPECT_EQ(devices.internal_clocks, clocks);

    // A plug-in that refuses to run is not run on any clock.
    plugin.refuse_activate = true;
    engine.apply(setup("Built-in"));
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(reports.back(), "audio error: the plug-in could not be activated at 44100 Hz");
    EXPECT_EQ(engine.status().problem, "the plug-in could not be activated at 44100 Hz");
    devices.deliver("Keys", {0x90, 60, 100});
    EXPECT_TRUE(engine.shared()->collector.events().empty());
}

// The clock of our own, on its own thread: a message from a fake MIDI port
// comes back from the plug-in with nobody rendering by hand, and processing
// starts and stops on the thread that processes.
TEST(InternalClock, VoicesMidiOnItsOwnThread) {
    fake::Devices devices;
    devices.default_index.reset();
    devices.real_clock = true;
    devices.inputs = {"Keys"};
    devices.outputs = {"Synth"};
    fake::Plugin plugin;
    audio::Audio engine{devices, plugin.plugin(), audio::epoch_ms, [](const std::string&) {}};
    audio::DeviceConfig s;
    s.midi_inputs = {"Keys"};
    s.midi_output = "Synth";
    s.buffer = 64;
    engine.apply(s);
    ASSERT_TRUE(engine.on_internal_clock());
    devices.deliver("Keys", {0x90, 60, 100});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (devices.sent["Synth"].copy().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_THAT(devices.sent["Synth"].copy(), ElementsAre(Bytes{0x90, 60, 100}));
    engine.shutdown();
    EXPECT_EQ(plugin.starts, 1);
    EXPECT_EQ(plugin.stops, 1);
    EXPECT_EQ(plugin.stop_thread, plugin.process_thread);
    EXPECT_NE(plugin.stop_thread, std::this_thread::get_id());
    EXPECT_FALSE(plugin.active);
}

TEST_F(Engine, AChangeOfMidiPortsAloneDoesNotReactivate) {
    engine.apply(setup());
    const int opened = devices.streams_opened;
    auto s = engine.config();
    s.midi_inputs = {"Pads"};
    s.midi_output = "Sampler";
    engine.apply(s);
    EXPECT_EQ(devices.streams_opened, opened);
    EXPECT_EQ(plugin.deactivations, 0);
    EXPECT_EQ(plugin.activations.size(), 1u);
    EXPECT_EQ(engine.open_inputs(), 1u);
    EXPECT_EQ(devices.sent["Sampler"].opened, 1);

    s.buffer = 256; // the device side changed: a new stream
    engine.apply(s);
    EXPECT_EQ(plugin.deactivations, 1);
    EXPECT_EQ(plugin.activations.size(), 2u);
}

// ---- No hanging notes ------------------------------------------------------------------

TEST_F(Engine, SoundingNotesAndThePedalAreReleasedBeforeAnOutputIsReplaced) {
    engine.apply(setup());
    plugin.to_send = {
        {0x90, 60, 100}, {0x91, 64, 100}, {0xB1, 64, 127}, {0x90, 67, 100}, {0x80, 67, 0}};
    devices.stream->render(64);
    sent("Synth").clear();

    auto s = engine.config();
    s.midi_output = "Sampler";
    engine.apply(s);
    EXPECT_THAT(sent("Synth"),
                ElementsAre(Bytes{0x80, 60, 0}, Bytes{0x81, 64, 0}, Bytes{0xB1, 64, 0}));
    EXPECT_EQ(devices.sent["Synth"].closed, 1);
    EXPECT_THAT(sent("Sampler"), IsEmpty());
}

TEST_F(Engine, SoundingNotesAreReleasedWhenTheStreamStopsAndAtQuit) {
    engine.apply(setup());
    plugin.to_send = {{0x90, 60, 100}};
    devices.stream->render(64);
    auto s = engine.config();
    s.rate = 48000;
    engine.apply(s); // a new stream: the plug-in's notes would never end
    EXPECT_EQ(sent("Synth").back(), (Bytes{0x80, 60, 0}));

    plugin.to_send = {{0x92, 50, 100}};
    devices.stream->render(64);
    engine.shutdown();
    EXPECT_EQ(sent("Synth").back(), (Bytes{0x82, 50, 0}));
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(plugin.active);
    EXPECT_EQ(devices.sent["Synth"].closed, devices.sent["Synth"].opened);
}

TEST_F(Engine, TheTestNoteEndsFromTheTimerOnItsOwnConnectionOnlyWhileItSounds) {
    engine.apply(setup());
    engine.send_test_note();
    EXPECT_THAT(sent("Synth"), ElementsAre(Bytes{0x90, 0x3C, 0x64}));
    clock.advance(399);
    engine.tick();
    EXPECT_EQ(sent("Synth").size(), 1u);
    clock.advance(1);
    engine.tick();
    EXPECT_THAT(sent("Synth"), ElementsAre(Bytes{0x90, 0x3C, 0x64}, Bytes{0x80, 0x3C, 0x00}));

    // Replaced before the timer: the old output ends it at once, the new
    // one gets nothing.
    engine.send_test_note();
    auto s = engine.config();
    s.midi_output = "Sampler";
    engine.apply(s);
    EXPECT_EQ(sent("Synth").back(), (Bytes{0x80, 0x3C, 0x00}));
    clock.advance(500);
    engine.tick();
    EXPECT_THAT(sent("Sampler"), IsEmpty());

    // Ended by the plug-in already: no second note-off.
    engine.send_test_note();
    plugin.to_send = {{0x80, 0x3C, 0}};
    devices.stream->render(64);
    clock.advance(500);
    engine.tick();
    EXPECT_EQ(sent("Sampler").size(), 2u);

    // Without an output: nothing.
    s.midi_output = "";
    engine.apply(s);
    engine.send_test_note();
    clock.advance(500);
    engine.tick();
    EXPECT_EQ(sent("Sampler").size(), 2u);
}

// A device that fails, or stops calling, is reported and the internal clock
// takes over; the MIDI ports are not the device's and stay as they are.
TEST_F(Engine, ALostDeviceIsReportedAndTheInternalClockTakesOver) {
    for (const bool stops_calling : {false, true}) {
        SCOPED_TRACE(stops_calling ? "stopped calling" : "failed");
        reports.clear();
        engine.apply(setup("Interface"));
        ASSERT_FALSE(engine.on_internal_clock());
        devices.stream->render(64);
        engine.tick();
        if (stops_calling) {
            clock.advance(audio::Audio::SILENT_DEVICE_MS - 1);
            engine.tick();
            ASSERT_FALSE(engine.on_internal_clock());
            clock.advance(1);
        } else {
            devices.stream->lost_reason = "device unplugged";
        }
        engine.tick();
        EXPECT_THAT(reports, ElementsAre(stops_calling ? "audio error: the audio device stopped"
                                                       : "audio error: device unplugged"));
        EXPECT_TRUE(engine.on_internal_clock());
        EXPECT_EQ(engine.status().rate, 48000); // the device's rate goes on
        EXPECT_EQ(engine.status().problem.rfind("audio device lost: ", 0), 0u);
        EXPECT_EQ(devices.output_closes, 0);
        EXPECT_EQ(devices.open_inputs.size(), 1u);
        devices.deliver("Keys", {0x90, 61, 100});
        devices.stream->render(64);
        EXPECT_EQ(sent("Synth").back(), (Bytes{0x90, 61, 100}));
        // An apply tries the device again.
        engine.apply(setup("Interface"));
        EXPECT_FALSE(engine.on_internal_clock());
        EXPECT_EQ(engine.status().problem, "");
        engine.apply(setup("Built-in"));
    }
}

// A chosen port that goes away is closed and shows as not connected; when it
// is back it is opened again without any apply. ALSA's session numbers in a
// stored name do not keep it from being found.
TEST_F(Engine, PortsThatComeAndGoAreFollowedAndFoundByTheirStableNames) {
    devices.numbered_names = true;
    engine.apply(setup("", {"Keys 20:0", "Later"}, "Synth 24:0"));
    EXPECT_THAT(engine.config().midi_inputs, ElementsAre("Keys", "Later"));
    EXPECT_EQ(engine.config().midi_output, "Synth");
    EXPECT_THAT(engine.status().connected_inputs, ElementsAre("Keys"));
    EXPECT_TRUE(engine.status().output_connected);

    plugin.to_send = {{0x90, 60, 100}};
    devices.stream->render(64);
    devices.inputs = {"Later"};
    devices.outputs.clear();
    clock.advance(audio::Audio::PORT_SCAN_MS);
    engine.tick();
    EXPECT_THAT(engine.status().connected_inputs, ElementsAre("Later"));
    EXPECT_FALSE(engine.status().output_connected);
    EXPECT_EQ(devices.sent["Synth"].closed, 1);
    // The keyboard that went may have left keys held: the plug-in starts afresh.
    devices.stream->render(64);
    EXPECT_EQ(plugin.resets, 1);

    devices.inputs = {"Keys", "Later"};
    devices.outputs = {"Synth"};
    clock.advance(audio::Audio::PORT_SCAN_MS);
    engine.tick();
    EXPECT_THAT(engine.status().connected_inputs, ElementsAre("Keys", "Later"));
    EXPECT_TRUE(engine.status().output_connected);
    EXPECT_EQ(devices.sent["Synth"].opened, 2);
    EXPECT_EQ(devices.input_opens, 3);
}

// A change of the MIDI output releases what sounded there, and the plug-in's
// own notes are reset on the render thread before the next block; the
// render thread is the one that starts and stops processing.
TEST_F(Engine, AnOutputChangeResetsThePluginsNotesOnTheRenderThread) {
    engine.apply(setup());
    devices.stream->render(64);
    auto s = engine.config();
    s.midi_inputs = {"Keys", "Pads"}; // an input added alone resets nothing
    engine.apply(s);
    devices.stream->render(64);
    EXPECT_EQ(plugin.resets, 0);
    s.midi_output = "Sampler";
    engine.apply(s);
    devices.stream->render(64);
    EXPECT_EQ(plugin.resets, 1);
    EXPECT_EQ(plugin.starts, 1);
    EXPECT_EQ(plugin.deactivations, 0);
}

TEST(PortNames, ALSANumbersAreLeftOut) {
    for (const auto& [name, stable] : std::vector<std::pair<std::string, std::string>>{
             {"Synth:Synth MIDI 1 20:0", "Synth:Synth MIDI 1"},
             {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
             {"peer:keys", "peer:keys"},
             {"a:b 1:", "a:b 1:"},
             {"a:b :0", "a:b :0"},
             {"20:0", "20:0"},
             {"x 20:0", "x"}})
        EXPECT_EQ(audio::without_client_numbers(name), stable) << name;
}

} // namespace
