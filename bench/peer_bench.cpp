// Tonwick beside its leanest peers, in one process and for the same events:
// x42 MIDI Chord and MIDI Strum (LV2, Debian's x42-plugins, hosted with
// lilv: instantiated, ports connected, run), each against the real-time
// scenario of Tonwick's that does the nearest work. Tonwick runs through its
// own CLAP process call with real event lists, the peer through its run
// call with atom sequences of the same MIDI events at the same frames; each
// beside a plain copy of those events through the same kind of list. Prints
// one table of medians per block, the ratios and the heaviest blocks, then
// whether the speed goals are met.
//
// Run it with scripts/bench.sh (a Release build). Google Benchmark's own
// options (--benchmark_filter, --benchmark_repetitions ...) are passed on.

#include "lv2_peer.h"
#include "measure.h"
#include "scratch_home.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::uint32_t, 2> FRAMES{64, 512};

const std::string MIDI_CHORD = "http://gareus.org/oss/lv2/midifilter#midichord";
const std::string MIDI_STRUM = "http://gareus.org/oss/lv2/midifilter#midistrum";

// MIDI Chord as installed: every channel, C major, no hold, the chord of
// prime, third, fifth and octave (four notes a key).
const std::map<std::string, float> CHORD_CONTROLS{};
// MIDI Strum at Tonwick's strum: 100 ms (0.2 beats at 120 BPM from its own
// control), notes collected for 30 ms (Tonwick's buffer window), direction
// alternating (it has no random order), no acceleration or velocity change.
const std::map<std::string, float> STRUM_CONTROLS{
    {"bpmsrc", 0.0f},      {"bpm", 120.0f},     {"duration", 0.2f},
    {"collect", 30.0f},    {"mode", 2.0f},      {"adjspeed", 0.0f},
    {"adjvelocity", 0.0f}, {"randspeed", 0.0f}, {"randvelocity", 0.0f}};

struct Case {
    const char* scenario; // Tonwick's real-time scenario
    const char* label;
    const std::string& peer;
    const std::map<std::string, float>& controls;
    bool strum;
};

const std::array<Case, 4> CASES{{
    {realtime::TEN_KEY_STREAM, "ten-key chord, Stream", MIDI_CHORD, CHORD_CONTROLS, false},
    {realtime::BURST_DROP_2, "64-note burst, 16 ch, Drop 2", MIDI_CHORD, CHORD_CONTROLS, false},
    {realtime::BURST_SPREAD, "64-note burst, 16 ch, Spread", MIDI_CHORD, CHORD_CONTROLS, false},
    {realtime::STRUM_LOCK_TOP, "strum 100 ms Random, Lock Top", MIDI_STRUM, STRUM_CONTROLS, true},
}};

// One case at one block size: Tonwick's instance and the peer's, each with
// the cycle of blocks it plays.
struct Pair {
    const Case& c;
    bench::Subject tonwick;
    std::unique_ptr<peer::Instance> peer;
    std::vector<peer::Sequence> peer_cycle;
    std::size_t tonwick_events = 0, peer_events = 0; // what one cycle sends out

    Pair(const Case& which, const realtime::Rows& rows, peer::World& world, std::uint32_t frames)
        : c(which), tonwick(realtime::scenario(rows, frames, bench::RATE, which.scenario), frames),
          peer(std::make_unique<peer::Instance>(world, which.peer, bench::RATE, which.controls)) {
        for (const host::InputEvents& in : tonwick.scenario.cycle)
            peer_cycle.push_back(peer->midi_of(in));
        // One cycle each settles both and counts what they send.
        for (const host::InputEvents& in : tonwick.scenario.cycle) {
            tonwick.process(in);
            tonwick_events += tonwick.out->size();
        }
        for (const peer::Sequence& in : peer_cycle) {
            peer->run(in, frames);
            peer_events += peer->out().event_count();
        }
        if (peer_events == 0)
            throw std::runtime_error(which.peer + " sent nothing for " + which.scenario);
    }
};

std::string key(const Case& c, std::uint32_t frames) {
    return std::to_string(frames) + "|" + c.label;
}

