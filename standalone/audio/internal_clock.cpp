/*
 * Calls the renderer from its own thread once per buffer's duration, until the destructor raises a
 * flag, wakes the thread and joins it. The mutex guards only that flag.
 */
#include "internal_clock.h"

namespace audio {

// Zero would break the divisions by rate_ and the period; samples_ relies on frames_ being
// declared before it.
InternalClock::InternalClock(Renderer& renderer, std::uint32_t rate, std::uint32_t frames)
    : renderer_(renderer), rate_(rate == 0 ? 48000 : rate), frames_(frames == 0 ? 512 : frames),
      samples_(static_cast<std::size_t>(frames_) * 2, 0.0f) {}

InternalClock::~InternalClock() {
    {
        // Under the lock, the flag cannot change between the thread's test and its wait, which
        // would miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::chrono::microseconds InternalClock::cycle() const {
    // 512 frames at 48000 Hz give 10666, the fraction dropped.
    return std::chrono::microseconds(1'000'000LL * frames_ / rate_);
}

bool InternalClock::start(std::string& error) {
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (...) {
        error = "the internal clock could not start";
        return false;
    }
}

void InternalClock::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames_) / rate_));
    auto next = Clock::now() + period;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        // Lets the destructor set the flag during a render call.
        lock.unlock();
        renderer_.render(samples_.data(), samples_.size());
        lock.lock();
        // Stepping from the deadline, not from now, keeps render time from accumulating as drift.
        next += period;
        // Far behind (a suspended machine): start again from now rather than
        // run the missed buffers in a burst.
        if (Clock::now() - next > 8 * period) next = Clock::now() + period;
    }
}

std::unique_ptr<Stream> Devices::open_internal_clock(Renderer& renderer, std::uint32_t rate,
                                                     std::uint32_t frames) {
    return std::make_unique<InternalClock>(renderer, rate, frames);
}

} // namespace audio
