#include "keyboard.h"

#include <algorithm>
#include <cmath>

namespace keyboard {

namespace {

bool is_release(const MidiMessage& m) {
    const std::uint8_t type = m.status() & 0xF0;
    return type == 0x80 || (type == 0x90 && m.data_bytes[2] == 0);
}

bool valid_channel(std::int32_t channel) {
    return channel >= 1 && channel <= 16;
}

std::uint16_t channel_bit(std::int32_t channel) {
    return static_cast<std::uint16_t>(1u << (channel - 1));
}

// 0..1 from the page to a MIDI velocity, half to even; NaN and anything not
// above 0 give 0.
std::uint8_t page_velocity(float velocity) {
    const float v = velocity * 127.0f;
    if (!(v > 0.0f)) return 0;
    if (v >= 127.0f) return 127;
    return static_cast<std::uint8_t>(std::nearbyint(v));
}

} // namespace

std::int64_t elapsed_ms(Clock::time_point created) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created).count();
}

KeyboardState::KeyboardState() {
    pending_.reserve(PENDING_RESERVED);
}

void KeyboardState::prune(std::int64_t now_ms) {
    const std::int64_t limit = now_ms - PENDING_NOTE_ON_LIFETIME_MS;
    std::erase_if(pending_, [limit](const PendingEvent& e) {
        return e.time_ms < limit && !is_release(e.message);
    });
}

bool KeyboardState::queue(std::int64_t now_ms, MidiMessage message) {
    // Pruning first cannot drop the new event: it is not older than now.
    prune(now_ms);
    if (pending_.size() >= PENDING_RESERVED) {
        // A release matters more than a note that has not sounded yet; its
        // key keeps its held bit, so that note's own release still goes out.
        if (!is_release(message)) return false;
        auto oldest_on = std::find_if(pending_.begin(), pending_.end(),
                                      [](const PendingEvent& e) { return !is_release(e.message); });
        if (oldest_on == pending_.end()) return false;
        pending_.erase(oldest_on);
    }
    pending_.push_back({now_ms, message});
    return true;
}

void KeyboardState::note_on(Clock::time_point created, std::int32_t channel, std::int32_t key,
                            float velocity) {
    note_on_at(elapsed_ms(created), channel, key, velocity);
}

void KeyboardState::note_on_at(std::int64_t now_ms, std::int32_t channel, std::int32_t key,
                               float velocity) {
    if (!valid_key(key) || !valid_channel(channel)) return;
    if (!queue(now_ms, MidiMessage::note_on(channel, static_cast<std::uint8_t>(key),
                                            page_velocity(velocity))))
        return;
    held_[key] |= channel_bit(channel);
    clicked_[key] = true;
}

void KeyboardState::note_off(Clock::time_point created, std::int32_t channel, std::int32_t key) {
    note_off_at(elapsed_ms(created), channel, key);
}

void KeyboardState::note_off_at(std::int64_t now_ms, std::int32_t channel, std::int32_t key) {
    if (!valid_key(key)) return;
    clicked_[key] = false;
    if (!valid_channel(channel) || (held_[key] & channel_bit(channel)) == 0) return;
    // Without room the note still sounds: its bit stays, so a later release
    // of the key can still end it.
    if (!queue(now_ms, MidiMessage::note_off(channel, static_cast<std::uint8_t>(key), 0))) return;
    held_[key] &= static_cast<std::uint16_t>(~channel_bit(channel));
}

void KeyboardState::release_clicked(Clock::time_point created) {
    release_clicked_at(elapsed_ms(created));
}

void KeyboardState::release_clicked_at(std::int64_t now_ms) {
    for (std::int32_t key = 0; key < 128; ++key) {
        if (!clicked_[key]) continue;
        clicked_[key] = false;
        // Sent even when the stream already released the note: a release
        // too many is harmless, a hanging note is not.
        if (queue(now_ms, MidiMessage::note_off(1, static_cast<std::uint8_t>(key), 0)))
            held_[key] &= static_cast<std::uint16_t>(~channel_bit(1));
    }
}

void KeyboardState::follow_stream(const MidiBuffer& buffer) {
    for (const MidiEvent& e : buffer)
        follow(e.message);
}

void KeyboardState::release_channel(std::uint16_t bits) {
    for (auto& mask : held_)
        mask &= static_cast<std::uint16_t>(~bits);
}

void KeyboardState::process_at(std::int64_t now_ms, MidiBuffer& buffer, std::uint32_t frames) {
    if (!pending_.empty()) prune(now_ms);
    follow_stream(buffer);
    if (frames > 0 && !pending_.empty()) {
        // Clicks keep their relative timing inside the block: the span of
        // queued times is stretched over the whole block.
        auto [lo, hi] = std::minmax_element(
            pending_.begin(), pending_.end(),
            [](const PendingEvent& a, const PendingEvent& b) { return a.time_ms < b.time_ms; });
        const std::int64_t t_min = lo->time_ms;
        const double span = static_cast<double>(hi->time_ms - t_min + 1);
        const double last = static_cast<double>(frames - 1);
        for (const PendingEvent& e : pending_) {
            double offset = std::nearbyint(static_cast<double>(frames) / span *
                                           static_cast<double>(e.time_ms - t_min));
            offset = std::clamp(offset, 0.0, last);
            buffer.add(e.message, static_cast<std::int32_t>(offset));
        }
    }
    // Without a block to land in (frames 0) the queued events are lost.
    pending_.clear();
}

void KeyboardState::clear() {
    pending_.clear();
    clicked_.fill(false);
    held_.fill(0);
}

} // namespace keyboard
