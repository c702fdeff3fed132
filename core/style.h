#pragma once
// Voicing styles: which output pitches a chord is played with. Nine styles
// work note by note (style_pitches); seven look at the whole chord
// (whole_chord). All functions are pure and allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// A list of at most 24 pitches kept in place; appending to a full list does
// nothing. Only the first `length` items are entries: the rest is left
// unwritten, since a list is built for every voiced press.
struct Pitches {
    static constexpr std::size_t CAPACITY = 24;
    std::array<std::int32_t, CAPACITY> items;
    std::size_t length = 0;

    void push(std::int32_t p) {
        if (length < CAPACITY) items[length++] = p;
    }
    bool contains(std::int32_t x) const;
    bool full() const { return length == CAPACITY; }
    std::span<const std::int32_t> view() const { return {items.data(), length}; }
    const std::int32_t* begin() const { return items.data(); }
    const std::int32_t* end() const { return items.data() + length; }
    std::int32_t operator[](std::size_t i) const { return items[i]; }
};

// Up to three output pitches for one played note, the played pitch first.
struct StylePitches {
    std::int32_t count = 0;
    std::array<std::int32_t, 3> pitches{};
    std::span<const std::int32_t> view() const {
        return {pitches.data(), static_cast<std::size_t>(count)};
    }
};

namespace style {

// Whole-chord styles: 7, 8 and 11..15.
constexpr bool is_whole_chord_style(std::int32_t style) {
    return style == 7 || style == 8 || (style >= 11 && style <= 15);
}

StylePitches style_pitches(std::int32_t style, std::int32_t place, std::int32_t pitch, bool expand,
                           std::int32_t regsplit, std::int32_t root);
Pitches close_below(std::int32_t top, const Pitches& classes);
Pitches drop_voicing(std::span<const std::int32_t> notes, std::size_t drop, bool add_bass);
Pitches whole_chord(std::int32_t style, std::span<const std::int32_t> notes, bool expand);
// The pitches of whole_chord in ascending order, built in the caller's list.
void whole_chord_ascending(Pitches& out, std::int32_t style, std::span<const std::int32_t> notes,
                           bool expand);

// The classes of the notes 0..127, looked up: a floored remainder costs a
// dozen instructions, and voicing a chord takes the class of every pitch.
inline constexpr std::array<std::uint8_t, 128> NOTE_CLASSES = [] {
    std::array<std::uint8_t, 128> classes{};
    for (std::size_t n = 0; n < classes.size(); ++n)
        classes[n] = static_cast<std::uint8_t>(n % 12);
    return classes;
}();

// Mathematical remainder 0..11, also below zero.
constexpr std::int32_t pitch_class(std::int32_t p) {
    if (static_cast<std::uint32_t>(p) < NOTE_CLASSES.size())
        return NOTE_CLASSES[static_cast<std::size_t>(p)];
    const std::int32_t r = p % 12;
    return r < 0 ? r + 12 : r;
}

} // namespace style
