// The JSON of the settings protocol against the engine on fake devices: the
// state, checked apply requests stored in the settings file, activity and
// the test note, the extension's calling contract, and the theme read from
// the plug-in's view settings.

#include "fake_devices.h"
#include "fake_plugin.h"
#include "scratch_home_environment.h"
#include "settings_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

using nlohmann::json;
using ::testing::ElementsAre;

namespace {

// Each test gets a fresh engine on two fake devices and settings loaded from an emptied folder.
// Requests go through the same handler throughout, so a test can send several in a row and see the
// effect of the earlier ones.
class Protocol : public ::testing::Test {
  protected:
    Protocol() {
        devices.table.resize(2);
        devices.table[0].name = "Built-in";
        // No buffer range is given here, so the whole list of sizes is offered, while the rates
        // are limited to 44100 through 48000.
        devices.table[0].configs = {{2, 44100, 48000, std::nullopt}};
        devices.table[1].name = "Interface";
        // This device differs on purpose: it takes only buffers from 256 to 1024 and starts at
        // 96000, so a switch to it is visible in the state.
        devices.table[1].configs = {{2, 44100, 96000, std::pair{256u, 1024u}}};
        devices.table[1].defaults = audio::DefaultConfig{2, 96000};
        // The second name ends in a byte that is not valid UTF-8, to see that it reaches the JSON
        // as a replacement character.
        devices.inputs = {"Keys", std::string("Pad\xff")};
        devices.outputs = {"Synth"};
        // Must come before the load, or settings stored by an earlier test's apply would become
        // this test's starting point.
        std::filesystem::remove_all(support::scratch_home() / "Library");
        settings = Settings::load();
        engine.apply(settings.device_config());
    }
    json request(const json& r) { return handle_settings_request(engine, settings, r); }

