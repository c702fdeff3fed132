#pragma once
// The page bridge's vocabulary: the 25 parameter relays, the native function
// names, the scripts injected into the page, the exact script text of an
// event sent to the page, and the careful reading of what the page posts.
// Pure functions over JSON values; the editor applies them.

#include "params.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor {

using json = nlohmann::json;

enum class RelayKind : std::uint8_t { Slider, Toggle, ComboBox };

struct Relay {
    std::string_view name;
    RelayKind kind;
    std::size_t param; // row of PARAM_SPECS
};

inline constexpr std::size_t RELAY_COUNT = 25;
extern const std::array<Relay, RELAY_COUNT> RELAYS;

// Kind prefix followed by the name: "__juce__sliderstrumstart".
std::string relay_event_id(const Relay& relay);
// The relay whose event id this is.
const Relay* relay_of_event_id(std::string_view event_id);
// The "propertiesChanged" payload of a relay.
json relay_properties(const Relay& relay);
// The value a relay shows for a parameter's normalised value: a boolean for a
// toggle, the normalised value for a combo box, the plain value for a slider.
json relay_value(RelayKind kind, std::size_t param, float normalized);

inline constexpr std::size_t NATIVE_FUNCTION_COUNT = 41;
// The names and handlers are in native.h.

// Injected at document start, in this order, around the initialisation data.
extern const std::string_view BRIDGE_PRELUDE;
extern const std::string_view FRONTEND_BRIDGE;
extern const std::string_view DRAG_SCRIPT;
// All start-up scripts: prelude, frontend bridge, initialisation data (keys in
// ascending byte order), registered event ids, drag script.
std::vector<std::string> init_scripts(bool standalone);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string json_text(const json& value);
// The payload's JSON text made safe inside a single-quoted script string:
// backslashes doubled, then apostrophes escaped; U+2028 and U+2029 written as
// escapes, since older script engines end a line there.
std::string escape_for_single_quotes(std::string_view json_text);
// "window.__JUCE__.backend.emitByBackend(<id as JSON>, '<escaped payload>');"
std::string emit_script(std::string_view event_id, const json& payload);
// One script for a tick's events, each in its own try block so that a
// failing listener does not stop the rest.
std::string batch_script(const std::vector<std::string>& scripts);

// Limits on what the page may post.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 32;
// The message as a JSON value; none when it is too long, nested too deeply
// or not JSON. Never throws for bad text.
std::optional<json> parse_message(std::string_view text);
// Any JSON text read the same careful way, with its own limits.
std::optional<json> parse_json(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

// A number brought into float's range (a double beyond it saturates).
float saturate_float(double value);

// Native-call argument readers.
std::optional<std::string> arg_string(const json& args, std::size_t i);
std::int32_t arg_int(const json& args, std::size_t i);
bool arg_bool(const json& value);
// The name when it is not empty after trimming white space at both ends;
// the name passes on untrimmed.
std::optional<std::string> non_blank(std::optional<std::string> name);
// At most `limit` elements of a JSON array as 32-bit integers: a number
// truncated and saturated (not a number: 0), anything else 0. The elements
// beyond the limit are not read. Empty for a value that is not an array.
std::vector<std::int32_t> int_list(const json& array, std::size_t limit);
// The elements of a JSON array as texts, each read as arg_string reads an
// argument (a string unchanged, anything else as its compact JSON text).
// Empty for a value that is not an array.
std::vector<std::string> string_list(const json& array);

} // namespace editor
