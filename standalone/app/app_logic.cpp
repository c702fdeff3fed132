/*
 * Turns plain values into plain values for the application: window limits and positions, host
 * extension ids, the check run's schedule and settings, and its printed lines. Nothing here keeps
 * state between calls, so the functions can be called in any order. Placement and storing mirror
 * each other, one adding the first monitor's top and the other subtracting it. The check run's
 * environment feeds its device setup, and the line builders quote device names through one shared
 * escaping routine.
 */
#include "app_logic.h"

#include "clap_abi.h"
#include "state.h"
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace app {

// The width range is fixed and the heights follow from the ratio: 920 by 664 gives heights from
// 498 (690 * 664 / 920) to 1328.
SizeLimits size_limits(std::uint32_t width, std::uint32_t height) {
    // A zero size has no ratio; the default size's stands in.
    const double w = width > 0 && height > 0 ? width : DEFAULT_WIDTH;
    // Both sides fall back together, since mixing one given side with one default would make a
    // ratio that belongs to neither size.
    const double h = width > 0 && height > 0 ? height : DEFAULT_HEIGHT;
    return {MIN_WIDTH, MIN_WIDTH * h / w, MAX_WIDTH, MAX_WIDTH * h / w, w / h};
}

std::int32_t stored_coordinate(double value) {
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined.
    if (r <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::uint32_t editor_dimension(double value) {
    // Written as a negation so that NaN gives 0 too, along with zero and negative sizes.
    if (!(value > 0)) return 0;
    const double r = std::round(value);
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

namespace {

// The shared origin for stored heights; the empty test matters because front() on an empty vector
// is undefined.
int first_top(const std::vector<Rect>& monitors) {
    return monitors.empty() ? 0 : monitors.front().y;
}

// Whether a window whose content's top edge runs from (x, y), `width` long,
// can be reached: that edge lies on a monitor.
bool top_edge_visible(long long x, long long y, long long width,
                      const std::vector<Rect>& monitors) {
    if (monitors.empty()) return true; // nothing to judge by
    for (const Rect& m : monitors) {
        // Edges are half-open: on a monitor 1080 high at the origin, y 1079 counts and 1080 does
        // not. One visible column is enough: a width of 920 passes at x -919 but not at -920. The
        // sums are 64-bit so that large coordinates cannot overflow.
        if (y >= m.y && y < static_cast<long long>(m.y) + m.height &&
            x < static_cast<long long>(m.x) + m.width && x + width > m.x)
            return true;
    }
    return false;
}

} // namespace

std::optional<Point> placement(const std::optional<std::string>& window_x,
                               const std::optional<std::string>& window_y, int width,
                               const std::vector<Rect>& monitors) {
    if (!window_x || !window_y) return std::nullopt;
    const long long x = state::juce_int_value(*window_x);
    // With the first monitor's top at 200, a stored 100 becomes 300. The sum is widened first, so
    // it can leave the int range without overflowing.
    const long long y =
        static_cast<long long>(first_top(monitors)) + state::juce_int_value(*window_y);
    // Must precede the narrowing cast in the result; with no monitors the visibility test accepts
    // everything and would not stop such a value.
    if (y < std::numeric_limits<int>::min() || y > std::numeric_limits<int>::max())
        return std::nullopt;
    if (!top_edge_visible(x, y, width, monitors)) return std::nullopt;
    return Point{static_cast<int>(x), static_cast<int>(y)};
}

Point stored_position(double content_x, double content_y, const std::vector<Rect>& monitors) {
    // The inverse of placement: a content top of 300 under a monitor top of 200 is stored as 100.
    // Changing the origin in one requires the same change in the other.
    return {stored_coordinate(content_x), stored_coordinate(content_y - first_top(monitors))};
}

HostExtension host_extension(const char* id) {
    // strcmp needs a real string, so null is answered first.
    if (id == nullptr) return HostExtension::Unknown;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return HostExtension::Gui;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return HostExtension::Params;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return HostExtension::TimerSupport;
    if (std::strcmp(id, TONWICK_EXT_STANDALONE) == 0) return HostExtension::Standalone;
    return HostExtension::Unknown;
}

CheckAction check_action(std::uint32_t ticks_before) {
    // Matches exact counts, so each action belongs to a single tick: 40 ticks before means the
    // 41st. A caller that skips a count loses that action.
    switch (ticks_before) {
    case 40:
        return CheckAction::RunTestScript;
    case 60:
        return CheckAction::RequestSettings;
    case 100:
        return CheckAction::Report;
    case 140:
        return CheckAction::Exit;
    default:
        return CheckAction::Nothing;
    }
}

namespace {

std::optional<std::string> test_variable(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    // The value counts only if the UTF-8 filter hands it back unchanged; a damaged name is
    // dropped, not repaired.
    if (text::valid_utf8(v) != v) return std::nullopt;
    return std::string(v);
}

} // namespace

CheckEnvironment check_environment(const char* check, const char* midi_in, const char* midi_out,
                                   const char* script) {
    CheckEnvironment env;
    // Without the main switch the test variables are ignored altogether. Its mere presence turns
    // the run on, whatever its value, and the folder gets no UTF-8 test.
    if (check == nullptr) return env;
    env.on = true;
    env.folder = check;
    env.midi_in = test_variable(midi_in);
    env.midi_out = test_variable(midi_out);
    env.script = test_variable(script);
    return env;
}

audio::DeviceConfig check_setup(audio::DeviceConfig stored, const CheckEnvironment& env) {
    if (!env.on) return stored;
    // Replaces the whole stored input list with the one test port; a variable that is unset leaves
    // the stored choice in force.
    if (env.midi_in) stored.midi_inputs = {*env.midi_in};
    if (env.midi_out) stored.midi_output = *env.midi_out;
    return stored;
}

std::string debug_text(std::string_view name) {
    // Works on code points, not bytes: the range 0x80 to 0x9F tested below also occurs as
    // continuation bytes inside ordinary UTF-8 characters.
    const std::u32string chars = text::decode_utf8(name);
    std::string out = "\"";
    for (char32_t c : chars) {
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\0':
            out += "\\0";
            break;
        default:
            // Other control characters would move the terminal, not show.
            if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                out += buffer;
            } else {
                text::append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(names[i]);
    }
    out += ']';
    return out;
}

std::string rate_text(double rate) {
    char buffer[64];
    // Whole rates print plainly, 44100 as "44100". The bound keeps the digits within the buffer,
    // and larger or non-finite values go to to_chars.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.0f", rate);
        return buffer;
    }
    // Gives the shortest text that reads back as the same double, whatever the locale, such as
    // "22050.5". It writes no terminator, so the string is built up to the returned end.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rate);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::vector<std::string> opened_lines(const std::vector<std::string>& inputs_available,
                                      const std::vector<std::string>& outputs_available,
                                      const audio::DeviceConfig& in_force) {
    return {
        "MIDI inputs available: " + debug_list(inputs_available),
        "MIDI outputs available: " + debug_list(outputs_available),
        "opened: inputs " + debug_list(in_force.midi_inputs) + ", output " +
            debug_text(in_force.midi_output),
    };
}

std::vector<std::string> report_lines(const audio::DeviceConfig& in_force, int content_width,
                                      int content_height,
                                      std::optional<std::pair<int, int>> editor_view) {
    std::vector<std::string> lines = {
        "audio output: " + text::valid_utf8(in_force.output) + " at " + rate_text(in_force.rate) +
            " Hz, buffer " + std::to_string(in_force.buffer),
        "MIDI inputs enabled: " + debug_list(in_force.midi_inputs) +
            "; MIDI output: " + debug_text(in_force.midi_output),
        "window content: " + std::to_string(content_width) + "x" + std::to_string(content_height),
    };
    // The line is left out when no view was found, so the report has three lines or four.
    if (editor_view)
        lines.push_back("editor view: " + std::to_string(editor_view->first) + "x" +
                        std::to_string(editor_view->second));
    return lines;
}

} // namespace app
