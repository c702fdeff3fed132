/*
 * Translates between the plug-in's parameters and the JSON and script text that the editor's page
 * understands. Outward, a relay's properties and values become JSON payloads, emit_script wraps a
 * payload in a call to the page's backend, and batch_script joins several such calls into one
 * script. Inward, parse_message bounds and parses the posted text, relay_of_event_id finds the
 * parameter it concerns, and the argument readers turn loosely typed JSON into C++ values.
 * init_scripts builds what must run before the page's own code. Apart from the constant tables and
 * scripts, nothing is kept between calls.
 */
#include "bridge.h"

#include "native.h"

#include "plugin.h"
#include "state.h"

#include "text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace editor {

// The page's name for a control can differ from the parameter's: "lowlimit" drives lownote and
// "quantizeroot" drives qroot. The order here is also the order in which init_scripts lists the
// names and the editor's poll looks at the values.
const std::array<Relay, RELAY_COUNT> RELAYS = {{
    {"lock", RelayKind::ComboBox, param::lock},
    {"strumkeys", RelayKind::Toggle, param::strumkeys},
    {"strumstart", RelayKind::Slider, param::strumstart},
    {"strumhold", RelayKind::Toggle, param::strumhold},
    {"strum", RelayKind::Slider, param::strum},
    {"strumdir", RelayKind::ComboBox, param::strumdir},
    {"strumshape", RelayKind::Slider, param::strumshape},
    {"strumtilt", RelayKind::Slider, param::strumtilt},
    {"insplit", RelayKind::Slider, param::insplit},
    {"intrans", RelayKind::Slider, param::intrans},
    {"ksstart", RelayKind::Slider, param::ksstart},
    {"regsplit", RelayKind::Slider, param::regsplit},
    {"ininvert", RelayKind::Toggle, param::ininvert},
    {"style", RelayKind::ComboBox, param::style},
    {"mode", RelayKind::ComboBox, param::mode},
    {"buffer", RelayKind::Slider, param::buffer},
    {"expand", RelayKind::Toggle, param::expand},
    {"bypass", RelayKind::Toggle, param::bypass},
    {"maxlow", RelayKind::Slider, param::maxlow},
    {"maxhigh", RelayKind::Slider, param::maxhigh},
    {"lowlimit", RelayKind::Slider, param::lownote},
    {"highlimit", RelayKind::Slider, param::highnote},
    {"limitrange", RelayKind::Toggle, param::limrange},
    {"quantizeroot", RelayKind::ComboBox, param::qroot},
    {"quantizescale", RelayKind::ComboBox, param::qscale},
}};

