// What the processing call costs: every scenario of the real-time checks
// (host/harness/scenarios.h) played through the plug-in's own CLAP process call with
// real event lists, in blocks of 64 and 512 frames at 48 kHz, beside a plain
// copy of the same events from the input list to the output list. Prints one
// table: the median cost per block, its share of the block's real-time
// budget, its ratio to the copy and the heaviest block of the cycle; then the
// memory one instance holds.
//
// Run it with scripts/bench.sh (a Release build). Google Benchmark's own
// options (--benchmark_filter, --benchmark_repetitions ...) are passed on.

#include "clap_host.h"
#include "counting_allocator.h"
#include "plugin.h"
#include "scenarios.h"
#include "scratch_home.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace realtime;

namespace {

// The plug-in linked in, reached through clap_entry as a host reaches it, in
// a DAW.
const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}
const host::Host& daw() {
    static const host::Host host;
    return host;
}

// The baseline: a plain copy of a block's events from the input list to the
// output list, through the same CLAP tables.
void copy_events(const clap_input_events_t* in, const clap_output_events_t* out) {
    const std::uint32_t n = in->size(in);
    for (std::uint32_t i = 0; i < n; ++i)
        out->try_push(out, in->get(in, i));
}

constexpr double RATE = 48000.0;
constexpr std::array<std::uint32_t, 2> FRAMES{64, 512};
// Each measured iteration plays whole cycles until at least this many blocks
// went through, so the clock is read rarely against the work it times; the
// table divides its time by the blocks it played.
constexpr std::size_t BLOCKS_PER_ITERATION = 256;
// Cycles timed block by block to find the heaviest block.
constexpr int HEAVIEST_CYCLES = 15;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One scenario at one block size, on an instance of its own that lives for
// the whole run, so that every repetition continues where the last left off.
struct Subject {
    Scenario scenario;
    std::uint32_t frames = 0;
    std::unique_ptr<host::Plugin> plugin;
    std::unique_ptr<host::Block> block;
    std::unique_ptr<host::OutputEvents> out;

    Subject(Scenario s, std::uint32_t f)
        : scenario(std::move(s)), frames(f),
          plugin(std::make_unique<host::Plugin>(library(), daw())),
          block(std::make_unique<host::Block>(f)), out(std::make_unique<host::OutputEvents>()) {
        if (!plugin->activate(RATE, 1, frames) || !plugin->start_processing())
            throw std::runtime_error("activation failed");
        block->playing(true);
        for (const host::InputEvents& in : scenario.prelude)
            process(in);
        for (const host::InputEvents& in : scenario.cycle) // settles the voicing path
            process(in);
    }

    void process(const host::InputEvents& in) {
        out->clear();
        plugin->process(*block, frames, in, *out);
    }
    void copy(const host::InputEvents& in) {
        out->clear();
        copy_events(in.list(), out->list());
    }
};

// The cost of reading the clock twice, taken off each block timed alone.
double clock_overhead() {
    std::vector<double> samples;
    for (int i = 0; i < 1001; ++i) {
        const auto a = Clock::now();
        const auto b = Clock::now();
        samples.push_back(seconds(b - a));
    }
    std::nth_element(samples.begin(), samples.begin() + 500, samples.end());
    return samples[500];
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

template <typename Step> void measure(benchmark::State& state, Subject& s, Step step) {
    const std::vector<host::InputEvents>& cycle = s.scenario.cycle;
    const std::size_t rounds = (BLOCKS_PER_ITERATION + cycle.size() - 1) / cycle.size();
    const double blocks = static_cast<double>(rounds * cycle.size());
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t r = 0; r < rounds; ++r)
            for (const host::InputEvents& in : cycle)
                step(in);
        state.SetIterationTime(seconds(Clock::now() - start));
    }
    state.counters["blocks"] = blocks;

    // The heaviest block of the cycle: each block's median over a few
    // cycles, the largest of them.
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

// ---- The one table ------------------------------------------------------------

struct Row {
    double plugin_ns = -1.0;
    double copy_ns = -1.0;
    double heaviest_ns = -1.0;
};

// Collects the medians of the repetitions; prints nothing while they run.
class TableReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context& context) override {
        cpus_ = context.cpu_info.num_cpus;
        mhz_ = context.cpu_info.cycles_per_second / 1e6;
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.aggregate_name != "median") continue;
            const std::string& name = run.run_name.function_name;
            const std::size_t bar = name.rfind('|');
            Row& row = rows_[name.substr(0, bar)];
            // An iteration plays a number of blocks; the table speaks per block.
            double blocks = 1.0;
            if (auto it = run.counters.find("blocks"); it != run.counters.end())
                blocks = it->second.value;
            const double ns = run.GetAdjustedRealTime() / blocks;
            if (name.substr(bar + 1) == "copy") {
                row.copy_ns = ns;
            } else {
                row.plugin_ns = ns;
                if (auto it = run.counters.find("heaviest"); it != run.counters.end())
                    row.heaviest_ns = it->second.value;
            }
        }
    }

    const std::map<std::string, Row>& rows() const { return rows_; }
    int cpus() const { return cpus_; }
    double mhz() const { return mhz_; }

  private:
    std::map<std::string, Row> rows_;
    int cpus_ = 0;
    double mhz_ = 0.0;
};

