// Plays whole cycles of one scenario through the plug-in's CLAP process call
// and nothing else, for a profiler that counts instructions, for example
// valgrind --tool=callgrind build-bench/bench/tonwick_cycles "ten-key chord,
// Stream" 64 1000 (scenario name, block size, cycles); a fourth argument
// "copy" plays the plain copy of the same events instead, "blocks" prints each
// block's median time over the cycles and the events it sent, to find where a
// cycle's cost sits; "only N" (with --collect-atstart=no) has callgrind count
// block N of each cycle and nothing else. Without arguments it lists the
// scenarios. Prints the events one cycle sends, so that two builds can be
// seen to play alike.

#include "measure.h"
#include "scratch_home.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

// "only N" counts block N of every cycle alone, for callgrind started with
// --collect-atstart=no; without valgrind's headers it counts nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT                                                                   \
    do {                                                                                           \
    } while (false)
#endif

int main(int argc, char** argv) {
    const harness::ScratchHome home(harness::ScratchHome::Logs::present);
    const realtime::Rows rows{host::Plugin(bench::library(), bench::daw())};
    if (argc < 4) {
        for (const realtime::Scenario& s : realtime::scenarios(rows, 64, bench::RATE))
            std::printf("%s\n", s.name.c_str());
        return argc == 1 ? 0 : 2;
    }
    try {
        const auto frames = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        const long cycles = std::strtol(argv[3], nullptr, 10);
        const std::string mode = argc > 4 ? argv[4] : "";
        const bool copy = mode == "copy";
        bench::Subject s(realtime::scenario(rows, frames, bench::RATE, argv[1]), frames);
        std::size_t events = 0;
        for (const host::InputEvents& in : s.scenario.cycle) {
            s.process(in);
            events += s.out->size();
        }
        if (mode == "blocks") {
            const std::size_t n = s.scenario.cycle.size();
            std::vector<std::vector<double>> times(n);
            std::vector<std::size_t> sent(n);
            for (long c = 1; c < cycles; ++c)
                for (std::size_t i = 0; i < n; ++i) {
                    const auto start = bench::Clock::now();
                    s.process(s.scenario.cycle[i]);
                    times[i].push_back(bench::seconds(bench::Clock::now() - start));
                    sent[i] = s.out->size();
                }
            for (std::size_t i = 0; i < n; ++i)
                std::printf("block %3zu: %8.0f ns, %zu events in, %zu out\n", i,
                            bench::median(std::move(times[i])) * 1e9,
                            static_cast<std::size_t>(
                                s.scenario.cycle[i].list()->size(s.scenario.cycle[i].list())),
                            sent[i]);
        }
        const long only = mode == "only" && argc > 5 ? std::strtol(argv[5], nullptr, 10) : -1;
        for (long c = 1; c < cycles; ++c)
            for (std::size_t i = 0; i < s.scenario.cycle.size(); ++i) {
                const host::InputEvents& in = s.scenario.cycle[i];
                if (static_cast<long>(i) == only) CALLGRIND_TOGGLE_COLLECT;
                if (copy)
                    s.copy(in);
                else
                    s.process(in);
                if (static_cast<long>(i) == only) CALLGRIND_TOGGLE_COLLECT;
            }
        std::printf("%s, %u frames: %zu blocks a cycle, %zu events out a cycle\n", argv[1], frames,
                    s.scenario.cycle.size(), events);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
