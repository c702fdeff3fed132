#pragma once
// Points of the editor at its first size (100 %, no size stored yet) where
// the host test clicks, in the host window's pixels: the preset button, and in
// the preset panel it opens, the name field and the save button. The web view
// test checks that each hits its control, through the page itself.

#include <cstdint>

namespace host_points {

inline constexpr std::uint32_t WIDTH = 920, HEIGHT = 760;

struct Point {
    const char* id; // the control's element
    int x, y;
};

inline constexpr Point PRESETS{"btn-presets", 460, 529};
inline constexpr Point NAME_FIELD{"input-preset-name", 300, 520};
inline constexpr Point SAVE{"btn-preset-save", 773, 520};

} // namespace host_points
