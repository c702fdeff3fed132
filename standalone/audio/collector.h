#pragma once
// Incoming MIDI waiting for the next processing call, and the laying of it
// into a block. Times are milliseconds of the engine clock, passed in, so
// the rules are tested with a fake clock.
//
// Threads: guarded by audio::Shared's collector lock; the MIDI threads add,
// the render thread takes blocks, the main thread resets. Nothing here
// allocates after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

struct MidiEntry {
    std::int32_t offset = 0; // samples
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t length = 0; // 1..3
};

// Sorted by offset, equal offsets in arrival order, within a fixed room:
// inserting never allocates; when full, a note-on makes way (or is refused)
// before anything that ends a note.
class EntryList {
  public:
    explicit EntryList(std::size_t room) { entries_.reserve(room); }
    void insert(const MidiEntry& entry);
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t room() const { return entries_.capacity(); }
    const MidiEntry& operator[](std::size_t i) const { return entries_[i]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    std::vector<MidiEntry> entries_;
};

// The engine's clock: monotonic milliseconds since its first use.
double epoch_ms();

class Collector {
  public:
    static constexpr std::size_t ROOM = 4096;

    explicit Collector(double now_ms);

    // Keeps the first three bytes of a message that arrived at `now_ms`,
    // when collecting. Nothing waiting is dropped for its age.
    void add(const std::uint8_t* bytes, std::size_t length, double now_ms);
    // A new stream at `rate`: nothing waiting, time starts at `now_ms`.
    // Messages are collected only while a stream runs.
    void reset(double rate, double now_ms, bool collecting);
    void stop() { collecting_ = false, events_.clear(); }

    // The messages waiting since the last call, laid into a block of `frames`
    // frames (1..8192) as block offsets, appended to `block` in order (those
    // too old for the block at its first frame); the collector is emptied
    // and its time moves to `now_ms`.
    void take_block(double now_ms, std::uint32_t frames, EntryList& block);

    const EntryList& events() const { return events_; }
    double rate() const { return rate_; }
    double last_ms() const { return last_ms_; }
    bool collecting() const { return collecting_; }

  private:
    EntryList events_{ROOM};
    double rate_ = 44100;
    double last_ms_;
    bool collecting_ = false;
};

} // namespace audio
