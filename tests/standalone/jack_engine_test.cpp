// The JACK engine on a private JACK server with the dummy driver, with the
// plug-in linked in and reached through clap_entry: a keyboard's note comes
// back voiced in the same cycle, to the frame, and a strum keeps its
// spacing across cycles; a chord across a change of output and a quit
// leaves nothing sounding; xruns lose nothing; a period change, a server
// that dies and comes back, and a destination that appears later all keep
// the voicing going without anybody's action.

#include "audio/jack_engine.h"
#include "clap_host.h"
#include "jack_fixture.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The plug-in linked into this program, reached as the application reaches it.
extern "C" const clap_plugin_entry_t clap_entry;

namespace {

using namespace jack_test;
using jack_harness::Instrument;
using jack_harness::Keyboard;

// Parameters by their names, set while the plug-in is not active.
void set_params(const host::Plugin& plugin,
                const std::vector<std::pair<const char*, double>>& values) {
    host::InputEvents changes;
    for (const clap_param_info_t& info : plugin.param_infos())
        for (const auto& [name, value] : values)
            if (std::strcmp(info.name, name) == 0) changes.param(0, info.id, value);
    host::OutputEvents out;
    plugin.params->flush(plugin.plugin, changes.list(), out.list());
}

// Runs the application's timer while waiting.
bool ticking_until(audio::Engine& engine, const std::function<bool()>& done,
                   std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            engine.tick();
            return done();
        },
        limit);
}

class JackEngineTest : public JackSuite {
  protected:
    audio::DeviceConfig setup(const std::string& source, const std::string& sink) {
        audio::DeviceConfig c;
        c.output = "a device for when there is no server";
        c.rate = 44100;
        c.buffer = 256;
        c.midi_inputs = {source};
        c.midi_output = sink;
        return c;
    }
    std::unique_ptr<audio::JackEngine> open() {
        return audio::JackEngine::open(
            plugin_.plugin, [this](const std::string& line) { reports_.push_back(line); });
    }
    int note_ons_at(int sink) { return heard(peer_->received(), sink).note_ons; }
    // Plays a chord until voiced notes arrive at the sink (a new connection
    // carries messages only once the server's graph has it).
    bool voiced_at(audio::Engine& engine, int sink, int key = 60) {
        const int before = note_ons_at(sink);
        for (int attempt = 0; attempt < 5; ++attempt) {
            peer_->play({note_on(key), note_on(key + 4), note_on(key + 7)});
            if (ticking_until(
                    engine, [&] { return note_ons_at(sink) > before; }, 1s))
                return true;
            peer_->play({note_off(key), note_off(key + 4), note_off(key + 7)});
        }
        return false;
    }

    // Where the plug-in, run by a host in 512-frame blocks, sends the note-ons
    // of a C major chord played at frame 100: (key, frames after it), in
    // order of time and key.
    std::vector<std::pair<int, std::int64_t>> reference_note_ons(int strum_ms) {
        host::Plugin reference{library_, host_};
        set_params(reference, {{"Engine Mode", 1.0}, {"Strum/Roll Time (ms)", strum_ms / 1000.0}});
        reference.activate(48000, 1, 8192);
        reference.start_processing();
        host::Block block(512);
        std::vector<std::pair<int, std::int64_t>> ons;
        for (std::int64_t b = 0; b < 8; ++b) {
            host::InputEvents in;
            if (b == 0)
                for (int key : {60, 64, 67})
                    in.midi(100, 0x90, static_cast<std::uint8_t>(key), 100);
            host::OutputEvents out;
            reference.process(block, 512, in, out);
            for (const host::EventSlot& e : out)
                if (e.header.type == CLAP_EVENT_MIDI &&
                    is_note_on({e.midi.data[0], e.midi.data[1], e.midi.data[2]}))
                    ons.emplace_back(e.midi.data[1], b * 512 + e.header.time - 100);
        }
        reference.deactivate();
        std::sort(ons.begin(), ons.end(), [](auto a, auto b) {
            return std::pair(a.second, a.first) < std::pair(b.second, b.first);
        });
        return ons;
    }

    host::Library library_{clap_entry};
    host::Host host_{true};
    host::Plugin plugin_{library_, host_};
    std::vector<std::string> reports_;
};

// ---- Names, connections, the audio choice -----------------------------------------------

