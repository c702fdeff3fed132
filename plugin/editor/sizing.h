#pragma once
// The editor's size rules: sizes in points from the stored window-size
// percent, the host's size requests, and the percent a host size stands for.
// Pure functions; the editor and the gui extension apply them.

#include <cstdint>

namespace editor {

inline constexpr std::uint32_t BASE_WIDTH = 920;
inline constexpr std::uint32_t HEIGHT_WITH_KEYBOARDS = 760;
inline constexpr std::uint32_t HEIGHT_WITHOUT_KEYBOARDS = 616;
inline constexpr double MIN_WIDTH = 690.0;
inline constexpr double MAX_WIDTH = 1840.0;
inline constexpr std::int32_t MIN_PERCENT = 75;
inline constexpr std::int32_t MAX_PERCENT = 200;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Round half away from zero, then saturate into u32 (negative and NaN give 0).
std::uint32_t round_u32(double value);

inline std::uint32_t base_height(bool keyboard_visible) {
    return keyboard_visible ? HEIGHT_WITH_KEYBOARDS : HEIGHT_WITHOUT_KEYBOARDS;
}

// The percent an editor opens at: below 75 counts as 100, above 200 as 200.
std::int32_t opening_percent(std::int32_t stored);
// The percent brought into 75..200.
std::int32_t clamp_percent(std::int32_t percent);
// The logical size at a percent (single precision, as stored documents do).
Size size_for_percent(std::int32_t percent, bool keyboard_visible);
// The host's proposed size made acceptable: the width kept within 690..1840
// points, the height following the width.
Size adjust_size(std::uint32_t width, bool keyboard_visible, double scale);
// The window-size percent a physical width stands for, within 75..200.
std::int32_t percent_for_width(std::uint32_t width, double scale);

} // namespace editor
