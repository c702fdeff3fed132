#pragma once
// What the benchmarks of the processing call share: Tonwick played through
// its own CLAP process call with real event lists, a cycle of blocks timed
// as a whole and block by block, and a reporter that keeps the medians of
// the repetitions for a table printed at the end.

#include "clap_host.h"
#include "scenarios.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

constexpr double RATE = 48000.0;

// The plug-in linked in, reached through clap_entry as a host reaches it, in
// a DAW.
const host::Library& library();
const host::Host& daw();

// One scenario at one block size, on an instance of its own that lives for
// the whole run, so that every repetition continues where the last left off.
struct Subject {
    realtime::Scenario scenario;
    std::uint32_t frames = 0;
    std::unique_ptr<host::Plugin> plugin;
    std::unique_ptr<host::Block> block;
    std::unique_ptr<host::OutputEvents> out;

    // Activates the instance, plays the prelude and one cycle (which settles
    // the voicing path). Throws std::runtime_error when activation fails.
    Subject(realtime::Scenario s, std::uint32_t f);

    void process(const host::InputEvents& in);
    // The baseline: a plain copy of the block's events from the input list
    // to the output list, through the same CLAP tables.
    void copy(const host::InputEvents& in);
};

// ---- Timing ---------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Each measured iteration plays whole cycles until at least this many blocks
// went through, so the clock is read rarely against the work it times; the
// tables divide its time by the blocks it played.
constexpr std::size_t BLOCKS_PER_ITERATION = 256;
// Cycles timed block by block to find the heaviest block.
constexpr int HEAVIEST_CYCLES = 15;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
// The cost of reading the clock twice, taken off each block timed alone.
double clock_overhead();
double median(std::vector<double> v);

// Times `step` over the blocks of `cycle`: the iteration's time (manual
// time, counter "blocks" says how many blocks it covered), then counter
// "heaviest": each block's median over a few cycles, the largest of them, in
// nanoseconds.
template <typename Block, typename Step>
void measure(benchmark::State& state, const std::vector<Block>& cycle, Step step) {
    const std::size_t rounds = (BLOCKS_PER_ITERATION + cycle.size() - 1) / cycle.size();
    const double blocks = static_cast<double>(rounds * cycle.size());
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t r = 0; r < rounds; ++r)
            for (const Block& in : cycle)
                step(in);
        state.SetIterationTime(seconds(Clock::now() - start));
    }
    state.counters["blocks"] = blocks;

    static const double overhead = clock_overhead();
    std::vector<std::vector<double>> times(cycle.size());
    for (int r = 0; r < HEAVIEST_CYCLES; ++r)
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            const auto start = Clock::now();
            step(cycle[i]);
            times[i].push_back(seconds(Clock::now() - start) - overhead);
        }
    double heaviest = 0.0;
    for (std::vector<double>& t : times)
        heaviest = std::max(heaviest, median(std::move(t)));
    state.counters["heaviest"] = heaviest * 1e9;
}

// Plays `step` over whole cycles of `cycle` until at least
// BLOCKS_PER_ITERATION blocks went through; answers the seconds it took.
template <typename Block, typename Step>
double time_round(const std::vector<Block>& cycle, Step step) {
    const std::size_t rounds = (BLOCKS_PER_ITERATION + cycle.size() - 1) / cycle.size();
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r)
        for (const Block& in : cycle)
            step(in);
    return seconds(Clock::now() - start);
}

// The settings every timed benchmark shares: manual time in nanoseconds,
// nine repetitions reported as aggregates.
void configure(benchmark::internal::Benchmark* b);

// ---- The table ------------------------------------------------------------------

struct Measured {
    double per_block_ns = -1.0; // median over the repetitions
    double heaviest_ns = -1.0;
    // Of a paired benchmark: the medians of its rounds' ratios (< 0: none).
    double to_peer = -1.0;
    double to_copy = -1.0;
};

// Collects the medians of the repetitions by benchmark name; prints nothing
// while they run.
class MedianReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;

    // Nothing (per_block_ns < 0) for a name that did not run.
    Measured find(const std::string& name) const;
    int cpus() const { return cpus_; }
    double mhz() const { return mhz_; }

  private:
    std::map<std::string, Measured> runs_;
    int cpus_ = 0;
    double mhz_ = 0.0;
};

// How busy the machine is, for the table's header: the load averages of
// /proc/loadavg, or "load unknown".
std::string machine_load();

} // namespace bench