std::string key(const std::string& scenario, std::uint32_t frames) {
    return std::to_string(frames) + "|" + scenario;
}

double budget_ns(std::uint32_t frames) {
    return static_cast<double>(frames) / RATE * 1e9;
}

void print_table(const TableReporter& reporter, const std::vector<std::string>& order,
                 std::int64_t instance_bytes) {
    std::printf("Processing call of one instance, 48 kHz, %d CPUs at %.0f MHz; medians of the "
                "repetitions.\n",
                reporter.cpus(), reporter.mhz());
    std::printf("Budget: a block's length in real time (64 frames: 1333 us, 512 frames: "
                "10667 us).\n\n");
    std::printf("%-32s %6s %12s %10s %11s %9s %12s %10s\n", "scenario", "frames", "per block",
                "of budget", "plain copy", "x copy", "heaviest", "of budget");
    double worst64 = 0.0, chord64 = 0.0;
    std::string worst_name;
    for (std::uint32_t frames : FRAMES)
        for (const std::string& name : order) {
            auto it = reporter.rows().find(key(name, frames));
            if (it == reporter.rows().end() || it->second.plugin_ns < 0.0) continue;
            const Row& r = it->second;
            const double budget = budget_ns(frames);
            std::printf("%-32s %6u %9.0f ns %9.4f%% ", name.c_str(), frames, r.plugin_ns,
                        100.0 * r.plugin_ns / budget);
            if (r.copy_ns > 0.0)
                std::printf("%8.0f ns %8.1fx ", r.copy_ns, r.plugin_ns / r.copy_ns);
            else
                std::printf("%11s %9s ", "-", "-");
            std::printf("%9.0f ns %9.4f%%\n", r.heaviest_ns, 100.0 * r.heaviest_ns / budget);
            if (frames == 64) {
                if (r.plugin_ns > worst64) {
                    worst64 = r.plugin_ns;
                    worst_name = name;
                }
                if (name.rfind("ten-key chord", 0) == 0) chord64 = std::max(chord64, r.plugin_ns);
            }
        }
    const double b = budget_ns(64);
    if (worst64 > 0.0)
        std::printf("\nGoal at 64 frames, worst scenario measured at most 1%% of the budget: %s "
                    "(%s, %.4f%%).\n",
                    worst64 <= 0.01 * b ? "met" : "MISSED", worst_name.c_str(),
                    100.0 * worst64 / b);
    if (chord64 > 0.0)
        std::printf("Goal at 64 frames, ten-key chord at most 0.2%%: %s (%.4f%%).\n",
                    chord64 <= 0.002 * b ? "met" : "MISSED", 100.0 * chord64 / b);
    std::printf("Memory one instance holds: %.1f KiB of heap after creation and activation "
                "(Engine %zu bytes, of it Processor %zu bytes; Instance %zu bytes).\n",
                static_cast<double>(instance_bytes) / 1024.0, sizeof(Engine), sizeof(Processor),
                sizeof(Instance));
}

// Heap bytes that creating and activating one more instance takes and keeps
// (an instance made first takes what a process sets up only once).
std::int64_t instance_heap_bytes() {
    host::Plugin first(library(), daw());
    const std::int64_t before = counting::bytes_held();
    std::int64_t held = 0;
    {
        host::Plugin second(library(), daw());
        second.activate(RATE, 1, 8192);
        second.start_processing();
        held = counting::bytes_held() - before;
    }
    return held;
}

} // namespace

int main(int argc, char** argv) {
    const harness::ScratchHome home(harness::ScratchHome::Logs::present);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const std::int64_t instance_bytes = instance_heap_bytes();
    const Rows rows{host::Plugin(library(), daw())};

    std::vector<std::unique_ptr<Subject>> subjects;
    std::vector<std::string> order;
    for (std::uint32_t frames : FRAMES) {
        for (Scenario& scenario : scenarios(rows, frames, RATE)) {
            if (frames == FRAMES[0]) order.push_back(scenario.name);
            const std::string name = key(scenario.name, frames);
            Subject& s =
                *subjects.emplace_back(std::make_unique<Subject>(std::move(scenario), frames));
            for (const bool copy : {false, true}) {
                benchmark::RegisterBenchmark(
                    (name + (copy ? "|copy" : "|plugin")).c_str(),
                    [&s, copy](benchmark::State& state) {
                        if (copy)
                            measure(state, s, [&s](const host::InputEvents& in) { s.copy(in); });
                        else
                            measure(state, s, [&s](const host::InputEvents& in) { s.process(in); });
                    })
                    ->UseManualTime()
                    ->Unit(benchmark::kNanosecond)
                    ->MinTime(0.05)
                    ->Repetitions(9)
                    ->ReportAggregatesOnly(true);
            }
        }
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(reporter, order, instance_bytes);
    benchmark::Shutdown();
    return 0;
}
