#include "scale.h"

#include <array>
#include <cstddef>

namespace scale {
namespace {

// Floored remainder 0..11, also below zero.
constexpr std::int32_t mod12(std::int32_t x) {
    std::int32_t r = x % 12;
    return r < 0 ? r + 12 : r;
}

struct Scale {
    std::array<std::int8_t, 12> degrees;
    std::size_t count;
};

// Degrees in semitones above the root, ascending; the row order is that of the
// Quantize Scale choices. Row 0 (Chromatic) leaves every pitch alone.
constexpr std::array<Scale, 16> SCALES = {{
    {{}, 0},                        // Chromatic
    {{0, 2, 4, 5, 7, 9, 11}, 7},    // Major
    {{0, 2, 3, 5, 7, 8, 10}, 7},    // Minor
    {{0, 2, 3, 5, 7, 8, 11}, 7},    // Harmonic Minor
    {{0, 2, 3, 5, 7, 9, 11}, 7},    // Melodic Minor
    {{0, 2, 4, 7, 9}, 5},           // Pentatonic Major
    {{0, 3, 5, 7, 10}, 5},          // Pentatonic Minor
    {{0, 3, 5, 6, 7, 10}, 6},       // Blues
    {{0, 2, 3, 5, 7, 9, 10}, 7},    // Dorian
    {{0, 1, 3, 5, 7, 8, 10}, 7},    // Phrygian
    {{0, 2, 4, 6, 7, 9, 11}, 7},    // Lydian
    {{0, 2, 4, 5, 7, 9, 10}, 7},    // Mixolydian
    {{0, 1, 3, 5, 6, 8, 10}, 7},    // Locrian
    {{0, 2, 4, 6, 8, 10}, 6},       // Whole Tone
    {{0, 2, 3, 5, 6, 8, 9, 11}, 8}, // Diminished (Whole-Half)
    {{0, 1, 3, 4, 6, 7, 9, 10}, 8}, // Diminished (Half-Whole)
}};

} // namespace

std::int32_t snap_to_scale(std::int32_t pitch, std::int32_t root, std::int32_t scale) {
    const Scale& row = SCALES[static_cast<std::size_t>(scale)];
    const std::int32_t pc = mod12(pitch);
    const std::int32_t interval = mod12(pc - mod12(root));

    // Nearest degree around the circle of twelve; on equal distance the lower
    // degree (earlier in the row) wins.
    std::int32_t best = 0;
    std::int32_t best_distance = 100;
    for (std::size_t i = 0; i < row.count; ++i) {
        const std::int32_t d = row.degrees[i];
        if (d == interval) return pitch;
        std::int32_t distance = d > interval ? d - interval : interval - d;
        if (distance >= 7) distance = 12 - distance;
        if (distance < best_distance) {
            best_distance = distance;
            best = d;
        }
    }
    // Only the pitch class changes: the pitch stays in its own octave, even
    // when the nearest degree lies across the octave boundary.
    return pitch - pc + mod12(mod12(root) + best);
}

} // namespace scale
