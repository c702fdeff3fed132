/*
 * Builds note messages and manages the heap array in which a MidiBuffer keeps its events by
 * offset. The in-line add does plain appends and leaves a full buffer or an out-of-order event to
 * insert, which grows through reserve. Each buffer owns its array alone: copies duplicate it,
 * moves hand it over.
 */
#include "midi.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
// Channel 10 gives 9, so note_on starts with 0x99; the clamp keeps the sum out of the message type
// bits.
std::uint8_t channel_nibble(std::int32_t channel) {
    return static_cast<std::uint8_t>(std::clamp(channel - 1, 0, 15));
}
} // namespace

// The note wraps into seven bits (128 becomes 0), while a velocity above 127 stops at 127.
MidiMessage MidiMessage::note_on(std::int32_t channel, std::uint8_t note, std::uint8_t velocity) {
    return MidiMessage(static_cast<std::uint8_t>(0x90 + channel_nibble(channel)), note & 0x7F,
                       std::min<std::uint8_t>(velocity, 127));
}

MidiMessage MidiMessage::note_off(std::int32_t channel, std::uint8_t note, std::uint8_t velocity) {
    return MidiMessage(static_cast<std::uint8_t>(0x80 + channel_nibble(channel)), note & 0x7F,
                       std::min<std::uint8_t>(velocity, 127));
}

MidiBuffer MidiBuffer::with_capacity(std::size_t n) {
    MidiBuffer b;
    b.reserve(n);
    return b;
}

MidiBuffer::MidiBuffer(const MidiBuffer& other) {
    reserve(other.size_);
    if (other.size_ > 0) std::memcpy(events_, other.events_, other.size_ * sizeof(MidiEvent));
    size_ = other.size_;
}

MidiBuffer& MidiBuffer::operator=(const MidiBuffer& other) {
    if (this != &other) {
        // Emptied first, so that a reserve that grows copies no events about to be overwritten.
        size_ = 0;
        reserve(other.size_);
        if (other.size_ > 0) std::memcpy(events_, other.events_, other.size_ * sizeof(MidiEvent));
        size_ = other.size_;
    }
    return *this;
}

MidiBuffer::MidiBuffer(MidiBuffer&& other) noexcept
    : events_(std::exchange(other.events_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MidiBuffer& MidiBuffer::operator=(MidiBuffer&& other) noexcept {
    if (this != &other) {
        delete[] events_;
        events_ = std::exchange(other.events_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

MidiBuffer::~MidiBuffer() {
    delete[] events_;
}

void MidiBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    // Allocated before the old array goes: if new throws, the buffer is unchanged.
    auto* grown = new MidiEvent[n];
    if (size_ > 0) std::memcpy(grown, events_, size_ * sizeof(MidiEvent));
    delete[] events_;
    events_ = grown;
    capacity_ = n;
}

void MidiBuffer::insert(MidiMessage message, std::int32_t offset) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 8 : capacity_ * 2);
    // Upper bound: after every event whose offset is <= the new one (the end
    // when the buffer had to grow for an in-order event).
    std::size_t lo = 0, hi = size_;
    if (size_ == 0 || events_[size_ - 1].offset <= offset) lo = size_;
    // With offsets 0, 10, 10, 20 and a new 10, mid 2 moves lo to 3, then mid 3 moves hi to 3: it
    // lands before the 20.
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (events_[mid].offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < size_) std::memmove(events_ + lo + 1, events_ + lo, (size_ - lo) * sizeof(MidiEvent));
    events_[lo] = MidiEvent{offset, message};
    ++size_;
}
