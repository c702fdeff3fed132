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

// The voicing styles, numbered as the choices of the `style` parameter.
// Per-note styles:
inline constexpr std::int32_t SPREAD = 0; // Spread (Cinematic)
inline constexpr std::int32_t WIDE_SPREAD = 1;
inline constexpr std::int32_t CLUSTER = 2;
inline constexpr std::int32_t OCTAVE_STACK = 3;
inline constexpr std::int32_t BASS_FOUNDATION = 4;
inline constexpr std::int32_t MID_CUT_WIDE = 5;
inline constexpr std::int32_t TOP_OCTAVE_SHEEN = 6;
inline constexpr std::int32_t POWER_CHORD = 9;
inline constexpr std::int32_t POWER_STRICT = 10;
// Whole-chord styles:
inline constexpr std::int32_t DROP_2 = 7; // Drop 2 (Thick)
inline constexpr std::int32_t DROP_3 = 8; // Drop 3 (Open)
inline constexpr std::int32_t ROOTLESS_NINTH = 11;
inline constexpr std::int32_t GUITAR = 12;
inline constexpr std::int32_t PIANO_BALLAD = 13; // Piano Ballad (Tenths)
inline constexpr std::int32_t NATURAL_SPACING = 14;
inline constexpr std::int32_t LOCKED_HANDS = 15;

// The compass of a six-string guitar in standard tuning, E2..B5: Guitar voices
// its strings in it, and Strum Keys plays in it.
inline constexpr std::int32_t GUITAR_LOWEST = 40;
inline constexpr std::int32_t GUITAR_HIGHEST = 83;

// The styles that look at the whole chord rather than note by note.
constexpr bool is_whole_chord_style(std::int32_t style) {
    return style == DROP_2 || style == DROP_3 || (style >= ROOTLESS_NINTH && style <= LOCKED_HANDS);
}

// Power Chord and Power Strict judge every later note by its interval above
// the chord's root, so whoever voices them keeps that root while the chord is
// held.
constexpr bool uses_root(std::int32_t style) {
    return style == POWER_CHORD || style == POWER_STRICT;
}

// Styles that leave chord tones out on purpose (the power chords drop the
// third, Rootless 9th the root): making every held pitch class heard would
// undo them.
constexpr bool leaves_out_chord_tones(std::int32_t style) {
    return uses_root(style) || style == ROOTLESS_NINTH;
}

StylePitches style_pitches(std::int32_t style, std::int32_t place, std::int32_t pitch, bool expand,
                           std::int32_t regsplit, std::int32_t root);

// What style_pitches answers for the styles that move the played note by
// the same steps wherever it lies: the steps, by style, by place (the first
// note, the second, any later one) and by Expand. A chord of ten notes is
// voiced without working out each note's style. `fixed` is false where the
// pitches depend on more than the note and its place (Cluster on the
// register split, the power chords' later notes on the root).
struct NoteSteps {
    bool fixed = false;
    std::uint8_t count = 0;
    std::array<std::int8_t, 3> steps{};
};
inline constexpr std::size_t STYLE_COUNT = 16;
extern const std::array<NoteSteps, STYLE_COUNT * 3 * 2> NOTE_STEPS;

inline const NoteSteps& note_steps(std::int32_t style, std::int32_t place, bool expand) {
    static constexpr NoteSteps NOT_FIXED{};
    if (static_cast<std::uint32_t>(style) >= STYLE_COUNT) return NOT_FIXED;
    const std::size_t at = place <= 0 ? 0 : place == 1 ? 1 : 2;
    return NOTE_STEPS[(static_cast<std::size_t>(style) * 3 + at) * 2 + (expand ? 1 : 0)];
}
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