    fake::Clock clock;
    fake::Devices devices;
    fake::Plugin plugin;
    // Declared after the clock, devices and plug-in it is built from, so that it is constructed
    // after them and destroyed before them.
    audio::Audio engine{devices, plugin.plugin(), clock.function(), [](const std::string&) {}};
    Settings settings;
};

TEST_F(Protocol, StateListsTheSetupAndTheOptionsInKeyOrder) {
    json state = request(json{{"cmd", "state"}});
    EXPECT_EQ(json_text(state),
              "{\"buffer\":0,\"buffers\":[16,32,48,64,96,128,192,256,384,448,512,1024,2048],"
              "\"connectedInputs\":[],\"enabledInputs\":[],\"engine\":\"Test audio + Test MIDI\","
              "\"light\":false,\"midiInputs\":[\"Keys\",\"Pad\xef\xbf\xbd\"],"
              "\"midiOutput\":\"\",\"midiOutputConnected\":false,\"midiOutputs\":[\"Synth\"],"
              "\"output\":\"Built-in\",\"outputs\":[\"Built-in\",\"Interface\"],\"rate\":44100,"
              "\"rates\":[44100,48000],\"serverClock\":false,\"status\":\"\"}");
    // Anything that is not a known command answers the state.
    EXPECT_EQ(request(nullptr), state);
    EXPECT_EQ(request(json{{"cmd", 5}}), state);
    // Unparsable text becomes null, which the handler answers with the state as shown above.
    EXPECT_EQ(parse_request("not json"), json(nullptr));
}

TEST_F(Protocol, ApplyIsCheckedAppliedAndStored) {
    json state = request(json{{"cmd", "apply"},
                              {"output", "Built-in"},
                              {"rate", 48000},
                              {"buffer", 4294967552ull},
                              {"midiInputs", {"Keys", 3, "", "Keys", "Gone"}},
                              {"midiOutput", "Synth"}});
    EXPECT_EQ(state["rate"], 48000);
    EXPECT_EQ(state["buffer"], 256);
    // The number, the empty name and the second "Keys" are dropped. "Gone" stays although no such
    // port exists, so a choice survives its port being unplugged.
    EXPECT_EQ(state["enabledInputs"], json({"Keys", "Gone"}));
    EXPECT_EQ(state["midiOutput"], "Synth");
    // Loading from disk again shows that the file holds the same setup the engine runs.
    EXPECT_EQ(Settings::load().device_config(), engine.config());

    // A rate not offered counts as 0: the device's own.
    state =
        request(json{{"cmd", "apply"}, {"output", "Built-in"}, {"rate", 12345}, {"buffer", -256}});
    EXPECT_EQ(state["rate"], 44100);
    EXPECT_EQ(state["buffer"], 0);
    // A fractional size is not rounded: like the negative one above, it counts as 0, the device's
    // default.
    EXPECT_EQ(request(json{{"cmd", "apply"}, {"output", "Built-in"}, {"buffer", 256.5}})["buffer"],
              0);

    // Another device starts at its own rate and buffer, whatever was sent.
    state =
        request(json{{"cmd", "apply"}, {"output", "Interface"}, {"rate", 48000}, {"buffer", 512}});
    // Both values sent would suit this device, as 48000 lies within its rates and 512 within its
    // buffers. They are dropped because the output changed, not because they are invalid.
    EXPECT_EQ(state["rate"], 96000);
    EXPECT_EQ(state["buffer"], 0);
    // The full list cut to the range 256 to 1024, both ends included, so 192 and 2048 fall out.
    EXPECT_EQ(state["buffers"], json({256, 384, 448, 512, 1024}));
}

// Which chosen ports are connected, not only which are enabled; and without
// a device, the internal clock is the engine.
TEST_F(Protocol, StateTellsWhatIsConnectedAndWhichEngineRuns) {
    json state = request(json{{"cmd", "apply"},
                              {"output", "Built-in"},
                              {"midiInputs", {"Keys", "Gone"}},
                              {"midiOutput", "Elsewhere"}});
    EXPECT_EQ(state["connectedInputs"], json({"Keys"}));
    // An output that doesn't exist is still remembered as the choice; only the connected flag
    // tells that it is absent.
    EXPECT_EQ(state["midiOutput"], "Elsewhere");
    EXPECT_EQ(state["midiOutputConnected"], false);
    // The port now exists, and sending the same choice again connects it.
    devices.outputs.push_back("Elsewhere");
    EXPECT_EQ(request(json{{"cmd", "apply"},
                           {"output", "Built-in"},
                           {"midiOutput", "Elsewhere"}})["midiOutputConnected"],
              true);

    // With starts refused, the next apply can't run the device and the engine falls back to its
    // internal clock. That is not a server's clock, so serverClock stays false.
    devices.table[0].refuse_start = true;
    state = request(json{{"cmd", "apply"}, {"output", "Built-in"}, {"rate", 48000}});
    EXPECT_EQ(state["engine"], "internal clock — no audio device");
    EXPECT_EQ(state["serverClock"], false);
}

// What changes by itself shows in the live view; nothing else does.
TEST_F(Protocol, TheLiveViewChangesWithPortsAndStatusOnly) {
    request(json{{"cmd", "apply"}, {"output", "Built-in"}, {"midiInputs", {"Keys"}}});
    const std::string before = live_view(engine);
    // Two calls with nothing changed between them must give identical text, since a difference is
    // what signals a change.
    EXPECT_EQ(live_view(engine), before);
    // No tick is needed for this: a new port name shows as soon as the view is taken again.
    devices.inputs.push_back("New Keys");
    const std::string plugged = live_view(engine);
    EXPECT_NE(plugged, before);
    devices.inputs = {"Pad\xff"};
    // Moves the fake clock on by one scan interval, so the tick finds its port scan due without
    // any real waiting.
    clock.advance(audio::Audio::PORT_SCAN_MS);
    engine.tick(); // Keys went: no longer connected
    EXPECT_NE(live_view(engine), plugged);
}

// A server's clock: its rate and period are shown, with nothing to choose.
TEST(ServerClockState, ShowsTheServersRateAndPeriodOnly) {
    // A stub engine whose setup and status disagree on purpose, so the state shows which of the
    // two it was taken from.
    struct ServerEngine final : audio::Engine {
        audio::DeviceConfig setup;
        void apply(audio::DeviceConfig) override {}
        void shutdown() override {}
        void tick() override {}
        const audio::DeviceConfig& config() const override { return setup; }
        audio::EngineStatus status() override {
            audio::EngineStatus s;
            s.engine = audio::ENGINE_JACK;
            s.problem = audio::JACK_WAITING;
            s.server_clock = true;
            s.rate = 44100;
            s.buffer = 256;
            return s;
        }
        audio::DeviceOptions device_options(const std::string&) override { return {}; }
        // Offered by the engine yet expected to be missing from the state, because on a server's
        // clock the output is not chosen here.
        std::vector<std::string> output_names() override { return {"chosen elsewhere"}; }
        std::vector<std::string> midi_input_names() override { return {}; }
        std::vector<std::string> midi_output_names() override { return {}; }
        std::vector<std::string> active_inputs() override { return {}; }
        void send_test_note() override {}
    } engine;
    // The chosen 96000 must not show: the rate and the only entry in its list come from the
    // status, 44100.
    engine.setup.output = "Built-in";
    engine.setup.rate = 96000;
    const json state = settings_state(engine);
    EXPECT_EQ(state["rate"], 44100);
    EXPECT_EQ(state["rates"], json({44100}));
    EXPECT_EQ(state["buffer"], 256);
    EXPECT_EQ(state["buffers"], json({256}));
    EXPECT_EQ(state["output"], "");
    EXPECT_EQ(state["outputs"], json::array());
    EXPECT_EQ(state["serverClock"], true);
    EXPECT_EQ(state["engine"], "JACK");
    EXPECT_EQ(state["status"], "JACK server stopped — waiting for it");
}

TEST_F(Protocol, InputListsAreCapped) {
    json names = json::array();
    for (int i = 0; i < 300; ++i)
        names.push_back("port " + std::to_string(i));
    // Put first so that it would take index 0 if it were accepted. The overlong name is dropped,
    // so "port 0" leads the list, and the remaining 300 names still fill it up to the cap.
    names.insert(names.begin(), std::string(1025, 'x'));
    json state = request(json{{"cmd", "apply"}, {"output", "Built-in"}, {"midiInputs", names}});
    ASSERT_EQ(state["enabledInputs"].size(), MAX_REQUEST_INPUTS);
    EXPECT_EQ(state["enabledInputs"][0], "port 0");
}

TEST_F(Protocol, ActivityAndTestNote) {
    request(json{{"cmd", "apply"},
                 {"output", "Built-in"},
                 {"midiInputs", {"Keys"}},
                 {"midiOutput", "Synth"}});
    devices.deliver("Keys", {0x90, 60, 1});
    EXPECT_EQ(request(json{{"cmd", "activity"}}), json({"Keys"}));
    EXPECT_EQ(request(json{{"cmd", "testNote"}}), json(nullptr));
    // A note-on on the first MIDI channel for note 60, with velocity 100.
    EXPECT_EQ(devices.sent["Synth"].messages.back(), (std::vector<std::uint8_t>{0x90, 0x3C, 0x64}));
}

TEST_F(Protocol, AReplyThatDidNotFitIsKeptForTheFollowUpCall) {
    SettingsCall call;
    int runs = 0;
    // Counts how often a request is really carried out, which the returned lengths alone can't
    // show.
    auto answer = [&](const json& r) {
        ++runs;
        return handle_settings_request(engine, settings, r);
    };
    const char* apply = R"({"cmd":"apply","output":"Built-in","midiOutput":"Synth"})";
    // With no buffer the request still runs, and the result is the size needed, including the
    // terminating zero.
    const std::size_t length = call(apply, nullptr, 0, answer);
    std::string reply(length, '\x7f');
    EXPECT_EQ(call(apply, reply.data(), length - 1, answer),
              length); // still too small: nothing written
    EXPECT_EQ(reply[0], '\x7f');
    // The same request with enough room collects the kept reply. The count stays at 1, so asking
    // for the size first doesn't apply the settings twice.
    EXPECT_EQ(call(apply, reply.data(), length, answer), length);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reply.back(), '\0');
    EXPECT_EQ(json::parse(reply.c_str())["midiOutput"], "Synth");

