#include "collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace audio {
namespace {

// Saturating conversion to a signed 32-bit value; NaN gives 0.
std::int32_t saturate(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

} // namespace

double epoch_ms() {
    static const auto EPOCH = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - EPOCH;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void EntryList::insert(const MidiEntry& entry) {
    if (entries_.size() == entries_.capacity()) {
        if (entries_.empty()) return;
        entries_.erase(entries_.begin());
    }
    auto at =
        std::upper_bound(entries_.begin(), entries_.end(), entry.offset,
                         [](std::int32_t offset, const MidiEntry& e) { return offset < e.offset; });
    entries_.insert(at, entry);
}

void EntryList::drop_before(std::int32_t limit) {
    std::erase_if(entries_,
                  [limit](const MidiEntry& e) { return e.offset >= 0 && e.offset < limit; });
}

Collector::Collector(double now_ms) : last_ms_(now_ms) {}

void Collector::add(const std::uint8_t* bytes, std::size_t length, double now_ms) {
    if (!collecting_ || length == 0) return;
    MidiEntry entry;
    entry.length = static_cast<std::uint8_t>(std::min<std::size_t>(length, 3));
    std::copy_n(bytes, entry.length, entry.bytes.begin());
    entry.offset = saturate(std::trunc((now_ms * 0.001 - 0.001 * last_ms_) * rate_));
    events_.insert(entry);
    const std::int64_t r = saturate(std::trunc(rate_));
    if (entry.offset > r) events_.drop_before(static_cast<std::int32_t>(entry.offset - r));
}

void Collector::reset(double rate, double now_ms, bool collecting) {
    rate_ = rate;
    last_ms_ = now_ms;
    events_.clear();
    collecting_ = collecting;
}

void Collector::take_block(double now_ms, std::uint32_t frames, EntryList& block) {
    const double elapsed = now_ms - last_ms_;
    last_ms_ = now_ms;
    if (events_.empty()) return;
    const std::int64_t n = frames;
    std::int64_t t = saturate(std::nearbyint(elapsed * 0.001 * rate_));
    if (t < 2) t = 1;
    for (const MidiEntry& e : events_) {
        std::int64_t at;
        if (t <= n) {
            // The last t samples of time end at the block's last frame.
            at = e.offset + n - t;
        } else {
            // A late or long gap: at most 32 blocks of it, squeezed into this one.
            const std::int64_t window = std::min(t, 32 * n);
            const std::int64_t start = t - window;
            if (e.offset < start) continue;
            const std::int64_t scale = (n * 1024) / window;
            at = ((e.offset - start) * scale) >> 10;
        }
        MidiEntry placed = e;
        placed.offset = static_cast<std::int32_t>(std::clamp<std::int64_t>(at, 0, n - 1));
        block.insert(placed);
    }
    events_.clear();
}

} // namespace audio
