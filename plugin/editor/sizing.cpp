/*
 * Turns window percents and the host's physical widths into editor sizes and back, with the height
 * following from the base proportions.
 */
#include "sizing.h"

#include "params.h"

#include <algorithm>
#include <cmath>

namespace editor {

std::uint32_t round_u32(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    // NaN and values beyond the range are answered without the cast below, which would be
    // undefined for them.
    double r = std::round(value);
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

std::int32_t opening_percent(std::int32_t stored) {
    if (stored < MIN_PERCENT) return 100;
    return std::min(stored, MAX_PERCENT);
}

std::int32_t clamp_percent(std::int32_t percent) {
    return std::clamp(percent, MIN_PERCENT, MAX_PERCENT);
}

Size size_for_percent(std::int32_t percent, bool keyboard_visible) {
    const float p = static_cast<float>(percent) / 100.0f;
    const float w = static_cast<float>(BASE_WIDTH) * p;
    const float h = static_cast<float>(base_height(keyboard_visible)) * p;
    return {round_u32(w), round_u32(h)};
}

Size adjust_size(std::uint32_t width, bool keyboard_visible, double scale) {
    // The limits are in points, so the scale is divided out first: width 1000 at scale 2 is 500
    // points, raised to 690, and gives 1380 by 1140 with keyboards.
    double w = static_cast<double>(width) / scale;
    w = std::max(w, MIN_WIDTH);
    w = std::min(w, MAX_WIDTH);
    return {round_u32(w * scale),
            round_u32(w * base_height(keyboard_visible) / BASE_WIDTH * scale)};
}

std::int32_t percent_for_width(std::uint32_t width, double scale) {
    const double percent = std::round(static_cast<double>(width) / scale / BASE_WIDTH * 100.0);
    return clamp_percent(params::saturate_to_i32(percent));
}

} // namespace editor
