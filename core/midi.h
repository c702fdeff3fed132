#pragma once
// MIDI value types shared by the block processor, the plug-in shell and the
// page keyboards. Both are used on the audio thread: a message is a four-byte
// value, and a buffer allocates only when it outgrows the room it was given.

#include <cstddef>
#include <cstdint>
#include <span>

struct MidiMessage {
    std::uint8_t data_bytes[3] = {0, 0, 0};
    std::uint8_t length = 0;

    MidiMessage() = default;
    // The first min(n, 3) bytes of `bytes`; longer events are not represented.
    // Made in one piece, in line: every host event is read through here.
    explicit MidiMessage(std::span<const std::uint8_t> bytes)
        : MidiMessage(bytes.size() > 0 ? bytes[0] : 0, bytes.size() > 1 ? bytes[1] : 0,
                      bytes.size() > 2 ? bytes[2] : 0) {
        length = static_cast<std::uint8_t>(bytes.size() < 3 ? bytes.size() : 3);
    }
    // In line: made for every event written, and a message assembled byte by
    // byte behind a call stalls the caller that reads it back whole.
    MidiMessage(std::uint8_t status, std::uint8_t d1, std::uint8_t d2)
        : data_bytes{status, d1, d2}, length(3) {}

    // Channels are 1-based; 0 or less acts as 1 and more than 16 as 16.
    static MidiMessage note_on(std::int32_t channel, std::uint8_t note, std::uint8_t velocity);
    static MidiMessage note_off(std::int32_t channel, std::uint8_t note, std::uint8_t velocity);

    std::span<const std::uint8_t> data() const { return {data_bytes, length}; }

    std::uint8_t status() const { return data_bytes[0]; }
    bool is_note_on() const { return length == 3 && (data_bytes[0] & 0xF0) == 0x90; }
    bool is_note_off() const { return length == 3 && (data_bytes[0] & 0xF0) == 0x80; }
    // 1-based channel of a channel message.
    std::int32_t channel() const { return (data_bytes[0] & 0x0F) + 1; }

    friend bool operator==(const MidiMessage&, const MidiMessage&) = default;
};
static_assert(sizeof(MidiMessage) == 4);

struct MidiEvent {
    std::int32_t offset = 0;
    MidiMessage message;
    friend bool operator==(const MidiEvent&, const MidiEvent&) = default;
};
static_assert(sizeof(MidiEvent) == 8);

// Timed events of one block, kept in ascending offset order; events at equal
// offsets keep the order in which they were added.
class MidiBuffer {
  public:
    MidiBuffer() = default;
    static MidiBuffer with_capacity(std::size_t n);
    MidiBuffer(const MidiBuffer& other);
    MidiBuffer& operator=(const MidiBuffer& other);
    MidiBuffer(MidiBuffer&& other) noexcept;
    MidiBuffer& operator=(MidiBuffer&& other) noexcept;
    ~MidiBuffer();

    // Events mostly come in time order: those are appended here, in line,
    // and only the others go through the search.
    void add(MidiMessage message, std::int32_t offset) {
        if (size_ < capacity_ && (size_ == 0 || events_[size_ - 1].offset <= offset)) {
            events_[size_++] = MidiEvent{offset, message};
            return;
        }
        insert(message, offset);
    }
    // `n` events at one offset, the i-th message made by `message_of(i)`, in
    // that order: where all of them fit after the last event in time order,
    // as a chord's notes mostly do, they are written in one run, without
    // asking for each whether it fits.
    template <typename MessageOf>
    void add_each(std::size_t n, std::int32_t offset, MessageOf&& message_of) {
        if (n <= capacity_ - size_ && (size_ == 0 || events_[size_ - 1].offset <= offset)) {
            MidiEvent* const to = events_ + size_;
            size_ += n;
            for (std::size_t i = 0; i < n; ++i)
                to[i] = MidiEvent{offset, message_of(i)};
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            add(message_of(i), offset);
    }
    void clear() { size_ = 0; }
    // Makes sure at least n events fit without allocating.
    void reserve(std::size_t n);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    const MidiEvent& operator[](std::size_t i) const { return events_[i]; }
    const MidiEvent* begin() const { return events_; }
    const MidiEvent* end() const { return events_ + size_; }

  private:
    void insert(MidiMessage message, std::int32_t offset);

    MidiEvent* events_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
