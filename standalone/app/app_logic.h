#pragma once
// The application's rules that need no toolkit: the main window's size
// limits and placement, the rounding of what it stores, which host extension
// an id names, the check run's schedule and the text of its lines, and the
// slot that refuses re-entrant entries into the application.

#include "audio/device_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// ---- The main window --------------------------------------------------------------

// The editor's size as the window first shows it, before the editor says.
inline constexpr std::uint32_t DEFAULT_WIDTH = 920;
inline constexpr std::uint32_t DEFAULT_HEIGHT = 664;
// The content's width range; the height follows the content's aspect ratio.
inline constexpr double MIN_WIDTH = 690;
inline constexpr double MAX_WIDTH = 1840;
// The screen height assumed when no monitor is known.
inline constexpr int FALLBACK_SCREEN_HEIGHT = 900;

struct SizeLimits {
    double min_width, min_height;
    double max_width, max_height;
    double aspect; // width / height
};
// The content keeps the aspect ratio of width:height, 690 to 1840 wide.
SizeLimits size_limits(std::uint32_t width, std::uint32_t height);

// A position to store: halves rounded away from zero, clamped to 32 bits.
std::int32_t stored_coordinate(double value);
// A size to hand the editor: halves rounded away from zero, clamped to 0..2^32-1.
std::uint32_t editor_dimension(double value);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Where the content's top-left corner goes at start: the stored `windowX`
// and `windowY` (the distance from the first monitor's top down to the
// content's top edge), when both are stored and the content's top edge then
// lies on some monitor; nothing (centre the window) otherwise. The first
// monitor is monitors[0]; no monitor at all counts as one of 900 points
// height at the origin.
struct Point {
    int x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
std::optional<Point> placement(const std::optional<std::string>& window_x,
                               const std::optional<std::string>& window_y, int width,
                               const std::vector<Rect>& monitors);
// What quit stores for a content rectangle: windowX and windowY.
Point stored_position(double content_x, double content_y, const std::vector<Rect>& monitors);

// ---- The host side of CLAP -----------------------------------------------------------

enum class HostExtension { Unknown, Gui, Params, TimerSupport, Standalone };
// Ids are matched whole: "clap.gui " or "clap.param" name nothing.
HostExtension host_extension(const char* id);

// ---- The check run ----------------------------------------------------------------------

enum class CheckAction { Nothing, RunTestScript, RequestSettings, Report, Exit };
// The action of the tick whose count before it was `ticks_before`.
CheckAction check_action(std::uint32_t ticks_before);

// The check run's switches from the environment. A test variable counts only
// when its value is valid UTF-8.
struct CheckEnvironment {
    bool on = false;
    std::string folder; // where the snapshots go
    std::optional<std::string> midi_in, midi_out, script;
};
CheckEnvironment check_environment(const char* check, const char* midi_in, const char* midi_out,
                                   const char* script);
// The setup the check run applies: the stored one with the test ports.
audio::DeviceConfig check_setup(audio::DeviceConfig stored, const CheckEnvironment& env);

// A name in double quotes with backslash escapes; a list of names in square
// brackets, separated by ", ".
std::string debug_text(std::string_view name);
std::string debug_list(const std::vector<std::string>& names);
// A rate as a decimal number, without a decimal point when integral.
std::string rate_text(double rate);

// The lines printed after the first apply.
std::vector<std::string> opened_lines(const std::vector<std::string>& inputs_available,
                                      const std::vector<std::string>& outputs_available,
                                      const audio::DeviceConfig& in_force);
// The report's lines; `editor_view` is the editor's web view size when one
// was found.
std::vector<std::string> report_lines(const audio::DeviceConfig& in_force, int content_width,
                                      int content_height,
                                      std::optional<std::pair<int, int>> editor_view);

// ---- The application slot -----------------------------------------------------------

// One value entered by one caller at a time, on one thread. An entry that
// finds it taken (a call back into the application while it works) or still
// empty gets nothing and answers neutrally.
template <typename T> class Slot {
  public:
    class Borrow {
      public:
        explicit Borrow(Slot* slot) : slot_(slot) {}
        Borrow(Borrow&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        Borrow& operator=(Borrow&&) = delete;
        ~Borrow() { release(); }
        explicit operator bool() const { return slot_ != nullptr; }
        T* operator->() const { return slot_->value_; }
        T& operator*() const { return *slot_->value_; }
        // Gives the slot back before the borrower calls out.
        void release() {
            if (slot_ != nullptr) slot_->busy_ = false;
            slot_ = nullptr;
        }

      private:
        Slot* slot_;
    };

    Borrow take() {
        if (busy_ || value_ == nullptr) return Borrow(nullptr);
        busy_ = true;
        return Borrow(this);
    }
    // Installation; the value lives as long as the slot.
    void install(T* value) { value_ = value; }
    bool busy() const { return busy_; }

  private:
    T* value_ = nullptr;
    bool busy_ = false;
};

} // namespace app
