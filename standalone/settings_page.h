#pragma once
// The settings window's page and what the window decides about it, without
// any toolkit: the files of the "twk" scheme, the addresses the window may
// show, the page's messages and the scripts sent back to the page.
//
// Threads: main thread only.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace settings_page {

// Every file of the page's folder, compiled into the program (index.html
// first); the bytes live in read-only data for the life of the process.
struct Asset {
    std::string_view path; // relative to the folder: "index.html", "fonts/inter-500.woff2"
    std::span<const unsigned char> bytes;
};
extern const std::span<const Asset> ASSETS;

// The page's own origin: nothing else is shown or heard in the window.
inline constexpr std::string_view ORIGIN = "twk://settings/";
inline constexpr std::string_view START_URL = "twk://settings/index.html";

// Content size of the window in logical pixels: its width, the height it has
// until the page tells its own, and the bounds of that height.
inline constexpr int WIDTH = 460;
inline constexpr int HEIGHT = 520;
inline constexpr int DEFAULT_HEIGHT = 300; // a size message without a height
inline constexpr int MIN_HEIGHT = 100;
inline constexpr int MAX_HEIGHT = 4096; // whatever the monitor
inline constexpr int NO_MONITOR_HEIGHT = 900;

// The answer of the scheme: 200 with its type and bytes, or 404 with neither.
struct Resource {
    int status = 404;
    std::string_view content_type;
    std::span<const unsigned char> body;
};

// The files the scheme serves, by exact path, with their content types.
struct ServedFile {
    std::string_view path;
    std::string_view content_type;
};
inline constexpr ServedFile SERVED_FILES[] = {
    {"/index.html", "text/html"},
    {"/fonts/inter-500.woff2", "font/woff2"},
    {"/fonts/inter-600.woff2", "font/woff2"},
    {"/fonts/inter-700.woff2", "font/woff2"},
    {"/fonts/montserrat-400.woff2", "font/woff2"},
};

// Whether an address lies under the page's origin.
bool is_own_address(std::string_view uri);
// The answer to a request for a whole address: its path, without query or
// fragment, must match a served path exactly, under the page's own origin.
Resource resource(std::string_view uri);

// What a message from the page asks for.
enum class Action {
    ignore,    // not JSON
    activity,  // the input activity lights
    test_note, // a test note on the MIDI output
    size,      // the page's height: fitted_height
    apply,     // apply the request's setup, then show the state
    state,     // show the state ("init", and anything unknown)
};
struct Message {
    Action action = Action::ignore;
    nlohmann::json request;
};
Message read_message(std::string_view text);

// The content height for a size request: its `height` rounded up, 300 when
// it has none, at least 100 and at most `limit` (the monitor's work area;
// itself kept within 100..4096).
int fitted_height(const nlohmann::json& request, int limit);

// The scripts the window evaluates in the page.
std::string set_state_script(const nlohmann::json& state);
std::string set_activity_script(const nlohmann::json& active_inputs);

} // namespace settings_page
