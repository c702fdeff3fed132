// How long a state load holds the engine lock, the lock the audio thread
// waits on every block: for crafted states of the largest size a host may
// hand over (16 MiB), the document is read first, as the state extension
// reads it, and only the part done under the lock is timed. The counter
// longest_us is the longest hold seen; it should stay far below the budget
// of a small audio block (100 us).
//
// Run it with scripts/bench.sh (a Release build).

#include "plugin.h"
#include "scratch_home.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A state document of at most `size` bytes: the root's parameters, then
// `filler` repeated until the size is reached, then `tail`.
std::string crafted(std::size_t size, const std::string& head, const std::string& tail,
                    const std::function<std::string(std::size_t)>& filler) {
    std::string text = head;
    for (std::size_t n = 0;; ++n) {
        std::string piece = filler(n);
        if (text.size() + piece.size() + tail.size() + 1 > size) break;
        text += piece;
    }
    text += tail;
    return text;
}

std::string state_of(int kind) {
    const std::size_t size = state::MAX_DOCUMENT_SIZE;
    const std::string root = "<TonwickState style=\"0.5\" lock=\"1\" StateVersion=\"2\" ";
    switch (kind) {
    case 0: // one attribute value of nearly 16 MiB
        return root + "x=\"" + std::string(size - root.size() - 8, 'a') + "\"/>";
    case 1: // a million attributes and more
        return crafted(size, root, "/>", [](std::size_t n) {
            // Appended, not "a" + text: GCC 12 warns falsely (-Wrestrict).
            std::string attribute = "a";
            attribute += std::to_string(n);
            return attribute += "=\"1\" ";
        });
    default: // hundreds of thousands of MIDI links
        return crafted(size, root + ">", "</TonwickState>", [](std::size_t n) {
            return "<MidiLink cc=\"" + std::to_string(n) + "\" param=\"style\"/>";
        });
    }
}

void state_load_lock_hold(benchmark::State& run, int kind) {
    static harness::ScratchHome home;
    const std::string text = state_of(kind);
    std::optional<state::StateDocument> document = state::read_state_document(text);
    if (!document) {
        run.SkipWithError("the crafted state does not read");
        return;
    }
    auto shared = std::make_shared<Shared>();
    double longest = 0.0;
    for (auto _ : run) {
        const auto start = std::chrono::steady_clock::now();
        shared->lock()->apply_state(*document, false);
        const std::chrono::duration<double> held = std::chrono::steady_clock::now() - start;
        run.SetIterationTime(held.count());
        longest = std::max(longest, held.count());
    }
    run.counters["longest_us"] = longest * 1e6;
    run.counters["document_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

} // namespace

BENCHMARK_CAPTURE(state_load_lock_hold, one_huge_attribute, 0)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(state_load_lock_hold, a_million_attributes, 1)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(state_load_lock_hold, many_midi_links, 2)->UseManualTime()->Iterations(200);

BENCHMARK_MAIN();
