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

#include "counting_allocator.h"
#include "measure.h"
#include "plugin.h"
#include "scratch_home.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace realtime;
using bench::daw;
using bench::library;
using bench::RATE;
using bench::Subject;

namespace {

constexpr std::array<std::uint32_t, 2> FRAMES{64, 512};

// ---- The one table ------------------------------------------------------------

struct Row {
    double plugin_ns = -1.0;
    double copy_ns = -1.0;
    double heaviest_ns = -1.0;
};

Row row(const bench::MedianReporter& reporter, const std::string& name) {
    const bench::Measured plugin = reporter.find(name + "|plugin");
    return {plugin.per_block_ns, reporter.find(name + "|copy").per_block_ns, plugin.heaviest_ns};
}

std::string key(const std::string& scenario, std::uint32_t frames) {
    return std::to_string(frames) + "|" + scenario;
}

double budget_ns(std::uint32_t frames) {
    return static_cast<double>(frames) / RATE * 1e9;
}

void print_table(const bench::MedianReporter& reporter, const std::vector<std::string>& order,
                 std::int64_t instance_bytes) {
    std::printf("Processing call of one instance, 48 kHz, %d CPUs at %.0f MHz (%s); medians of "
                "the repetitions.\n",
                reporter.cpus(), reporter.mhz(), bench::machine_load().c_str());
    std::printf("Budget: a block's length in real time (64 frames: 1333 us, 512 frames: "
                "10667 us).\n\n");
    std::printf("%-38s %6s %12s %10s %11s %9s %12s %10s\n", "scenario", "frames", "per block",
                "of budget", "plain copy", "x copy", "heaviest", "of budget");
    double worst64 = 0.0, chord64 = 0.0;
    std::string worst_name;
    for (std::uint32_t frames : FRAMES)
        for (const std::string& name : order) {
            const Row r = row(reporter, key(name, frames));
            if (r.plugin_ns < 0.0) continue;
            const double budget = budget_ns(frames);
            std::printf("%-38s %6u %9.0f ns %9.4f%% ", name.c_str(), frames, r.plugin_ns,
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
                auto* b = benchmark::RegisterBenchmark(
                    (name + (copy ? "|copy" : "|plugin")).c_str(),
                    [&s, copy](benchmark::State& state) {
                        const auto& cycle = s.scenario.cycle;
                        if (copy)
                            bench::measure(state, cycle,
                                           [&s](const host::InputEvents& in) { s.copy(in); });
                        else
                            bench::measure(state, cycle,
                                           [&s](const host::InputEvents& in) { s.process(in); });
                    });
                bench::configure(b);
            }
        }
    }

    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(reporter, order, instance_bytes);
    benchmark::Shutdown();
    return 0;
}