// One client "Tonwick" with two ports of fixed names, the same on every run;
// the audio choice made for running without a server is kept; a destination
// that appears after the start is connected at once, and one that goes
// away shows as not connected.
TEST_F(JackEngineTest, NamesStayTheSameAndALateDestinationIsConnectedWhenItAppears) {
    for (int run = 0; run < 2; ++run) {
        auto engine = open();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->client_name(), "Tonwick");
        engine->apply(setup(Peer::port("keys"), "late:in"));
        jack_client_t* look = open_client("look", server_->name());
        ASSERT_NE(look, nullptr);
        for (const char* port : {"Tonwick:Tonwick In", "Tonwick:Tonwick Out"})
            EXPECT_NE(jack_port_by_name(look, port), nullptr) << port;
        jack_client_close(look);

        const audio::DeviceConfig in_force = engine->config();
        EXPECT_EQ(in_force.output, "a device for when there is no server");
        EXPECT_EQ(in_force.rate, 44100);
        EXPECT_EQ(in_force.buffer, 256u);
        audio::EngineStatus status = engine->status();
        EXPECT_EQ(status.engine, "JACK");
        EXPECT_TRUE(status.server_clock);
        EXPECT_EQ(status.rate, 48000);
        EXPECT_EQ(status.buffer, 512u);
        EXPECT_EQ(status.connected_inputs, std::vector<std::string>{Peer::port("keys")});
        EXPECT_FALSE(status.output_connected);
        // Our own ports are never offered.
        for (const std::string& name : engine->midi_input_names())
            EXPECT_EQ(name.find("Tonwick"), std::string::npos) << name;

        {
            Instrument late(server_->name(), "late", "in");
            ASSERT_TRUE(late.ready());
            EXPECT_TRUE(ticking_until(
                *engine, [&] { return late.connected(); }, 2s));
            EXPECT_TRUE(engine->status().output_connected);
        }
        EXPECT_TRUE(ticking_until(
            *engine, [&] { return !engine->status().output_connected; }, 2s));
        engine->shutdown();
    }
    EXPECT_EQ(reports_, std::vector<std::string>{});
}

// ---- Same cycle, to the frame --------------------------------------------------------

// A keyboard and an instrument of their own (one client each, so the server
// runs them before and after the engine in one cycle): the voiced notes of a
// chord played at frame 100 arrive at the very frame it was played; with a
// 10 ms strum they arrive spread over 480 frames, across cycles.
TEST_F(JackEngineTest, AChordIsVoicedInTheSameCycleToTheFrameAndAStrumKeepsItsSpacing) {
    Keyboard keyboard(server_->name(), "keyboard", "keys");
    Instrument synth(server_->name(), "synth", "in");
    ASSERT_TRUE(keyboard.ready() && synth.ready());
    for (const int strum_ms : {0, 10}) {
        SCOPED_TRACE(strum_ms);
        // Stream mode voices a chord as it comes, without a buffer window.
        set_params(plugin_, {{"Engine Mode", 1.0}, {"Strum/Roll Time (ms)", strum_ms / 1000.0}});
        auto engine = open();
        ASSERT_NE(engine, nullptr);
        engine->apply(setup(keyboard.port(), synth.port()));
        ASSERT_TRUE(ticking_until(
            *engine, [&] { return keyboard.connected() && synth.connected(); }, 5s));
        const auto expected = reference_note_ons(strum_ms);
        std::vector<Instrument::Heard> ons;
        std::uint32_t played = 0;
        for (int attempt = 0; attempt < 5 && ons.empty(); ++attempt) {
            std::this_thread::sleep_for(50ms); // the graph carries the new connections
            synth.forget();
            keyboard.play({note_on(60), note_on(64), note_on(67)}, 100);
            // The whole strum, as many notes as the plug-in sends by itself.
            ticking_until(
                *engine, [&] { return synth.heard().size() >= expected.size(); }, 2s);
            for (const auto& h : synth.heard())
                if (is_note_on(h.bytes)) ons.push_back(h);
            played = keyboard.played_at().value_or(0);
            keyboard.play({note_off(60), note_off(64), note_off(67)});
            ticking_until(
                *engine, [&] { return keyboard.played_at().has_value(); }, 1s);
        }
        ASSERT_GE(ons.size(), 3u);
        // The first at the very frame it was played; each where the plug-in
        // itself puts it, run in 512-frame blocks by a host with the chord at
        // frame 100: nothing added, nothing moved.
        std::vector<std::pair<int, std::int64_t>> got;
        for (const auto& h : ons)
            got.emplace_back(h.bytes[1], static_cast<std::int64_t>(h.frame - played));
        const auto by_time = [](auto a, auto b) {
            return std::pair(a.second, a.first) < std::pair(b.second, b.first);
        };
        std::sort(got.begin(), got.end(), by_time);
        EXPECT_EQ(got.front().second, 0);
        EXPECT_NEAR(static_cast<double>(got.back().second), strum_ms * 48.0, 1.0);
        EXPECT_EQ(got, expected);
        engine->shutdown();
        ticking_until(
            *engine, [] { return false; }, 100ms);
    }
}

// ---- Nothing left sounding -------------------------------------------------------------

