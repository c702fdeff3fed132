// What the standalone's engines add between a keyboard and an instrument,
// on a private JACK server with the dummy driver (48 kHz, 512-frame
// periods): a keyboard client plays a key at frame 100 of a cycle, the
// plug-in voices it (Stream mode: it adds nothing of its own), and an
// instrument client notes the server's frame at which the first voiced note
// arrives. The counters are that frame less the frame the key went out at:
// added_frames (the mean over the notes), added_frames_max and added_ms.
//   JACK engine     the plug-in inside the server's process callback: 0.
//   RtAudio/RtMidi  the same libraries the standalone uses without a JACK
//                   server, here on JACK: each port a client of its own,
//                   MIDI placed into the clock's blocks by arrival time,
//                   sent at the start of the output client's next cycle
//                   (or of the same one, when every thread on the way is
//                   quick enough: then a little less than nothing).
// The time columns are those of the whole measurement and mean nothing.
//
// Run it with scripts/bench.sh.

#include "audio/audio.h"
#include "audio/jack_engine.h"
#include "clap_host.h"
#include "jack_server.h"
#include "scratch_home.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

using namespace std::chrono_literals;
using jack_harness::Instrument;
using jack_harness::Keyboard;
using jack_harness::wait_until;

constexpr int NOTES = 40;
constexpr std::uint32_t PLAYED_AT = 100;

jack_harness::JackServer* SERVER = nullptr;

bool is_note_on(const jack_harness::Bytes& m) {
    return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0;
}

// The plug-in in Stream mode, so that what is measured is the engine's.
void stream_mode(const host::Plugin& plugin) {
    host::InputEvents changes;
    for (const clap_param_info_t& info : plugin.param_infos())
        if (std::strcmp(info.name, "Engine Mode") == 0) changes.param(0, info.id, 1.0);
    host::OutputEvents out;
    plugin.params->flush(plugin.plugin, changes.list(), out.list());
}

// Plays NOTES keys and answers the frames each voiced note came after its
// key; nothing when the engine never voiced one.
std::vector<double> measure(audio::Engine& engine, Keyboard& keyboard, Instrument& synth) {
    audio::DeviceConfig setup;
    setup.midi_inputs = {keyboard.port()};
    setup.midi_output = synth.port();
    engine.apply(setup);
    auto tick_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                engine.tick();
                return done();
            },
            limit);
    };
    if (!tick_until([&] { return keyboard.connected() && synth.connected(); }, 10s)) return {};
    tick_until([] { return false; }, 300ms); // the graph carries the connections
    std::vector<double> added;
    for (int i = 0; i < NOTES; ++i) {
        const std::uint8_t key = static_cast<std::uint8_t>(48 + i % 24);
        synth.forget();
        keyboard.play({{0x90, key, 100}}, PLAYED_AT);
        const bool heard = tick_until(
            [&] {
                const auto h = synth.heard();
                return std::any_of(h.begin(), h.end(),
                                   [](const auto& x) { return is_note_on(x.bytes); });
            },
            2s);
        const std::optional<std::uint32_t> played = keyboard.played_at();
        if (!heard || !played) return {};
        const auto h = synth.heard();
        const auto first =
            std::find_if(h.begin(), h.end(), [](const auto& x) { return is_note_on(x.bytes); });
        // Signed: a note the output client sends in the very period the key
        // went out in is stamped at that period's start, before the key's
        // frame (the output carries no frame of its own).
        added.push_back(static_cast<double>(static_cast<std::int64_t>(first->frame) -
                                            static_cast<std::int64_t>(*played)));
        keyboard.play({{0x80, key, 0}});
        tick_until([] { return false; }, 40ms);
    }
    engine.shutdown();
    return added;
}

void report(benchmark::State& run, const std::vector<double>& added) {
    if (added.empty()) {
        run.SkipWithError("no voiced note reached the instrument");
        return;
    }
    const double mean = std::accumulate(added.begin(), added.end(), 0.0) / added.size();
    run.counters["added_frames"] = mean;
    run.counters["added_frames_max"] = *std::max_element(added.begin(), added.end());
    run.counters["added_ms"] = mean / 48.0;
}

void in_to_out(benchmark::State& run, bool jack_engine) {
    static harness::ScratchHome home;
    host::Library library(clap_entry);
    host::Host host(true);
    host::Plugin plugin(library, host);
    stream_mode(plugin);
    Keyboard keyboard(SERVER->name(), "keyboard", "keys");
    Instrument synth(SERVER->name(), "synth", "in");
    if (!keyboard.ready() || !synth.ready()) {
        run.SkipWithError("the keyboard or the instrument could not join the server");
        return;
    }
    std::unique_ptr<audio::Engine> engine;
    if (jack_engine)
        engine = audio::JackEngine::open(plugin.plugin);
    else
        engine = std::make_unique<audio::Audio>(audio::make_rt_devices_on_jack(), plugin.plugin);
    if (!engine) {
        run.SkipWithError("the engine could not start");
        return;
    }
    std::vector<double> added;
    for (auto _ : run)
        added = measure(*engine, keyboard, synth);
    report(run, added);
}

void jack_engine(benchmark::State& run) {
    in_to_out(run, true);
}
void rtaudio_rtmidi(benchmark::State& run) {
    in_to_out(run, false);
}

BENCHMARK(jack_engine)->Name("in_to_out/JACK engine")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rtaudio_rtmidi)
    ->Name("in_to_out/RtAudio+RtMidi")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    jack_harness::JackServer server(TONWICK_JACKD, "/tmp");
    if (!server.answers()) {
        std::fprintf(stderr, "latency bench: no JACK server of our own answered; its log: %s\n",
                     server.log().c_str());
        return 1;
    }
    SERVER = &server;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