    const char* note = R"({"cmd":"testNote"})";
    char small[8];
    // Four letters and the terminating zero make 5, which fits in the 8 bytes, so one call is
    // enough.
    EXPECT_EQ(call(note, small, sizeof small, answer), 5u);
    EXPECT_STREQ(small, "null");
    EXPECT_EQ(runs, 2);
    // A null request is answered with "null" without reaching the handler, so the count doesn't
    // move.
    EXPECT_EQ(call(nullptr, small, sizeof small, answer), 5u);
    EXPECT_STREQ(small, "null");
    EXPECT_EQ(runs, 2);
}

// Every path under a folder, to see that nothing was made.
std::set<std::filesystem::path> tree(const std::filesystem::path& root) {
    // Holds paths only, so it notices files made or removed but not a change in their contents.
    std::set<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        paths.insert(entry.path());
    return paths;
}

TEST(Theme, IsReadFromTheViewSettingsWithoutMakingAnything) {
    const std::filesystem::path home = support::scratch_home();
    std::filesystem::remove_all(home / "Library" / "Tonwick");
    const auto before = tree(home);
    EXPECT_FALSE(theme_is_light());
    EXPECT_EQ(tree(home), before);

    const std::filesystem::path folder = home / "Library" / "Tonwick";
    const std::filesystem::path file = folder / "uiState.xml";
    std::filesystem::create_directories(folder);
    // Only the attribute on the root decides, and only in a document that is valid as a whole: the
    // entry with the stray byte says "1" and still counts as not light.
    const struct {
        std::string text;
        bool light;
    } cases[] = {
        {R"(<UIState ThemeIsLight="1" KeyboardVisible="1"/>)", true},
        {R"(<Whatever ThemeIsLight="1"/>)", true}, // the root's tag does not matter
        {R"(<UIState ThemeIsLight="0"/>)", false},
        {R"(<UIState KeyboardVisible="1"/>)", false},
        {"ThemeIsLight=1", false},                              // not XML
        {"<UIState ThemeIsLight=\"1\" Name=\"\xff\"/>", false}, // not UTF-8
        {"", false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the theme is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const auto written = tree(home);
        EXPECT_EQ(theme_is_light(), c.light) << c.text;
        EXPECT_EQ(tree(home), written);
    }

    // A folder or a FIFO in its place is no document, and never blocks.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_FALSE(theme_is_light());
    std::filesystem::remove(file);
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader
    // that did so would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(theme_is_light());
    // The scratch home is shared with other tests, so no theme file may stay behind.
    std::filesystem::remove_all(folder);
}

} // namespace
