#pragma once
// Chord names for the editor's chord display: the held input keys and the
// voiced output notes are each named from their pitch classes. Runs on the
// main thread only, so it may allocate its result.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chord {

// One reading of a chord with a given pitch class taken as its root.
struct Candidate {
    std::string suffix;    // quality and extensions, e.g. "m7b5" or "Majadd9"
    std::string root;      // note name of the root
    std::int32_t cost = 0; // lower is the more plausible reading
    bool inverted = false; // the root is not the pitch class of the lowest pitch

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Floored remainder 0..11, also for negative pitches.
std::int32_t pitch_class(std::int32_t pitch);

// Sharp-only name of a pitch's class: "C", "C#", ... "B".
const char* note_name(std::int32_t pitch);

// Every reading of the chord, one per distinct pitch class as root, in
// ascending pitch-class order of the root. Empty for no pitches.
std::vector<Candidate> candidates(std::span<const std::int32_t> pitches);

// The name of the cheapest reading: root and suffix, " / " and the bass note
// when inverted, then " (Open)" or " (Cluster)" for three or more pitches
// spanning at least 25 or at most 5 semitones. "--" for no pitches.
std::string identify_chord(std::span<const std::int32_t> pitches);

} // namespace chord
