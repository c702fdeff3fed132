#pragma once
// The two on-screen keyboards of the editor page, one on the input side and
// one on the output side of the engine.
//
// Threads: the editor queues clicks on the main thread (note_on, note_off,
// release_clicked) and the processing call drains them on the audio thread
// (process); both hold the engine lock, so nothing here is atomic. The queue
// reserves its room once, at construction, and never holds more than that: a
// flood of clicks from the page (a script, a stuck pointer) neither grows the
// memory nor lengthens the block that drains it, and the engine's input room
// keeps space for exactly one full queue. Draining only removes entries, so
// the audio thread never allocates here.
//
// Times are whole milliseconds since the instance was created; each operation
// comes in two forms, one that reads the clock and one that is told the time
// (the second serves the first and lets a caller replay a known timeline).

#include "midi.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace keyboard {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since `created`, the remainder dropped.
std::int64_t elapsed_ms(Clock::time_point created);

struct PendingEvent {
    std::int64_t time_ms = 0;
    MidiMessage message;
    friend bool operator==(const PendingEvent&, const PendingEvent&) = default;
};

// Queued note-ons older than this are dropped: a click that no block took in
// half a second is stale. Releases are never dropped, so no note hangs.
inline constexpr std::int64_t PENDING_NOTE_ON_LIFETIME_MS = 500;
// The most events a keyboard holds between two blocks. When it is full a
// note-on is refused, and a release takes the place of the oldest queued
// note-on (a note that has not sounded yet); a release finds no room only
// when the queue holds nothing but releases.
inline constexpr std::size_t PENDING_RESERVED = 32;

class KeyboardState {
  public:
    KeyboardState();

    // A key pressed on the page: velocity 0..1, channel 1..16, key 0..127.
    void note_on(Clock::time_point created, std::int32_t channel, std::int32_t key, float velocity);
    void note_on_at(std::int64_t now_ms, std::int32_t channel, std::int32_t key, float velocity);

    // A key released on the page; queued only while the note sounds on that
    // channel in the stream this keyboard feeds.
    void note_off(Clock::time_point created, std::int32_t channel, std::int32_t key);
    void note_off_at(std::int64_t now_ms, std::int32_t channel, std::int32_t key);

    // The editor is closing: release on channel 1 every key still held with
    // the mouse.
    void release_clicked(Clock::time_point created);
    void release_clicked_at(std::int64_t now_ms);

    // Audio thread: follow the notes already in `buffer`, then add the queued
    // events spread over the block by their times, and empty the queue.
    // Inline, for most blocks bring no notes and find no click queued: then
    // there is nothing to follow and nothing to add.
    void process(MidiBuffer& buffer, std::uint32_t frames, Clock::time_point created) {
        // With no click queued there is only the stream to follow, and the
        // time, which only dates queued clicks, is not read.
        if (pending_.empty()) {
            if (!buffer.empty()) follow_stream(buffer);
            return;
        }
        process_at(elapsed_ms(created), buffer, frames);
    }
    void process_at(std::int64_t now_ms, MidiBuffer& buffer, std::uint32_t frames);
    // The same for a stream its caller hands on event by event: with clicks
    // queued it does what process does, and true; with none, nothing, and
    // false: the caller then follows each event of the buffer itself as it
    // passes it on, sparing the stream a walk of its own.
    bool add_clicks(MidiBuffer& buffer, std::uint32_t frames, Clock::time_point created) {
        if (pending_.empty()) return false;
        process_at(elapsed_ms(created), buffer, frames);
        return true;
    }

    // One message of the stream this keyboard shows, taken into the held
    // keys: a note-on holds its key on its channel, a note-off (or a note-on
    // at velocity 0) lets it go, all sound off and all notes off let go of
    // every key of the channel. In line: it runs for every event of a block.
    void follow(const MidiMessage& message) {
        const std::uint8_t status = message.data_bytes[0];
        const unsigned kind = status & 0xF0u;
        // (System messages, 0xF0 and up, are none of the kinds below: their
        // low half is no channel, but nothing reads it for them.)
        const auto bit = static_cast<std::uint16_t>(1u << (status & 0x0F));
        std::uint16_t& mask = held_[message.data_bytes[1] & 0x7F];
        if (kind == 0x90 && message.data_bytes[2] > 0)
            mask |= bit;
        else if (kind == 0x90 || kind == 0x80)
            mask &= static_cast<std::uint16_t>(~bit);
        else if (kind == 0xB0 && (message.data_bytes[1] == 120 || message.data_bytes[1] == 123))
            release_channel(bit);
    }
    void follow_stream(const MidiBuffer& buffer);

    // Activate, deactivate and reset: forget everything, keep the storage.
    void clear();

    const std::vector<PendingEvent>& pending() const { return pending_; }
    bool clicked(std::int32_t key) const { return valid_key(key) && clicked_[key]; }
    // Bit c - 1 is set while the key sounds on channel c.
    std::uint16_t held(std::int32_t key) const { return valid_key(key) ? held_[key] : 0; }

  private:
    static bool valid_key(std::int32_t key) { return key >= 0 && key < 128; }
    // False when the queue had no room for it.
    bool queue(std::int64_t now_ms, MidiMessage message);
    void prune(std::int64_t now_ms);
    // Lets go of every key held on the channels of `bits`.
    void release_channel(std::uint16_t bits);

    std::vector<PendingEvent> pending_;
    std::array<bool, 128> clicked_{};
    std::array<std::uint16_t, 128> held_{};
};

} // namespace keyboard