// How the player leaves: keys released just before the quit, or still held.
struct Case {
    const char* name;
    bool release_first;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ChordAcrossOutputs : public JackEngineTest, public ::testing::WithParamInterface<Case> {};

// Plays a chord, moves the output mid-chord, adds a key heard at the new
// output, and quits: every note-on either sink received got its note-off.
TEST_P(ChordAcrossOutputs, EveryNoteOnAtEitherSinkGetsItsNoteOff) {
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    engine->apply(setup(Peer::port("keys"), Peer::port("synth-a")));
    ASSERT_TRUE(ticking_until(
        *engine, [] { return peer_->source_connected() && peer_->sink_connected(0); }, 5s));
    ASSERT_TRUE(voiced_at(*engine, 0));
    EXPECT_TRUE(ticking_until(
        *engine, [&] { return !engine->active_inputs().empty(); }, 2s));
    std::this_thread::sleep_for(50ms); // the rest of the voicing, if any

    // Mid-chord, the output moves; the plug-in's activation stays.
    const double rate = engine->activated_rate();
    engine->apply(setup(Peer::port("keys"), Peer::port("synth-b")));
    EXPECT_EQ(engine->activated_rate(), rate);
    EXPECT_FALSE(peer_->sink_connected(0));
    ASSERT_TRUE(peer_->sink_connected(1));
    ASSERT_TRUE(voiced_at(*engine, 1, 71));

    if (GetParam().release_first)
        peer_->play(
            {note_off(60), note_off(64), note_off(67), note_off(71), note_off(75), note_off(78)});
    engine->shutdown();
    EXPECT_FALSE(engine->connected_to_server());
    // Anything still in flight arrives within a few periods.
    wait_until(
        [] {
            const auto received = peer_->received();
            return heard(received, 0).hanging().empty() && heard(received, 1).hanging().empty();
        },
        2s);

    const std::vector<Peer::Received> received = peer_->received();
    const Heard a = heard(received, 0), b = heard(received, 1);
    EXPECT_GT(a.note_ons, 3);
    EXPECT_GT(b.note_ons, 0);
    EXPECT_EQ(a.hanging(), (std::vector<std::pair<int, int>>{})) << "left sounding at synth-a";
    EXPECT_EQ(b.hanging(), (std::vector<std::pair<int, int>>{})) << "left sounding at synth-b";
    // Once synth-b hears anything, synth-a gets no new note.
    const auto first_b = std::find_if(received.begin(), received.end(),
                                      [](const Peer::Received& r) { return r.sink == 1; });
    EXPECT_TRUE(std::none_of(first_b, received.end(), [](const Peer::Received& r) {
        return r.sink == 0 && is_note_on(r.bytes);
    }));
    EXPECT_EQ(reports_, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Jack, ChordAcrossOutputs,
                         ::testing::Values(Case{"KeysReleasedJustBefore", true},
                                           Case{"KeysStillHeld", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that makes the server miss its deadlines now and then.
class Overload final : public jack_harness::Client {
  public:
    explicit Overload(const std::string& server) : Client(server, "overload", nullptr, 0) {
        activate();
    }
    ~Overload() override {
        if (client_ != nullptr) jack_deactivate(client_);
    }

  private:
    void cycle(jack_nframes_t) override {
        // Every 7th cycle takes longer than a period (10.7 ms).
        if (++cycles_ % 7 != 0) return;
        const auto until = std::chrono::steady_clock::now() + 14ms;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    unsigned cycles_ = 0;
};

// Many short chords from a keyboard to an instrument while the server runs
// late again and again: every chord is voiced and every note-on gets its
// note-off. (Keyboard and instrument are clients of their own: a client
// that both feeds the engine and hears it makes a loop, in which the server
// may skip the engine's cycle when it runs late, and what came in that cycle
// is lost before the engine sees it.)
TEST_F(JackEngineTest, ShortChordsThroughXrunsLoseNothing) {
    Keyboard keyboard(server_->name(), "keyboard", "keys");
    Instrument synth(server_->name(), "synth", "in");
    ASSERT_TRUE(keyboard.ready() && synth.ready());
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    engine->apply(setup(keyboard.port(), synth.port()));
    ASSERT_TRUE(ticking_until(
        *engine, [&] { return keyboard.connected() && synth.connected(); }, 5s));
    ticking_until(
        *engine, [] { return false; }, 200ms); // the graph carries the connections
    auto sounding = [&] {
        std::vector<Peer::Received> received;
        for (const auto& h : synth.heard())
            received.push_back({0, h.bytes});
        return heard(received, 0);
    };

    Overload overload(server_->name());
    ASSERT_TRUE(overload.ready());
    constexpr int CHORDS = 40;
    for (int i = 0; i < CHORDS; ++i) {
        const int root = 48 + (i * 5) % 24;
        keyboard.play({note_on(root), note_on(root + 3), note_on(root + 7)});
        ticking_until(
            *engine, [] { return false; }, 15ms);
        keyboard.play({note_off(root), note_off(root + 3), note_off(root + 7)});
        ticking_until(
            *engine, [] { return false; }, 15ms);
    }
    ticking_until(
        *engine,
        [&] {
            const Heard h = sounding();
            return h.note_ons >= CHORDS * 3 && h.hanging().empty();
        },
        3s);
    const Heard h = sounding();
    EXPECT_GE(h.note_ons, CHORDS * 3);
    EXPECT_EQ(h.hanging(), (std::vector<std::pair<int, int>>{}));
    engine->shutdown();
}

// The server's period changes while it runs: the engine follows without a
// gap in the voicing and shows the period in force. Activated for no more
// than the period, a longer one re-activates the plug-in for it.
TEST_F(JackEngineTest, APeriodChangeKeepsTheVoicingGoing) {
    auto engine = audio::JackEngine::open(
        plugin_.plugin, [this](const std::string& line) { reports_.push_back(line); }, 0);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->activated_max_frames(), 512u);
    engine->apply(setup(Peer::port("keys"), Peer::port("synth-a")));
    ASSERT_TRUE(voiced_at(*engine, 0));
    // Released before each change: the server drops what is in flight while
    // it changes its buffers.
    auto released = [&](int key) {
        peer_->play({note_off(key), note_off(key + 4), note_off(key + 7)});
        return ticking_until(
            *engine, [] { return heard(peer_->received(), 0).hanging().empty(); }, 2s);
    };
    ASSERT_TRUE(released(60));
    jack_client_t* control = open_client("bufsize", server_->name());
    ASSERT_NE(control, nullptr);
    std::uint32_t longest = 512;
    for (const std::uint32_t period : {256u, 1024u, 512u}) {
        SCOPED_TRACE(period);
        ASSERT_EQ(jack_set_buffer_size(control, period), 0);
        ASSERT_TRUE(ticking_until(
            *engine, [&] { return engine->status().buffer == period; }, 5s));
        ASSERT_TRUE(voiced_at(*engine, 0, 62));
        longest = std::max(longest, period);
        EXPECT_TRUE(ticking_until(
            *engine, [&] { return engine->activated_max_frames() == longest; }, 2s))
            << engine->activated_max_frames(); // grown when needed, never shrunk
        ASSERT_TRUE(released(62));
    }
    EXPECT_EQ(engine->activated_max_frames(), 1024u);
    jack_client_close(control);
    engine->shutdown();
    EXPECT_TRUE(heard(peer_->received(), 0).hanging().empty());
    EXPECT_EQ(reports_, std::vector<std::string>{});
}

// ---- A server that dies and comes back ------------------------------------------------

class JackServerLoss : public JackEngineTest {};

// Killed as a crash would end it: the engine says it waits, looks again
// every second, and once the server is back its client, ports and
// connections are there and voicing goes on within two seconds, without
// anybody's action; nothing hangs at the instrument.
TEST_F(JackServerLoss, VoicingResumesWithoutAnyActionWhenTheServerIsBack) {
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    engine->apply(setup(Peer::port("keys"), Peer::port("synth-a")));
    ASSERT_TRUE(voiced_at(*engine, 0)); // keys still held when the server dies

    delete peer_;
    peer_ = nullptr;
    server_->kill_now();
    ASSERT_TRUE(ticking_until(
        *engine, [&] { return engine->status().problem == audio::JACK_WAITING; }, 5s));
    EXPECT_FALSE(engine->connected_to_server());
    EXPECT_EQ(engine->status().engine, "JACK");
    EXPECT_FALSE(engine->status().output_connected);
    EXPECT_TRUE(engine->midi_input_names().empty());
    // The choice stays for when the server is back.
    EXPECT_EQ(engine->config().midi_output, Peer::port("synth-a"));

    server_->start();
    ASSERT_TRUE(server_->answers());
    peer_ = new Peer(server_->name());
    ASSERT_TRUE(peer_->ready());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(ticking_until(
        *engine, [] { return peer_->source_connected() && peer_->sink_connected(0); }, 2s));
    ASSERT_TRUE(voiced_at(*engine, 0, 64));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);
    EXPECT_EQ(engine->client_name(), "Tonwick");
    EXPECT_EQ(engine->status().problem, "");
    peer_->play({note_off(64), note_off(68), note_off(71)});
    EXPECT_TRUE(ticking_until(
        *engine, [] { return heard(peer_->received(), 0).hanging().empty(); }, 2s));
    engine->shutdown();
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front(), "audio error: JACK server stopped");
}

} // namespace
