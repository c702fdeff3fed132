// What the editor's state push costs the host's main thread and the audio
// thread: one 50 ms tick (`Inner::poll`) with ten held keys on each of the
// sixteen channels, every tick changing a key and a parameter, and an idle
// tick; measured with the engine lock held only for the copy of plain values.
// The page is a view that counts the scripts it is given.
//
// Run it with scripts/bench.sh (a Release build). Prints how long the lock
// was held per tick (goal: at most 20 us), what a whole tick costs (goal: at
// most 1 ms) and whether an idle tick sent anything (goal: nothing).

#include "editor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CountingView : editor::WebView {
    std::size_t* scripts;
    explicit CountingView(std::size_t* count) : scripts(count) {}
    void evaluate(const std::string&) override { ++*scripts; }
    void set_size(std::uint32_t, std::uint32_t) override {}
    std::string uri() const override { return "juce://juce.backend/"; }
    void show_file_panel(const editor::FilePanel&, editor::FilePanelDone) override {}
    bool begin_file_drag(const std::string&) override { return false; }
};

struct CountingToolkit : editor::Toolkit {
    std::size_t scripts = 0;
    bool start(const editor::Services&) override { return true; }
    std::unique_ptr<editor::WebView> create_view(const editor::ViewConfig&, editor::ViewEvents&,
                                                 std::string&) override {
        return std::make_unique<CountingView>(&scripts);
    }
    void pump() override {}
    std::shared_ptr<update::HttpClient> http_client() override { return nullptr; }
};

// A host that offers nothing: the push never calls out.
clap_host_t quiet_host() {
    clap_host_t h{};
    h.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
    h.name = h.vendor = h.url = h.version = "";
    h.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    h.request_restart = h.request_process = h.request_callback = [](const clap_host_t*) {};
    return h;
}

constexpr int CHANNELS = 16;
constexpr int KEYS = 10;

struct Results {
    double busy_lock_max_us = -1, busy_lock_mean_us = -1, busy_lock_p999_us = -1;
    double busy_tick_us = -1;
    double idle_tick_us = -1, idle_scripts = -1;
} RESULTS;

class Subject {
  public:
    Subject() : host_(quiet_host()) {
        {
            auto engine = shared->lock();
            engine->processor.prepare_to_play(48000.0);
        }
        MidiBuffer in = MidiBuffer::with_capacity(256);
        for (int c = 1; c <= CHANNELS; ++c)
            for (int k = 0; k < KEYS; ++k)
                in.add(MidiMessage::note_on(c, static_cast<std::uint8_t>(48 + 3 * k), 100), 0);
        block(in);
        inner = std::make_shared<editor::Inner>(shared, HostPtr{&host_}, kit);
        inner->parent = 1;
        inner->try_build_webview();
    }
    // The engine moves on: one key of one channel is released or pressed
    // again, and a slider moves, as a busy host and player would.
    void change() {
        MidiBuffer in = MidiBuffer::with_capacity(8);
        const int channel = 1 + step_ % CHANNELS;
        const auto key = static_cast<std::uint8_t>(48 + 3 * (step_ % KEYS));
        in.add(released_ ? MidiMessage::note_on(channel, key, 100)
                         : MidiMessage::note_off(channel, key, 0),
               0);
        block(in);
        {
            auto engine = shared->lock();
            engine->processor.params.set_plain(param::strum,
                                               static_cast<float>(step_ % 2 == 0 ? 100 : 200));
        }
        if (released_) ++step_;
        released_ = !released_;
    }

    CountingToolkit kit;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<editor::Inner> inner;

  private:
    void block(const MidiBuffer& in) {
        auto engine = shared->lock();
        MidiBuffer out = MidiBuffer::with_capacity(1024);
        engine->processor.process_block_into(in, 512, 2, out);
    }
    clap_host_t host_;
    int step_ = 0;
    bool released_ = false;
};

void BM_PollBusy(benchmark::State& state) {
    Subject s;
    std::vector<double> held;
    held.reserve(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        s.change();
        state.ResumeTiming();
        s.inner->poll(true);
        held.push_back(static_cast<double>(s.inner->last_lock_ns) / 1000.0);
    }
    if (held.empty()) return;
    double sum = 0;
    for (double h : held)
        sum += h;
    std::sort(held.begin(), held.end());
    // The longest hold includes whatever the system did to the thread
    // meanwhile (a preemption on a shared machine); the 99.9th percentile is
    // the hold itself.
    const double p999 = held[std::min(held.size() - 1, held.size() * 999 / 1000)];
    state.counters["lock_mean_us"] = sum / static_cast<double>(held.size());
    state.counters["lock_p999_us"] = p999;
    state.counters["lock_max_us"] = held.back();
    RESULTS.busy_lock_mean_us = sum / static_cast<double>(held.size());
    RESULTS.busy_lock_p999_us = p999;
    RESULTS.busy_lock_max_us = held.back();
}

void BM_PollIdle(benchmark::State& state) {
    Subject s;
    s.inner->poll(true); // sends what the busy engine holds, once
    const std::size_t before = s.kit.scripts;
    for (auto _ : state)
        s.inner->poll(true);
    state.counters["scripts"] = static_cast<double>(s.kit.scripts - before);
    RESULTS.idle_scripts = static_cast<double>(s.kit.scripts - before);
}

BENCHMARK(BM_PollBusy)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_PollIdle)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// Keeps each benchmark's mean time per tick for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const double us = r.GetAdjustedRealTime(); // in the run's unit: microseconds
            if (r.benchmark_name().rfind("BM_PollBusy", 0) == 0) RESULTS.busy_tick_us = us;
            if (r.benchmark_name().rfind("BM_PollIdle", 0) == 0) RESULTS.idle_tick_us = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/tonwick-editor-bench-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home != nullptr) setenv("HOME", home, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nThe editor's 50 ms tick with ten held keys on sixteen busy channels:\n");
    if (RESULTS.busy_lock_max_us >= 0)
        std::printf("  engine lock held per tick: mean %.2f us, 99.9%% of ticks within %.2f us "
                    "(goal at most 20 us): %s; longest %.2f us, preemptions included\n",
                    RESULTS.busy_lock_mean_us, RESULTS.busy_lock_p999_us,
                    RESULTS.busy_lock_p999_us <= 20.0 ? "met" : "MISSED", RESULTS.busy_lock_max_us);
    if (RESULTS.busy_tick_us >= 0)
        std::printf("  whole tick on the main thread: %.1f us (goal at most 1000 us): %s\n",
                    RESULTS.busy_tick_us, RESULTS.busy_tick_us <= 1000.0 ? "met" : "MISSED");
    if (RESULTS.idle_scripts >= 0)
        std::printf("  idle tick: %.2f us, %.0f scripts sent (goal: none): %s\n",
                    RESULTS.idle_tick_us, RESULTS.idle_scripts,
                    RESULTS.idle_scripts == 0 ? "met" : "MISSED");
    if (home != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return 0;
}
