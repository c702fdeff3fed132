#include "chord.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

namespace chord {

namespace {

constexpr std::array<const char*, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                    "F#", "G",  "G#", "A",  "A#", "B"};

// The intervals above a root, as a set of 1..11 semitones (0 is the root itself).
class IntervalSet {
  public:
    void add(std::int32_t interval) {
        if (interval != 0) bits_ |= 1u << interval;
    }
    bool has(std::int32_t interval) const { return (bits_ >> interval) & 1u; }
    std::int32_t count() const { return std::popcount(bits_); }

  private:
    std::uint32_t bits_ = 0;
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Names one reading of the chord and prices how far it strays from a plain
// triad or seventh chord, so that the most natural root can be chosen.
Candidate read_chord(const IntervalSet& iv, std::int32_t root_pc, std::int32_t bass_pc) {
    std::string q;
    std::string e;
    std::int32_t cost = 0;
    bool spent2 = false;
    bool spent5 = false;

    const bool minor3 = iv.has(3);
    const bool major3 = iv.has(4);

    // Quality from the thirds and the fifth.
    if (!minor3 && !major3) {
        if (iv.has(5)) {
            q = "sus4";
            spent5 = true;
            spent2 = true;
            cost = 1;
        } else if (iv.has(2)) {
            q = "sus2";
            spent2 = true;
            cost = 1;
        } else if (iv.count() == 1 && iv.has(7)) {
            q = "5";
        } else {
            cost = 5;
        }
    } else if (major3) {
        if (iv.has(8) && !iv.has(7)) {
            q = "aug";
            cost = 2;
        } else {
            q = "Maj";
        }
    } else if (iv.has(6) && !iv.has(7)) {
        q = "dim";
        cost = 1;
    } else {
        q = "m";
    }

    // Seventh. A minor seventh beside a major one is left unnamed.
    if (iv.has(11)) {
        if (q == "m") {
            q = "mMaj7";
        } else if (q == "Maj") {
            q = "Maj7";
        } else if (q == "aug") {
            q = "Maj7#5";
        } else {
            e += "(Maj7)";
            cost += 1;
        }
    } else if (iv.has(10)) {
        if (q == "m") {
            q = "m7";
        } else if (q == "Maj") {
            q = "7";
        } else if (q == "dim") {
            q = "m7b5";
        } else if (q == "aug") {
            q = "aug7";
        } else if (q == "sus4") {
            q = "7sus4";
        } else {
            e += "(7)";
        }
    } else if (iv.has(9) && q == "dim") {
        q = "dim7";
    }
    const bool has_seventh = iv.has(10) || iv.has(11);

    // Extensions, in the order they are spoken.
    if (iv.has(1)) {
        e += "b9";
        cost += 2;
    }
    if (iv.has(2) && !spent2) e += has_seventh ? "(9)" : "add9";
    if (minor3 && major3) {
        // Both thirds: the major one is the chord's, the minor one a sharp ninth.
        e += "#9";
        cost += 2;
        if (iv.has(5) && !spent5) e += "add11";
    } else if (minor3) {
        if (iv.has(5) && !spent5) e += "(11)";
    } else if (major3) {
        if (iv.has(5) && !spent5) e += "add11";
    }
    if (iv.has(6) && q != "m7b5" && q != "dim7" && q != "dim") {
        if (iv.has(7)) {
            e += "#11";
            cost += 2;
        } else if (contains(q, "7") || q == "Maj") {
            e += "b5";
            cost += 1;
        }
    }
    if (iv.has(8) && q != "Maj7#5" && q != "aug7" && q != "aug") {
        if (iv.has(7)) {
            e += "b13";
            cost += 2;
        } else {
            e += "#5";
            cost += 1;
        }
    }
    if (iv.has(9) && q != "dim7") e += has_seventh ? "(13)" : "add13";

    // A seventh chord with a ninth or thirteenth is named by its top extension.
    if (contains(e, "(9)") && contains(q, "7")) {
        replace_all(q, "7", "9");
        replace_all(e, "(9)", "");
    }
    if (contains(e, "(13)") && contains(q, "7")) {
        replace_all(q, "7", "13");
        replace_all(e, "(13)", "");
    }

    Candidate c;
    c.suffix = q + e;
    c.root = NOTE_NAMES[static_cast<std::size_t>(root_pc)];
    c.inverted = root_pc != bass_pc;
    c.cost = cost + (c.inverted ? 2 : 0);
    return c;
}

} // namespace

std::int32_t pitch_class(std::int32_t pitch) {
    const std::int32_t r = pitch % 12;
    return r < 0 ? r + 12 : r;
}

const char* note_name(std::int32_t pitch) {
    return NOTE_NAMES[static_cast<std::size_t>(pitch_class(pitch))];
}

std::vector<Candidate> candidates(std::span<const std::int32_t> pitches) {
    std::vector<Candidate> out;
    if (pitches.empty()) return out;

    const std::int32_t bass_pc = pitch_class(*std::min_element(pitches.begin(), pitches.end()));
    std::array<bool, 12> present{};
    for (const std::int32_t p : pitches)
        present[static_cast<std::size_t>(pitch_class(p))] = true;

    for (std::int32_t root = 0; root < 12; ++root) {
        if (!present[static_cast<std::size_t>(root)]) continue;
        IntervalSet iv;
        for (std::int32_t pc = 0; pc < 12; ++pc) {
            if (present[static_cast<std::size_t>(pc)]) iv.add(pitch_class(pc - root));
        }
        out.push_back(read_chord(iv, root, bass_pc));
    }
    return out;
}

std::string identify_chord(std::span<const std::int32_t> pitches) {
    if (pitches.empty()) return "--";

    std::vector<Candidate> readings = candidates(pitches);
    // Stable, so among equal costs the root with the lowest pitch class wins.
    std::stable_sort(readings.begin(), readings.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    const Candidate& best = readings.front();

    std::string name = best.root + best.suffix;
    const auto [low, high] = std::minmax_element(pitches.begin(), pitches.end());
    if (best.inverted) {
        name += " / ";
        name += note_name(*low);
    }
    if (pitches.size() >= 3) {
        // Widened so that pitches far outside the MIDI range cannot overflow.
        const std::int64_t span = std::int64_t{*high} - std::int64_t{*low};
        if (span >= 25) {
            name += " (Open)";
        } else if (span <= 5) {
            name += " (Cluster)";
        }
    }
    return name;
}

} // namespace chord
