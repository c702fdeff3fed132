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

#include "clap_host.h"
#include "plugin.h"
#include "scenarios.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace realtime;

namespace {

constexpr double RATE = 48000.0;
constexpr std::uint32_t FRAMES = 128;

// The plug-in linked in, reached through clap_entry as a host reaches it.
const host::Library& library() {
    static const host::Library linked(clap_entry);
    return linked;
}

// An instance in a DAW.
struct Daw {
    host::Host host;
    host::Plugin plugin{library(), host};

    bool start() { return plugin.activate(RATE, 1, FRAMES) && plugin.start_processing(); }
    std::vector<std::uint8_t> save() const {
        return plugin.save().value_or(std::vector<std::uint8_t>{});
    }
    bool load(const std::vector<std::uint8_t>& bytes) const { return plugin.load(bytes); }
};

// An audio thread: plays the scenarios' cycles on one instance until told to
// stop, flushing parameters and resetting the instance between blocks now
// and then. Counts its blocks and any call that did not answer as it should.
class AudioThread {
  public:
    AudioThread(const host::Plugin& p, std::uint32_t seed) : plugin_(p), seed_(seed) {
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
        const std::vector<Scenario> all = scenarios(rows_, FRAMES, RATE);
        host::Block block(FRAMES);
        block.playing(true);
        host::OutputEvents out;
        host::InputEvents changes;
        rows_.set(changes, 0, param::strumtilt, 20.0f);
        rows_.set(changes, 0, param::qscale, 3.0f);
        std::uint32_t turn = seed_;
        while (!stopping_) {
            const Scenario& s = all[turn++ % all.size()];
            for (const host::InputEvents& in : s.prelude) {
                out.clear();
                if (plugin_.process(block, FRAMES, in, out) != CLAP_PROCESS_CONTINUE) ++faults_;
            }
            for (int round = 0; round < 2; ++round)
                for (const host::InputEvents& in : s.cycle) {
                    out.clear();
                    if (plugin_.process(block, FRAMES, in, out) != CLAP_PROCESS_CONTINUE) ++faults_;
                    ++blocks_;
                }
            out.clear();
            plugin_.params->flush(plugin_.plugin, changes.list(), out.list());
            if (turn % 5 == 0) plugin_.plugin->reset(plugin_.plugin);
        }
    }