void register_pair(Pair& p, std::uint32_t frames) {
    const std::string name = key(p.c, frames);
    const auto add = [](const std::string& n, auto body) {
        bench::configure(benchmark::RegisterBenchmark(n.c_str(), body));
    };
    add(name + "|tonwick", [&p](benchmark::State& state) {
        bench::measure(state, p.tonwick.scenario.cycle,
                       [&p](const host::InputEvents& in) { p.tonwick.process(in); });
    });
    add(name + "|tonwick copy", [&p](benchmark::State& state) {
        bench::measure(state, p.tonwick.scenario.cycle,
                       [&p](const host::InputEvents& in) { p.tonwick.copy(in); });
    });
    add(name + "|peer", [&p, frames](benchmark::State& state) {
        bench::measure(state, p.peer_cycle,
                       [&p, frames](const peer::Sequence& in) { p.peer->run(in, frames); });
    });
    add(name + "|peer copy", [&p](benchmark::State& state) {
        bench::measure(state, p.peer_cycle, [&p](const peer::Sequence& in) { p.peer->copy(in); });
    });
    // The ratios from rounds that time Tonwick, the peer and Tonwick's copy
    // one right after the other: a clock that speeds up or slows down between
    // two benchmarks run apart moves all three of a round alike.
    add(name + "|paired", [&p, frames](benchmark::State& state) {
        std::vector<double> to_peer, to_copy;
        for (auto _ : state) {
            const double tw =
                bench::time_round(p.tonwick.scenario.cycle,
                                  [&p](const host::InputEvents& in) { p.tonwick.process(in); });
            const double pr = bench::time_round(
                p.peer_cycle, [&p, frames](const peer::Sequence& in) { p.peer->run(in, frames); });
            const double copy =
                bench::time_round(p.tonwick.scenario.cycle,
                                  [&p](const host::InputEvents& in) { p.tonwick.copy(in); });
            to_peer.push_back(tw / pr);
            to_copy.push_back(tw / copy);
            state.SetIterationTime(tw + pr + copy);
        }
        state.counters["to_peer"] = bench::median(std::move(to_peer));
        state.counters["to_copy"] = bench::median(std::move(to_copy));
    });
}

// ---- The table ------------------------------------------------------------------

// One speed goal and the rows that miss it.
struct Goal {
    explicit Goal(const char* what) : text(what) {}
    const char* text;
    bool measured = false;
    std::string missed;
    void check(bool ok, const std::string& row) {
        measured = true;
        if (!ok) missed += (missed.empty() ? "" : "; ") + row;
    }
    void print() const {
        if (measured)
            std::printf("Goal, %s: %s%s%s\n", text, missed.empty() ? "met" : "MISSED",
                        missed.empty() ? "" : " (", missed.empty() ? "" : (missed + ")").c_str());
    }
};

