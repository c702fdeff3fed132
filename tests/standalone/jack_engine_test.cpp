// The device engine on the machine's real devices: a private JACK server
// with the dummy driver, a peer client with a MIDI source and two MIDI sinks,
// and the plug-in linked in and reached through clap_entry. A chord played
// at the peer comes back voiced; the output moves from one sink to the other
// mid-chord; the engine quits; every note-on either sink received must have
// got its note-off, or an external instrument would hang a note.

#include "audio/audio.h"
#include "audio/devices.h"
#include "clap_host.h"
#include "jack_fixture.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The plug-in linked into this program, reached as the application reaches it.
extern "C" const clap_plugin_entry_t clap_entry;

namespace {

using namespace jack_test;

// The server, the peer and the plug-in, shared by the cases: each case runs
// an engine of its own from apply to quit.
class JackEngine : public JackSuite {
  protected:
    audio::DeviceConfig setup(const char* sink) {
        audio::DeviceConfig c;
        c.midi_inputs = {Peer::port("keys")};
        c.midi_output = Peer::port(sink);
        return c;
    }
    int note_ons_at(int sink) { return heard(peer_->received(), sink).note_ons; }
    // Whether the engine's ports are connected to the source and the sink,
    // and the server's graph has carried the connections for a few periods
    // (a message sent before that is not delivered).
    static bool connected(int sink) {
        const bool made = wait_until(
            [sink] { return peer_->source_connected() && peer_->sink_connected(sink); }, 5s);
        std::this_thread::sleep_for(50ms);
        return made;
    }

    host::Library library_{clap_entry};
    host::Host host_{true};
    host::Plugin plugin_{library_, host_};
    std::unique_ptr<audio::Devices> devices_ = audio::make_rt_devices_on_jack();
    std::vector<std::string> reports_;
    audio::Audio engine_{*devices_, plugin_.plugin, audio::epoch_ms,
                         [this](const std::string& line) { reports_.push_back(line); }};
};

// How the player leaves: keys released just before the quit, or still held.
struct Case {
    const char* name;
    bool release_first;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ChordAcrossOutputs : public JackEngine, public ::testing::WithParamInterface<Case> {};

// Plays a chord, moves the output mid-chord, adds a key heard at the new
// output, and quits.
TEST_P(ChordAcrossOutputs, EveryNoteOnAtEitherSinkGetsItsNoteOff) {
    // The peer's ports are offered; our own never are.
    const std::vector<std::string> inputs = engine_.midi_input_names();
    const std::vector<std::string> outputs = engine_.midi_output_names();
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), Peer::port("keys")), inputs.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), Peer::port("synth-a")), outputs.end());
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), Peer::port("synth-b")), outputs.end());

    engine_.apply(setup("synth-a"));
    ASSERT_TRUE(engine_.running()) << ::testing::PrintToString(reports_);
    ASSERT_TRUE(engine_.activated());
    // The server's rate and period are what the stream runs at.
    EXPECT_EQ(engine_.config().rate, 48000);
    EXPECT_EQ(engine_.config().buffer, 512u);
    EXPECT_EQ(engine_.config().midi_output, Peer::port("synth-a"));
    ASSERT_TRUE(connected(0));

    // A C major triad comes back voiced: more notes than were played.
    peer_->play({note_on(60), note_on(64), note_on(67)});
    EXPECT_TRUE(wait_until([&] { return !engine_.active_inputs().empty(); }, 5s))
        << "the engine heard nothing from the keys";
    ASSERT_TRUE(wait_until([&] { return note_ons_at(0) > 3; }, 5s))
        << "note-ons at synth-a: " << note_ons_at(0);
    std::this_thread::sleep_for(50ms); // the rest of the voicing, if any

    // Mid-chord, the output moves; the stream and the activation stay.
    engine_.apply(setup("synth-b"));
    EXPECT_TRUE(engine_.running());
    EXPECT_EQ(engine_.config().midi_output, Peer::port("synth-b"));
    ASSERT_TRUE(connected(1)); // every apply opens the inputs anew too
    peer_->play({note_on(71)});
    ASSERT_TRUE(wait_until([&] { return note_ons_at(1) > 0; }, 5s));

    if (GetParam().release_first)
        peer_->play({note_off(60), note_off(64), note_off(67), note_off(71)});
    engine_.shutdown();
    EXPECT_FALSE(engine_.running());
    EXPECT_FALSE(engine_.activated());
    std::this_thread::sleep_for(100ms); // a few periods: anything in flight arrives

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

} // namespace