namespace {

// The one source of the prefixes, used both to build an event id and to recognise one, so the two
// directions cannot drift apart.
std::string_view kind_prefix(RelayKind kind) {
    switch (kind) {
    case RelayKind::Slider:
        return "__juce__slider";
    case RelayKind::Toggle:
        return "__juce__toggle";
    case RelayKind::ComboBox:
        return "__juce__comboBox";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "";
}

// Widened from single precision, as the page's controls expect.
double widen(float v) {
    return static_cast<double>(v);
}

// Drops the fraction of a step count. NaN is caught first because it has no integer value; other
// values beyond 32 bits are left to the saturating conversion.
std::int32_t truncate_steps(float span_over_step) {
    if (std::isnan(span_over_step)) return 0;
    return params::saturate_to_i32(std::trunc(static_cast<double>(span_over_step)));
}

} // namespace

std::string relay_event_id(const Relay& relay) {
    std::string id(kind_prefix(relay.kind));
    id += relay.name;
    return id;
}

const Relay* relay_of_event_id(std::string_view event_id) {
    for (const Relay& relay : RELAYS) {
        std::string_view prefix = kind_prefix(relay.kind);
        // The length is compared first, which also keeps substr within the text.
        // "__juce__sliderstrumstart" has 24 characters, so it is not taken for the slider "strum",
        // whose id has 19, although it begins with the same text.
        if (event_id.size() == prefix.size() + relay.name.size() && event_id.starts_with(prefix) &&
            event_id.substr(prefix.size()) == relay.name)
            return &relay;
    }
    return nullptr;
}

// Describes a control to the page before its first value is sent. A toggle needs only the common
// fields, a slider adds its range and step count, and a combo box adds its choice names in the
// order of the parameter's choices.
json relay_properties(const Relay& relay) {
    const ParamSpec& spec = PARAM_SPECS[relay.param];
    json p = json::object();
    p["eventType"] = "propertiesChanged";
    p["name"] = std::string(spec.name);
    p["parameterIndex"] = relay.param;
    switch (relay.kind) {
    case RelayKind::Slider: {
        // These defaults serve a slider whose parameter is neither Int nor Float: a range of 0 to
        // 1 without a fixed interval, and the largest step count.
        float start = 0.0f, end = 1.0f, interval = 0.0f;
        std::int32_t steps = std::numeric_limits<std::int32_t>::max();
        if (spec.kind.tag == ParamKind::Tag::Int) {
            start = static_cast<float>(spec.kind.int_min);
            end = static_cast<float>(spec.kind.int_max);
            interval = 1.0f;
            // The count includes both ends: an Int range from 0 to 127 has 127 intervals and so
            // 128 steps.
            steps = truncate_steps((end - start) / interval) + 1;
        } else if (spec.kind.tag == ParamKind::Tag::Float) {
            start = spec.kind.float_min;
            end = spec.kind.float_max;
            interval = 0.01f;
            // Counted in the same way: a Float range from 0 to 1 at 0.01 gives 100 intervals and
            // 101 steps.
            steps = truncate_steps((end - start) / interval) + 1;
        }
        p["start"] = widen(start);
        p["end"] = widen(end);
        p["skew"] = 1.0;
        p["label"] = "";
        p["numSteps"] = steps;
        p["interval"] = widen(interval);
        break;
    }
    case RelayKind::Toggle:
        break;
    case RelayKind::ComboBox: {
        json choices = json::array();
        for (std::string_view name : choice_names(relay.param))
            choices.push_back(std::string(name));
        p["choices"] = std::move(choices);
        break;
    }
    }
    return p;
}

// The three kinds speak different units, and handle_message in the editor reads them back in the
// same units. Only a slider looks at the parameter's row, to turn the normalised value into a
// plain one; a toggle is on from 0.5 upwards.
json relay_value(RelayKind kind, std::size_t param, float normalized) {
    switch (kind) {
    case RelayKind::Toggle:
        return normalized >= 0.5f;
    case RelayKind::ComboBox:
        return widen(normalized);
    case RelayKind::Slider:
        return widen(ParamSpec::convert_from_0to1(PARAM_SPECS[param], normalized));
    }
    return nullptr;
}

// The page side of the bridge: posts through the web view's "ipc" channel.
const std::string_view BRIDGE_PRELUDE =
    "window.__JUCE__ = { postMessage: function (text) { window.ipc.postMessage(text); } };";

// The page side of the event protocol: listeners per event id, events to the
// native side as {eventId, payload} text, events from it parsed from text.
const std::string_view FRONTEND_BRIDGE = R"JS((function () {
  if (typeof window.__JUCE__ === "undefined") {
    console.warn("The native side of the editor is missing; messages to it are dropped.");
    window.__JUCE__ = { postMessage: function () {} };
  }
  if (typeof window.__JUCE__.initialisationData === "undefined") {
    window.__JUCE__.initialisationData = {
      __juce__platform: [], __juce__functions: [], __juce__registeredGlobalEventIds: [],
      __juce__sliders: [], __juce__toggles: [], __juce__comboBoxes: []
    };
  }
  function Listeners() { this.byNumber = new Map(); this.next = 0; }
  Listeners.prototype.add = function (fn) { var n = this.next++; this.byNumber.set(n, fn); return n; };
  Listeners.prototype.remove = function (n) { this.byNumber.delete(n); };
  Listeners.prototype.call = function (payload) {
    this.byNumber.forEach(function (fn) { fn(payload); });
  };
  var byEvent = new Map();
  if (typeof window.__JUCE__.backend === "undefined") {
    window.__JUCE__.backend = {
      addEventListener: function (eventId, fn) {
        if (!byEvent.has(eventId)) byEvent.set(eventId, new Listeners());
        return [eventId, byEvent.get(eventId).add(fn)];
      },
      removeEventListener: function (handle) {
        var list = byEvent.get(handle[0]);
        if (list) list.remove(handle[1]);
      },
      emitEvent: function (eventId, object) {
        window.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object }));
      },
      emitByBackend: function (eventId, text) {
        var list = byEvent.get(eventId);
        if (list) list.call(JSON.parse(text));
      }
    };
  }
})();)JS";