std::string ratio_text(double ratio) {
    if (ratio <= 0.0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

void print_table(const bench::MedianReporter& reporter,
                 const std::vector<std::unique_ptr<Pair>>& pairs,
                 const std::vector<std::uint32_t>& frames_of) {
    std::printf("Tonwick beside x42 MIDI Chord and MIDI Strum (LV2, x42-plugins), 48 kHz, the same "
                "MIDI events in one process; %d CPUs at %.0f MHz, %s; medians of the repetitions, "
                "per block. The ratios are medians of rounds that time Tonwick, the peer and "
                "Tonwick's copy one right after the other, so that a clock that changes speed "
                "between benchmarks does not skew them.\n",
                reporter.cpus(), reporter.mhz(), bench::machine_load().c_str());
    std::printf("Peers: MIDI Chord as installed (any channel, C major, no hold; prime, 3rd, 5th "
                "and octave: four notes a key) for the chords and bursts; MIDI Strum for the "
                "strum: BPM 120 from its control, duration 0.2 beats (100 ms), direction "
                "Alternate (it has no random order), collect 30 ms (Tonwick's buffer window), no "
                "acceleration, velocity change or randomisation.\n");
    std::printf("Plain copy: the same events copied from input to output, CLAP event lists for "
                "Tonwick, atom sequences for the peer. Events out: what one cycle of the "
                "scenario sends.\n\n");
    std::printf("| %-29s | %6s | %10s | %10s | %12s | %10s | %12s | %14s | %16s | %13s | %10s |\n",
                "scenario", "frames", "Tonwick", "peer", "Tonwick copy", "peer copy",
                "Tonwick/peer", "Tonwick/copy", "heaviest Tonwick", "heaviest peer", "events out");
    for (int width : {29, 6, 10, 10, 12, 10, 12, 14, 16, 13, 10})
        std::printf("|%s", std::string(static_cast<std::size_t>(width) + 2, '-').c_str());
    std::printf("|\n");
    Goal chord_goal("at most 0.8x the peer on the chord and the bursts");
    Goal strum_goal("at most 2x the peer on the strum");
    Goal copy_goal("at most 8x the plain copy");
    Goal heaviest_goal("heaviest block at 64 frames at most 3 us");
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = *pairs[i];
        const std::uint32_t frames = frames_of[i];
        const std::string name = key(p.c, frames);
        const bench::Measured tw = reporter.find(name + "|tonwick");
        const bench::Measured tw_copy = reporter.find(name + "|tonwick copy");
        const bench::Measured pr = reporter.find(name + "|peer");
        const bench::Measured pr_copy = reporter.find(name + "|peer copy");
        const bench::Measured paired = reporter.find(name + "|paired");
        // The paired rounds' ratios where they ran, else those of the medians.
        const double to_peer = paired.to_peer > 0.0 ? paired.to_peer
                               : tw.per_block_ns > 0.0 && pr.per_block_ns > 0.0
                                   ? tw.per_block_ns / pr.per_block_ns
                                   : -1.0;
        const double to_copy = paired.to_copy > 0.0 ? paired.to_copy
                               : tw.per_block_ns > 0.0 && tw_copy.per_block_ns > 0.0
                                   ? tw.per_block_ns / tw_copy.per_block_ns
                                   : -1.0;
        if (tw.per_block_ns < 0.0 && pr.per_block_ns < 0.0) continue;
        const auto ns = [](double v) {
            char text[32];
            if (v < 0.0) return std::string("-");
            std::snprintf(text, sizeof text, "%.0f ns", v);
            return std::string(text);
        };
        const std::string events =
            std::to_string(p.tonwick_events) + " / " + std::to_string(p.peer_events);
        std::printf(
            "| %-29s | %6u | %10s | %10s | %12s | %10s | %12s | %14s | %16s | %13s | %10s |\n",
            p.c.label, frames, ns(tw.per_block_ns).c_str(), ns(pr.per_block_ns).c_str(),
            ns(tw_copy.per_block_ns).c_str(), ns(pr_copy.per_block_ns).c_str(),
            ratio_text(to_peer).c_str(), ratio_text(to_copy).c_str(), ns(tw.heaviest_ns).c_str(),
            ns(pr.heaviest_ns).c_str(), events.c_str());

        const std::string row = std::string(p.c.label) + " at " + std::to_string(frames) + ": ";
        if (to_peer > 0.0)
            (p.c.strum ? strum_goal : chord_goal)
                .check(to_peer <= (p.c.strum ? 2.0 : 0.8), row + ratio_text(to_peer));
        if (to_copy > 0.0) copy_goal.check(to_copy <= 8.0, row + ratio_text(to_copy));
        if (frames == 64 && tw.heaviest_ns >= 0.0)
            heaviest_goal.check(tw.heaviest_ns <= 3000.0, row + ns(tw.heaviest_ns));
    }
    std::printf("(events out: Tonwick / peer)\n\n");
    for (const Goal* goal : {&chord_goal, &strum_goal, &copy_goal, &heaviest_goal})
        goal->print();
}

} // namespace

int main(int argc, char** argv) {
    const harness::ScratchHome home(harness::ScratchHome::Logs::present);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    try {
        peer::World world;
        const realtime::Rows rows{host::Plugin(bench::library(), bench::daw())};
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<std::uint32_t> frames_of;
        for (const Case& c : CASES)
            for (std::uint32_t frames : FRAMES) {
                pairs.push_back(std::make_unique<Pair>(c, rows, world, frames));
                frames_of.push_back(frames);
                register_pair(*pairs.back(), frames);
            }

        bench::MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_table(reporter, pairs, frames_of);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tonwick_peer_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
