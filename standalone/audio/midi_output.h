#pragma once
// The MIDI output side: an open output connection that remembers, from every
// byte sent through it, which notes sound and whether the sustain pedal is
// down on each channel, so it can release them before it is closed or
// replaced. An external instrument never keeps a note that we started.
//
// Threads: used under audio::Shared's output lock (render thread, main
// thread); nothing here allocates after construction.

#include "devices.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace audio {

// Length of a message sent to a port, by its first byte.
std::size_t message_length(std::uint8_t status);

class SoundingNotes {
  public:
    void track(const std::uint8_t* bytes, std::size_t length);
    bool sounding(int channel, int key) const { return notes_[channel & 15][key & 127]; }
    bool sustained(int channel) const { return sustain_[channel & 15]; }
    bool any() const;
    // Calls send(bytes, length) with a note-off for every sounding note and a
    // pedal release for every held pedal, then forgets them.
    template <typename Send> void release(Send&& send) {
        for (int ch = 0; ch < 16; ++ch) {
            for (int key = 0; key < 128; ++key) {
                if (!notes_[ch][key]) continue;
                const std::uint8_t off[3] = {static_cast<std::uint8_t>(0x80 | ch),
                                             static_cast<std::uint8_t>(key), 0};
                send(off, 3);
            }
            if (sustain_[ch]) {
                const std::uint8_t pedal[3] = {static_cast<std::uint8_t>(0xB0 | ch), 64, 0};
                send(pedal, 3);
            }
            notes_[ch].reset();
        }
        sustain_.reset();
    }

  private:
    std::array<std::bitset<128>, 16> notes_{};
    std::bitset<16> sustain_;
};

// An open output with its sounding notes and an identity that tells one
// connection from the next.
class OutputPort {
  public:
    OutputPort(std::unique_ptr<MidiOutputConnection> connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}

    void send(const std::uint8_t* bytes, std::size_t length) noexcept {
        connection_->send(bytes, length);
        notes_.track(bytes, length);
    }
    // Note-offs for everything that still sounds.
    void release_all() noexcept {
        notes_.release([this](const std::uint8_t* b, std::size_t n) { connection_->send(b, n); });
    }
    const SoundingNotes& notes() const { return notes_; }
    std::uint64_t id() const { return id_; }
    // Gives up the connection without closing it (its device is dead, and
    // closing it would crash the library); the caller keeps what it returns.
    [[nodiscard]] MidiOutputConnection* abandon() { return connection_.release(); }

  private:
    std::unique_ptr<MidiOutputConnection> connection_;
    SoundingNotes notes_;
    std::uint64_t id_;
};

} // namespace audio