// The captured-MIDI button starts a native file drag, never an HTML one.
const std::string_view DRAG_SCRIPT = R"JS((function () {
  function inButton(t) { return t instanceof Element && t.closest("#btn-midi-drag") !== null; }
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !inButton(e.target)) return;
    e.preventDefault();
    window.__JUCE__.postMessage(JSON.stringify({ eventId: "__twk_midi_drag", payload: null }));
  }, true);
  window.addEventListener("dragstart", function (e) {
    if (!inButton(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
})();)JS";

// The order of the scripts matters: the prelude creates window.__JUCE__, the frontend bridge adds
// the initialisationData object to it, and only then can the assignments below fill that object's
// fields. Each value is written as JSON, which the page reads as a script literal.
std::vector<std::string> init_scripts(bool standalone) {
    auto names_of = [](RelayKind kind) {
        json list = json::array();
        for (const Relay& r : RELAYS)
            if (r.kind == kind) list.push_back(std::string(r.name));
        return list;
    };
    json functions = json::array();
    for (const NativeFunction& function : NATIVE_FUNCTIONS)
        functions.push_back(std::string(function.name));
    // Keys in ascending byte order.
    const std::pair<std::string_view, json> data[] = {
        {"__juce__comboBoxes", names_of(RelayKind::ComboBox)},
        {"__juce__functions", functions},
        {"__juce__platform", json::array({"linux"})},
        {"__juce__sliders", names_of(RelayKind::Slider)},
        {"__juce__toggles", names_of(RelayKind::Toggle)},
        {"isStandalone", json::array({standalone})},
    };
    std::vector<std::string> scripts{std::string(BRIDGE_PRELUDE), std::string(FRONTEND_BRIDGE)};
    // Joins the elements without the outer brackets, which the callers add: the list of "lock" and
    // "style" becomes "lock","style". An element's JSON text has at least one character, so an
    // empty text means that no element has been written yet.
    auto joined = [](const json& list) {
        std::string text;
        for (const json& v : list) {
            if (!text.empty()) text += ',';
            text += json_text(v);
        }
        return text;
    };
    for (const auto& [key, values] : data)
        scripts.push_back("window.__JUCE__.initialisationData." + std::string(key) + " = [" +
                          joined(values) + "];");
    json ids = json::array();
    for (const Relay& r : RELAYS)
        ids.push_back(relay_event_id(r));
    // The event that carries calls to native functions belongs to no relay, so it is added by
    // hand.
    ids.push_back("__juce__invoke");
    scripts.push_back("window.__JUCE__.initialisationData.__juce__registeredGlobalEventIds = [" +
                      joined(ids) + "];");
    scripts.push_back(std::string(DRAG_SCRIPT));
    return scripts;
}

// An indent of -1 gives one line without spaces. The replace handler puts U+FFFD where a string
// holds invalid UTF-8; the default handler would throw, and names from files or hosts can hold
// such bytes.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string escape_for_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The script engine turns
            // the escape back into the character, so JSON.parse receives the original text.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Passes two of the three bytes; the loop's own step passes the third.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The id stands in the script as a JSON string, which is already a quoted script literal. The
// payload goes as text in single quotes because emitByBackend parses it itself.
std::string emit_script(std::string_view event_id, const json& payload) {
    std::string script = "window.__JUCE__.backend.emitByBackend(";
    script += json_text(json(std::string(event_id)));
    script += ", '";
    script += escape_for_single_quotes(json_text(payload));
    script += "');";
    return script;
}

std::string batch_script(const std::vector<std::string>& scripts) {
    std::string all;
    for (const std::string& s : scripts) {
        all += "try { ";
        all += s;
        all += " } catch (e) { console.error(e); }\n";
    }
    return all;
}

std::optional<json> parse_message(std::string_view text) {
    return parse_json(text, MAX_MESSAGE_BYTES, MAX_MESSAGE_DEPTH);
}

// Refuses a text by its size, then by its depth, and only then builds a value, so the cost of a
// refused text is at most one pass over max_bytes characters. The pass does not check the grammar;
// that is left to the parser.
std::optional<json> parse_json(std::string_view text, std::size_t max_bytes,
                               std::size_t max_depth) {
    if (text.size() > max_bytes) return std::nullopt;
    // Nesting is measured before parsing, outside strings.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string and let the brackets behind it count as nesting.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a max_depth of 2, [[1]] passes and [[[ is refused at its third bracket. Arrays
            // and objects share the one count.
            if (++depth > max_depth) return std::nullopt;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for a depth above 0 keeps a stray closing bracket from wrapping the
            // unsigned count; the parser refuses such a text afterwards.
            --depth;
        }
    }
    try {
        // With exceptions turned off, a syntax error comes back as a discarded value, which must
        // not be passed on as if it were JSON null. The catch below is for what can still be
        // thrown, such as a failed allocation.
        json value = json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// Converting a double outside float's range is undefined behaviour in C++, so the limits are
// tested first: 1e300 becomes the largest float, -1e300 its negative, and NaN becomes 0.
float saturate_float(double value) {
    constexpr double MAX = std::numeric_limits<float>::max();
    if (std::isnan(value)) return 0.0f;
    if (value > MAX) return std::numeric_limits<float>::max();
    if (value < -MAX) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

// Only a missing argument gives none. A JSON null that is present gives the text "null", and the
// number 5 gives "5".
std::optional<std::string> arg_string(const json& args, std::size_t i) {
    if (!args.is_array() || i >= args.size()) return std::nullopt;
    const json& v = args[i];
    if (v.is_string()) return v.get<std::string>();
    return json_text(v);
}

namespace {

// Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2; saturation comes after it.
std::int32_t truncated_i32(const json& number) {
    return params::saturate_to_i32(std::trunc(number.get<double>()));
}

} // namespace

// A missing argument, null, an array and an object read as 0, so a handler cannot tell them from a
// real 0. Text is read by the state code's integer reader rather than refused.
std::int32_t arg_int(const json& args, std::size_t i) {
    if (!args.is_array() || i >= args.size()) return 0;
    const json& v = args[i];
    if (v.is_number()) return truncated_i32(v);
    if (v.is_string()) return state::juce_int_value(v.get_ref<const std::string&>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

std::optional<std::string> non_blank(std::optional<std::string> name) {
    if (!name || text::trim_white_space(*name).empty()) return std::nullopt;
    return name;
}

std::vector<std::int32_t> int_list(const json& array, std::size_t limit) {
    std::vector<std::int32_t> list;
    if (!array.is_array()) return list;
    const std::size_t n = std::min(array.size(), limit);
    list.reserve(n);
    // An element that is not a number still takes its place as 0, so the later elements keep their
    // positions.
    for (std::size_t i = 0; i < n; ++i)
        list.push_back(array[i].is_number() ? truncated_i32(array[i]) : 0);
    return list;
}

std::vector<std::string> string_list(const json& array) {
    std::vector<std::string> texts;
    if (!array.is_array()) return texts;
    texts.reserve(array.size());
    // The dereference always finds a value, since the array check and the loop bound rule out both
    // cases in which arg_string gives none.
    for (std::size_t i = 0; i < array.size(); ++i)
        texts.push_back(*arg_string(array, i));
    return texts;
}

// Text counts as true only when it is exactly "true" or "1"; "True" and "yes" are false, as are
// null, arrays and objects.
bool arg_bool(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return s == "true" || s == "1";
    }
    return false;
}

} // namespace editor
