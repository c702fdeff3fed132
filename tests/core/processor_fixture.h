#pragma once
// Shared helpers for the block processor tests: compact event notation, a
// processor with named parameter setters, and a block runner for the classic
// loop. Tests of the chord path may add their own helpers here.

#include "processor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string_view>
#include <vector>

namespace fixture {

// One timed event as the tests write it.
struct Ev {
    std::int32_t offset = 0;
    std::uint8_t status = 0;
    std::uint8_t d1 = 0;
    std::uint8_t d2 = 0;
    friend bool operator==(const Ev&, const Ev&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Ev& e) {
        return os << "{" << e.offset << ", 0x" << std::hex << int(e.status) << std::dec << ", "
                  << int(e.d1) << ", " << int(e.d2) << "}";
    }
};

// Channels are 1-based as musicians count them.
inline Ev on(std::int32_t offset, std::uint8_t key, std::uint8_t velocity = 100,
             std::uint8_t channel = 1) {
    return {offset, static_cast<std::uint8_t>(0x90 + channel - 1), key, velocity};
}
inline Ev off(std::int32_t offset, std::uint8_t key, std::uint8_t velocity = 0,
              std::uint8_t channel = 1) {
    return {offset, static_cast<std::uint8_t>(0x80 + channel - 1), key, velocity};
}
inline Ev cc(std::int32_t offset, std::uint8_t number, std::uint8_t value,
             std::uint8_t channel = 1) {
    return {offset, static_cast<std::uint8_t>(0xB0 + channel - 1), number, value};
}

inline MidiBuffer buffer_of(std::initializer_list<Ev> events) {
    MidiBuffer b = MidiBuffer::with_capacity(64);
    for (const Ev& e : events)
        b.add(MidiMessage(e.status, e.d1, e.d2), e.offset);
    return b;
}

inline MidiBuffer buffer_of(const std::vector<Ev>& events) {
    MidiBuffer b = MidiBuffer::with_capacity(64);
    for (const Ev& e : events)
        b.add(MidiMessage(e.status, e.d1, e.d2), e.offset);
    return b;
}

inline std::vector<Ev> events_of(const MidiBuffer& b) {
    std::vector<Ev> out;
    for (const MidiEvent& e : b)
        out.push_back(
            {e.offset, e.message.data_bytes[0], e.message.data_bytes[1], e.message.data_bytes[2]});
    return out;
}

inline std::size_t param_index(std::string_view id) {
    for (std::size_t i = 0; i < PARAM_SPECS.size(); ++i)
        if (PARAM_SPECS[i].id == id) return i;
    ADD_FAILURE() << "no parameter " << id;
    return 0;
}

// A processor prepared at 44100 Hz, with a sample clock of its own.
class ProcessorTest : public ::testing::Test {
  protected:
    Processor p;
    MidiBuffer out = MidiBuffer::with_capacity(4096);
    std::uint64_t clock = 0;

    void SetUp() override { p.prepare_to_play(44100.0); }

    void set(std::string_view id, float plain) { p.params.set_plain(param_index(id), plain); }

    // Runs one block through the classic loop and returns its output.
    std::vector<Ev> classic(std::initializer_list<Ev> input, std::int32_t frames = 512) {
        MidiBuffer in = buffer_of(input);
        out.clear();
        p.process_classic_midi(in, out, clock, frames);
        clock += static_cast<std::uint64_t>(frames);
        return events_of(out);
    }

    // Runs one block through the chord path loop and returns its output.
    std::vector<Ev> chord(const std::vector<Ev>& input, std::int32_t frames = 512) {
        MidiBuffer in = buffer_of(input);
        out.clear();
        p.process_chord_midi(in, out, clock, frames);
        clock += static_cast<std::uint64_t>(frames);
        return events_of(out);
    }

    // Runs one block through the block driver (playing state 2: no transport
    // information unless given) and returns its output.
    std::vector<Ev> block(const std::vector<Ev>& input, std::uint32_t frames = 512,
                          std::uint8_t playing = 2) {
        MidiBuffer in = buffer_of(input);
        p.process_block_into(in, frames, playing, out);
        return events_of(out);
    }
};

// The pitches of a voicing, low to high.
inline std::vector<std::int32_t> pitches(const Voicing& v) {
    std::vector<std::int32_t> out;
    for (const Voice& voice : v)
        out.push_back(voice.pitch);
    return out;
}

} // namespace fixture