    const host::Plugin& plugin_;
    const Rows rows_{plugin_}; // read on the main thread, before the audio thread starts
    std::uint32_t seed_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> faults_{0};
    std::thread thread_;
};

TEST(ThreadRace, HostMainThreadCallsRaceProcessing) {
    Daw first;
    ASSERT_TRUE(first.start());
    Daw second;
    const std::vector<std::uint8_t> fresh = second.save();
    ASSERT_FALSE(fresh.empty());

    AudioThread audio(first.plugin, 0);
    const host::Plugin& p = first.plugin;
    std::vector<std::uint8_t> saved;
    for (int round = 0; round < 30; ++round) {
        // The first instance, processing on its audio thread all the while.
        for (std::uint32_t i = 0; i < p.params->count(p.plugin); ++i) {
            clap_param_info_t info{};
            ASSERT_TRUE(p.params->get_info(p.plugin, i, &info));
            double value = -1.0;
            EXPECT_TRUE(p.params->get_value(p.plugin, info.id, &value));
            char text[64];
            EXPECT_TRUE(p.params->value_to_text(p.plugin, info.id, value, text, sizeof text));
        }
        saved = first.save();
        ASSERT_FALSE(saved.empty());
        EXPECT_TRUE(first.load(round % 2 == 0 ? fresh : saved));

        // The second instance: activated, processing on a thread of its own
        // beside the first, stopped, deactivated, then flushed and stored
        // from the main thread as CLAP allows while it is inactive.
        ASSERT_TRUE(second.start());
        {
            AudioThread other(second.plugin, static_cast<std::uint32_t>(round));
            while (other.blocks() < 8)
                std::this_thread::yield();
            EXPECT_TRUE(second.load(saved));
            other.stop();
            EXPECT_EQ(other.faults(), 0u);
        }
        second.plugin.deactivate();
        host::InputEvents changes;
        Rows(second.plugin).set(changes, 0, param::style, static_cast<float>(round % 16));
        host::OutputEvents out;
        second.plugin.params->flush(second.plugin.plugin, changes.list(), out.list());
        EXPECT_FALSE(second.save().empty());

        // Instances come and go while the first one plays.
        if (round % 10 == 0) {
            Daw passing;
        }
    }
    while (audio.blocks() < 200)
        std::this_thread::yield();
    audio.stop();
    EXPECT_EQ(audio.faults(), 0u);
}

// The engine lock's two sides, with and (where the system offers its
// process-wide barrier) without atomic operations on the processing call's
// side.
std::vector<bool> lock_kinds() {
    std::vector<bool> kinds{false};
    if (EngineMutex::asymmetric_ready()) kinds.push_back(true);
    return kinds;
}

// While the lock is held, `take` (which takes and lets go of it) is started
// on a thread of its own: it sleeps until `let_go` lets go of the hold, and
// then gets in.
template <typename Take, typename LetGo> void expect_woken_when_let_go(Take take, LetGo let_go) {
    std::atomic<bool> got{false};
    std::thread taker([&] { take([&] { got = true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // it sleeps
    EXPECT_FALSE(got.load());
    let_go();
    taker.join();
    EXPECT_TRUE(got.load());
}

} // namespace

// The processing call's side against three threads on the other side, all
// at full speed: every increment made under the lock survives, and nobody is
// ever in beside another (which ThreadSanitizer would also report as a race
// on the plain counter).
TEST(EngineLockThreadRace, NobodyIsInBesideTheProcessingCall) {
    if (!EngineMutex::asymmetric_ready())
        std::printf("note: no process-wide barrier here, only the shared mutex is tried\n");
    for (const bool asymmetric : lock_kinds()) {
        SCOPED_TRACE(asymmetric ? "asymmetric" : "shared mutex");
        EngineMutex mutex(asymmetric);
        long counter = 0;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        const auto held = [&] {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            ++counter;
            inside.fetch_sub(1);
        };
        constexpr int BLOCKS = 200000;
        constexpr int OTHERS = 3;
        constexpr int EACH = 3000;
        std::atomic<int> tried{0};
        std::thread audio([&] {
            for (int i = 0; i < BLOCKS; ++i) {
                mutex.lock_block();
                held();
                mutex.unlock_block();
            }
        });
        std::vector<std::thread> others;
        for (int t = 0; t < OTHERS; ++t)
            others.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    if (t == 0 && i % 2 == 1) {
                        if (!mutex.try_lock()) continue;
                        tried.fetch_add(1);
                    } else {
                        mutex.lock();
                    }
                    held();
                    mutex.unlock();
                }
            });
        audio.join();
        for (std::thread& t : others)
            t.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(counter, BLOCKS + (OTHERS * EACH - EACH / 2) + tried.load());
    }
}

// Either side that finds the lock taken sleeps until the holder lets go and
// is then woken; try_lock fails on either side's hold.
TEST(EngineLockThreadRace, EachSideWaitsForTheOther) {
    for (const bool asymmetric : lock_kinds()) {
        SCOPED_TRACE(asymmetric ? "asymmetric" : "shared mutex");
        EngineMutex mutex(asymmetric);

        mutex.lock_block();
        EXPECT_FALSE(mutex.try_lock());
        expect_woken_when_let_go(
            [&](auto in) {
                std::lock_guard<EngineMutex> hold(mutex);
                in();
            },
            [&] { mutex.unlock_block(); });

        mutex.lock();
        expect_woken_when_let_go(
            [&](auto in) {
                mutex.lock_block();
                in();
                mutex.unlock_block();
            },
            [&] { mutex.unlock(); });
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
    }
}

// A thread that takes the other side again and again, holding it a while
// each time, keeps the processing call waiting for the hold it came into
// (or the one just starting) and no more: the processing call keeps its
// mark while it waits, and the other side steps aside for it.
TEST(EngineLockThreadRace, TheProcessingCallWaitsOutOneHoldAtMost) {
    if (!EngineMutex::asymmetric_ready()) GTEST_SKIP() << "no process-wide barrier here";
    EngineMutex mutex(true);
    std::atomic<long> holds{0};
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done.load()) {
            std::lock_guard<EngineMutex> hold(mutex);
            holds.fetch_add(1, std::memory_order_relaxed);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    long most = 0;
    for (int block = 0; block < 300; ++block) {
        const long before = holds.load(std::memory_order_relaxed);
        mutex.lock_block();
        most = std::max(most, holds.load(std::memory_order_relaxed) - before);
        mutex.unlock_block();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    done = true;
    other.join();
    EXPECT_LE(most, 1);
    EXPECT_GT(holds.load(), 0);
}

// The engine lock under contention: every increment made under it survives
// (nobody got in while another held it), try_lock fails while it is held,
// and a thread that went to sleep on it is woken by the unlock.
TEST(EngineLock, ExcludesAndWakesWhoWaits) {
    EngineMutex mutex(false);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<EngineMutex> hold(mutex);
                ++counter;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 20000);

    mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    expect_woken_when_let_go(
        [&](auto in) {
            std::lock_guard<EngineMutex> hold(mutex);
            in();
        },
        [&] { mutex.unlock(); });
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}
