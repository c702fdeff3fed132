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

namespace {

bool is_note_on(const MidiEntry& e) {
    return (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0;
}
bool is_note_off(const MidiEntry& e) {
    return (e.bytes[0] & 0xF0) == 0x80 || ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] == 0);
}

} // namespace

void EntryList::insert(const MidiEntry& entry) {
    if (entries_.size() == entries_.capacity()) {
        // Full: a lost note-on is a missed note, a lost note-off one that
        // never ends. Room is made from the earliest note-on, else from the
        // earliest message that ends nothing; a note-on finds none.
        if (entries_.empty() || is_note_on(entry)) return;
        auto victim = std::find_if(entries_.begin(), entries_.end(), is_note_on);
        if (victim == entries_.end())
            victim = std::find_if(entries_.begin(), entries_.end(),
                                  [](const MidiEntry& e) { return !is_note_off(e); });
        if (victim == entries_.end()) return;
        entries_.erase(victim);
    }
    auto at =
        std::upper_bound(entries_.begin(), entries_.end(), entry.offset,
                         [](std::int32_t offset, const MidiEntry& e) { return offset < e.offset; });
    entries_.insert(at, entry);
}

Collector::Collector(double now_ms) : last_ms_(now_ms) {}

void Collector::add(const std::uint8_t* bytes, std::size_t length, double now_ms) {
    if (!collecting_ || length == 0) return;
    MidiEntry entry;
    entry.length = static_cast<std::uint8_t>(std::min<std::size_t>(length, 3));
    std::copy_n(bytes, entry.length, entry.bytes.begin());
    entry.offset = saturate(std::trunc((now_ms * 0.001 - 0.001 * last_ms_) * rate_));
    events_.insert(entry);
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
        // The last t samples of time end at the block's last frame; what
        // came earlier than the block can hold (a late call, a long gap) is
        // late, not lost: it goes at the block's first frame, in order.
        MidiEntry placed = e;
        placed.offset =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(e.offset + n - t, 0, n - 1));
        block.insert(placed);
    }
    events_.clear();
}

} // namespace audio
