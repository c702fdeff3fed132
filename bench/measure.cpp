/*
 * Prepares the plug-in instances that benchmarks time and boils the library's reports down to one
 * record per benchmark name. A Subject has already played its prelude and one cycle when its
 * constructor returns, so timed calls go on from a settled state. MedianReporter depends on the
 * repetitions set in configure, because it keeps nothing but their median.
 */
#include "measure.h"

#include "plugin.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace bench {

const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}
const host::Host& daw() {
    static const host::Host host;
    return host;
}

Subject::Subject(realtime::Scenario s, std::uint32_t f)
    : scenario(std::move(s)), frames(f), plugin(std::make_unique<host::Plugin>(library(), daw())),
      block(std::make_unique<host::Block>(f)), out(std::make_unique<host::OutputEvents>()) {
    if (!plugin->activate(RATE, 1, frames) || !plugin->start_processing())
        throw std::runtime_error("activation failed");
    block->playing(true);
    // The prelude is played this once; later calls repeat only the cycle.
    for (const host::InputEvents& in : scenario.prelude)
        process(in);
    for (const host::InputEvents& in : scenario.cycle)
        process(in);
}

void Subject::process(const host::InputEvents& in) {
    // Cleared first, so that afterwards the list holds this block's output alone. copy does the
    // same, which puts the clearing into both timings.
    out->clear();
    plugin->process(*block, frames, in, *out);
}

void Subject::copy(const host::InputEvents& in) {
    out->clear();
    const clap_input_events_t* list = in.list();
    const clap_output_events_t* to = out->list();
    const std::uint32_t n = list->size(list);
    for (std::uint32_t i = 0; i < n; ++i)
        to->try_push(to, list->get(list, i));
}

double clock_overhead() {
    std::vector<double> samples;
    // An odd count has a true middle, sample 500 in order, and a few interrupted readings do not
    // shift it much.
    for (int i = 0; i < 1001; ++i) {
        const auto a = Clock::now();
        const auto b = Clock::now();
        samples.push_back(seconds(b - a));
    }
    return median(std::move(samples));
}

double median(std::vector<double> v) {
    // Works on its own copy because this reorders it. An even count gives the upper middle value:
    // 4, 1, 3, 2 yields 3. The vector must not be empty.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void configure(benchmark::internal::Benchmark* b) {
    b->UseManualTime()
        ->Unit(benchmark::kNanosecond)
        ->MinTime(0.05)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
}

bool MedianReporter::ReportContext(const Context& context) {
    cpus_ = context.cpu_info.num_cpus;
    mhz_ = context.cpu_info.cycles_per_second / 1e6;
    return true;
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred || run.aggregate_name != "median") continue;
        // function_name leaves out suffixes such as the repetition count, so the key equals the
        // name given at registration.
        Measured& m = runs_[run.run_name.function_name];
        // An iteration plays a number of blocks; the tables speak per block.
        double blocks = 1.0;
        if (auto it = run.counters.find("blocks"); it != run.counters.end())
            blocks = it->second.value;
        // The time is per iteration, in the nanoseconds configure chose: 512000 ns over 256 blocks
        // is 2000 ns. Without a blocks counter the whole iteration counts as one.
        m.per_block_ns = run.GetAdjustedRealTime() / blocks;
        if (auto it = run.counters.find("heaviest"); it != run.counters.end())
            m.heaviest_ns = it->second.value;
        if (auto it = run.counters.find("to_peer"); it != run.counters.end())
            m.to_peer = it->second.value;
        if (auto it = run.counters.find("to_copy"); it != run.counters.end())
            m.to_copy = it->second.value;
    }
}

Measured MedianReporter::find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? Measured{} : it->second;
}

std::string machine_load() {
    std::ifstream in("/proc/loadavg");
    double one = 0.0, five = 0.0, fifteen = 0.0;
    // A file that did not open fails this read as well.
    if (!(in >> one >> five >> fifteen)) return "load unknown";
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", one, five, fifteen);
    return text;
}

} // namespace bench
