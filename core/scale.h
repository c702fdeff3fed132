#pragma once
#include <cstdint>

namespace scale {
// The snap of a pitch on the keyboard to one of the fifteen scales.
std::int32_t snap_to_scale(std::int32_t pitch, std::int32_t root, std::int32_t scale);

// Whether `scale` (rounded qscale) snaps any pitch: with none chosen
// (Chromatic, or a value off the list) every pitch snaps to itself.
inline bool snaps(std::int32_t scale) {
    return scale >= 1 && scale <= 15;
}

// Snaps a pitch to `scale` (rounded qscale) on `root` (rounded qroot, 0..11),
// keeping its octave. Unclamped: callers clamp the result to 0..127. Every
// voicing step asks this of every key, mostly with quantising off, so that
// answer is given in line.
inline std::int32_t quantize_note(std::int32_t pitch, std::int32_t root, std::int32_t scale) {
    if (static_cast<std::uint32_t>(pitch) > 127u || !snaps(scale)) return pitch;
    return snap_to_scale(pitch, root, scale);
}
} // namespace scale
