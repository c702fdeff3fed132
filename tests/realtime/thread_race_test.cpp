// Host main-thread calls racing the processing call on other threads, as
// CLAP allows them: parameter values, texts and state save and load on an
// instance whose audio thread is processing; activation, deactivation and a
// main-thread parameter flush on a second instance (only while its own
// processing has stopped) while the first keeps processing; instances created
// and destroyed meanwhile. The audio thread also flushes parameters and resets
// its instance between blocks, where CLAP puts those calls.
//
// CI runs this under ThreadSanitizer (ctest -R ThreadRace in a TSan build),
// which reports any access to shared state that the engine lock does not
// order.

#include "realtime_host.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace realtime;

namespace {

constexpr double RATE = 48000.0;
constexpr std::uint32_t FRAMES = 128;

std::vector<std::uint8_t> save(const Plugin& p) {
    std::vector<std::uint8_t> bytes;
    clap_ostream_t out{&bytes, [](const clap_ostream_t* s, const void* data, std::uint64_t size) {
                           auto* to = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                           const auto* from = static_cast<const std::uint8_t*>(data);
                           to->insert(to->end(), from, from + size);
                           return static_cast<std::int64_t>(size);
                       }};
    if (!p.state->save(p.plugin, &out)) bytes.clear();
    return bytes;
}

bool load(const Plugin& p, const std::vector<std::uint8_t>& bytes) {
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } reader{&bytes};
    clap_istream_t in{&reader, [](const clap_istream_t* s, void* data, std::uint64_t size) {
                          auto* r = static_cast<Reader*>(s->ctx);
                          const std::size_t n =
                              std::min<std::size_t>(size, r->bytes->size() - r->at);
                          std::memcpy(data, r->bytes->data() + r->at, n);
                          r->at += n;
                          return static_cast<std::int64_t>(n);
                      }};
    return p.state->load(p.plugin, &in);
}

// An audio thread: plays the scenarios' cycles on one instance until told to
// stop, flushing parameters and resetting the instance between blocks now
// and then. Counts its blocks and any call that did not answer as it should.
class AudioThread {
  public:
    AudioThread(const Plugin& p, std::uint32_t seed) : plugin_(p), seed_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioThread() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t blocks() const { return blocks_.load(); }
    std::uint64_t faults() const { return faults_.load(); }

  private:
    void run() {
        const std::vector<Scenario> all = scenarios(FRAMES, RATE);
        Block block(FRAMES);
        OutputList out;
        InputList changes;
        changes.param(0, param::strumtilt, 20.0f);
        changes.param(0, param::qscale, 3.0f);
        std::uint32_t turn = seed_;
        while (!stopping_) {
            const Scenario& s = all[turn++ % all.size()];
            for (const InputList& in : s.prelude) {
                out.clear();
                if (block.run(plugin_, FRAMES, in, out) != CLAP_PROCESS_CONTINUE) ++faults_;
            }
            for (int round = 0; round < 2; ++round)
                for (const InputList& in : s.cycle) {
                    out.clear();
                    if (block.run(plugin_, FRAMES, in, out) != CLAP_PROCESS_CONTINUE) ++faults_;
                    ++blocks_;
                }
            out.clear();
            plugin_.params->flush(plugin_.plugin, changes.list(), out.list());
            if (turn % 5 == 0) plugin_.plugin->reset(plugin_.plugin);
        }
    }

    const Plugin& plugin_;
    std::uint32_t seed_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> faults_{0};
    std::thread thread_;
};

TEST(ThreadRace, HostMainThreadCallsRaceProcessing) {
    Plugin first;
    ASSERT_TRUE(first.activate(RATE, FRAMES));
    Plugin second;
    const std::vector<std::uint8_t> fresh = save(second);
    ASSERT_FALSE(fresh.empty());

    AudioThread audio(first, 0);
    std::vector<std::uint8_t> saved;
    for (int round = 0; round < 30; ++round) {
        // The first instance, processing on its audio thread all the while.
        for (std::uint32_t i = 0; i < first.params->count(first.plugin); ++i) {
            clap_param_info_t info{};
            ASSERT_TRUE(first.params->get_info(first.plugin, i, &info));
            double value = -1.0;
            EXPECT_TRUE(first.params->get_value(first.plugin, info.id, &value));
            char text[64];
            EXPECT_TRUE(
                first.params->value_to_text(first.plugin, info.id, value, text, sizeof text));
        }
        saved = save(first);
        ASSERT_FALSE(saved.empty());
        EXPECT_TRUE(load(first, round % 2 == 0 ? fresh : saved));

        // The second instance: activated, processing on a thread of its own
        // beside the first, stopped, deactivated, then flushed and stored
        // from the main thread as CLAP allows while it is inactive.
        ASSERT_TRUE(second.activate(RATE, FRAMES));
        {
            AudioThread other(second, static_cast<std::uint32_t>(round));
            while (other.blocks() < 8)
                std::this_thread::yield();
            EXPECT_TRUE(load(second, saved));
            other.stop();
            EXPECT_EQ(other.faults(), 0u);
        }
        second.deactivate();
        InputList changes;
        changes.param(0, param::style, static_cast<float>(round % 16));
        OutputList out;
        second.params->flush(second.plugin, changes.list(), out.list());
        EXPECT_FALSE(save(second).empty());

        // Instances come and go while the first one plays.
        if (round % 10 == 0) {
            Plugin passing;
        }
    }
    while (audio.blocks() < 200)
        std::this_thread::yield();
    audio.stop();
    EXPECT_EQ(audio.faults(), 0u);
}

} // namespace
