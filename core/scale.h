#pragma once
#include <cstdint>

namespace scale {
// Snaps a pitch to `scale` (rounded qscale) on `root` (rounded qroot, 0..11),
// keeping its octave. Unclamped: callers clamp the result to 0..127.
std::int32_t quantize_note(std::int32_t pitch, std::int32_t root, std::int32_t scale);
} // namespace scale
