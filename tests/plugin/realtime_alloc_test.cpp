// After activation the plug-in's processing call allocates nothing: not in
// any of the performance scenarios, at 64 or 512 frames, with the capture
// armed or not. Every form of operator new and the C allocator are counted
// (counting_allocator.h), and a control shows that the counter sees them,
// the plug-in's own included.

#include "clap_host.h"
#include "counting_allocator.h"
#include "plugin.h"
#include "scenarios.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using namespace realtime;

namespace {

// The plug-in linked in, reached through clap_entry as a host reaches it.
const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}

// The engine behind the tables, for what only the editor reaches (arming
// the capture) and for looking at the result.
Shared& shared(const host::Plugin& p) {
    return *instance_of(p.plugin)->shared;
}

// Where the control's allocations go, so that none is optimised away.
void* volatile sink = nullptr;
void* (*volatile c_malloc)(std::size_t) = std::malloc;
void* (*volatile c_calloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile c_realloc)(void*, std::size_t) = std::realloc;
void (*volatile c_free)(void*) = std::free;

TEST(Allocations, TheCounterSeesEveryKindOfAllocation) {
    struct Case {
        const char* what;
        void (*allocate)();
        bool by_new;
    };
    const Case cases[] = {
        {"new",
         [] {
             sink = new int(1);
             delete static_cast<int*>(sink);
         },
         true},
        {"new[]",
         [] {
             sink = new char[40];
             delete[] static_cast<char*>(sink);
         },
         true},
        {"aligned new",
         [] {
             sink = ::operator new (64, std::align_val_t{64});
             ::operator delete (sink, std::align_val_t{64});
         },
         true},
        {"nothrow new",
         [] {
             sink = ::operator new(8, std::nothrow);
             ::operator delete(sink);
         },
         true},
        {"a growing string",
         [] {
             std::string s(100, 'x');
             sink = s.data();
         },
         true},
        {"malloc",
         [] {
             sink = c_malloc(24);
             c_free(sink);
         },
         false},
        {"calloc",
         [] {
             sink = c_calloc(3, 8);
             c_free(sink);
         },
         false},
        {"realloc",
         [] {
             sink = c_realloc(nullptr, 8);
             sink = c_realloc(sink, 4096);
             c_free(sink);
         },
         false},
        {"aligned_alloc",
         [] {
             sink = aligned_alloc(64, 128);
             c_free(sink);
         },
         false},
    };
    for (const Case& c : cases) {
        if (!c.by_new && !counting::counts_c_allocator()) continue; // a sanitizer's own
        const counting::Counts counts = counting::during(c.allocate);
        EXPECT_GT(c.by_new ? counts.news : counts.mallocs, 0u) << c.what;
    }

    // The plug-in's code reaches the same allocator: a value text is a string.
    host::Host daw;
    host::Plugin p(library(), daw);
    char text[64];
    const counting::Counts counts = counting::during(
        [&] { p.params->value_to_text(p.plugin, host_id("qscale"), 14.0, text, sizeof text); });
    EXPECT_GT(counts.total(), 0u);

    // And the count reaches inside the processing call: a capture stripped of
    // its reserved room has to grow there to record a chord.
    ASSERT_TRUE(p.activate(48000.0, 1, 64) && p.start_processing());
    {
        auto engine = shared(p).lock();
        (void)engine->capture.start(); // nothing exported
        std::vector<CapturedEvent>().swap(engine->capture.events);
    }
    host::Block block(64);
    block.playing(true);
    host::OutputEvents out;
    host::InputEvents chord;
    Rows(p).set(chord, 0, param::mode, 1.0f); // Stream: voiced in this very block
    for (std::uint8_t key : TEN_KEYS)
        key_down(chord, 0, 0, key);
    EXPECT_GT(counting::during([&] { p.process(block, 64, chord, out); }).total(), 0u);
}

struct BlockSetup {
    std::uint32_t frames;
    bool capture_armed;
};

class QuietProcessing : public ::testing::TestWithParam<BlockSetup> {};

// Every scenario in turn on one instance, each cycle played three times, the
// scenario's settings sent as host events; every processing call after
// activation is counted, the first one included.
// Under a sanitizer only operator new is counted; the scenarios also run
// for the sanitizer's own checks.
TEST_P(QuietProcessing, AllocatesNothingInAnyScenario) {
    const BlockSetup setup = GetParam();
    constexpr double RATE = 48000.0;
    host::Host daw;
    host::Plugin p(library(), daw);
    ASSERT_TRUE(p.activate(RATE, 1, setup.frames) && p.start_processing());
    host::Block block(setup.frames);
    block.playing(true);
    host::OutputEvents out;

    for (const Scenario& scenario : scenarios(Rows(p), setup.frames, RATE)) {
        SCOPED_TRACE(scenario.name);
        if (setup.capture_armed) (void)shared(p).lock()->capture.start(); // nothing exported
        std::size_t note_ons = 0;
        auto run = [&](const host::InputEvents& in, const char* part, std::size_t index) {
            out.clear();
            const counting::Counts counts =
                counting::during([&] { p.process(block, setup.frames, in, out); });
            EXPECT_EQ(counts.total(), 0u) << part << " block " << index << ": " << counts.news
                                          << " new, " << counts.mallocs << " malloc";
            for (const host::EventSlot& e : out)
                note_ons += e.header.type == CLAP_EVENT_MIDI && (e.midi.data[0] & 0xF0) == 0x90 &&
                            e.midi.data[2] != 0;
        };
        for (std::size_t i = 0; i < scenario.prelude.size(); ++i)
            run(scenario.prelude[i], "prelude", i);
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < scenario.cycle.size(); ++i)
                run(scenario.cycle[i], "cycle", i);

        if (scenario.name != "idle") {
            EXPECT_GT(note_ons, 0u) << "the scenario played nothing";
            if (setup.capture_armed) {
                EXPECT_FALSE(shared(p).lock()->capture.events.empty()) << "nothing was recorded";
            }
        }
    }

    // The parameter flush a host calls on the audio thread between blocks.
    host::InputEvents changes;
    const Rows rows(p);
    rows.set(changes, 0, param::style, 9.0f);
    rows.set(changes, 0, param::strum, 250.0f);
    out.clear();
    const counting::Counts flush =
        counting::during([&] { p.params->flush(p.plugin, changes.list(), out.list()); });
    EXPECT_EQ(flush.total(), 0u) << "parameter flush";
}

INSTANTIATE_TEST_SUITE_P(Blocks, QuietProcessing,
                         ::testing::Values(BlockSetup{64, false}, BlockSetup{64, true},
                                           BlockSetup{512, false}, BlockSetup{512, true}),
                         [](const ::testing::TestParamInfo<BlockSetup>& info) {
                             return std::to_string(info.param.frames) + "Frames" +
                                    (info.param.capture_armed ? "CaptureArmed" : "");
                         });

} // namespace
