// The host's view of the 26 parameters (27 in a DAW, with its bypass): ids,
// info, value texts, and the changes that travel each way between the host
// and the engine.

#include "plugin.h"

#include "guard.h"
#include "state.h"
#include "text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A choice parameter's value is an index into its table, so the order here is part of the host's
// view: inserting a name in the middle would give other meanings to values already stored. The
// names are also what text_to_value accepts back, letter for letter.
constexpr std::string_view MODE_NAMES[] = {"Buffered (Sorted)", "Stream (Immediate)"};
constexpr std::string_view STYLE_NAMES[] = {
    "Spread (Cinematic)",
    "Wide Spread",
    "Cluster",
    "Octave Stack",
    "Bass Foundation",
    "Mid Cut Wide",
    "Top Octave Sheen",
    "Drop 2 (Thick)",
    "Drop 3 (Open)",
    "Power Chord",
    "Power Strict",
    "Rootless 9th",
    "Guitar",
    "Piano Ballad (Tenths)",
    "Natural Spacing",
    "Locked Hands",
};
constexpr std::string_view ROOT_NAMES[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                           "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::string_view SCALE_NAMES[] = {
    "Chromatic",
    "Major",
    "Minor",
    "Harmonic Minor",
    "Melodic Minor",
    "Pentatonic Major",
    "Pentatonic Minor",
    "Blues",
    "Dorian",
    "Phrygian",
    "Lydian",
    "Mixolydian",
    "Locrian",
    "Whole Tone",
    "Diminished (Whole-Half)",
    "Diminished (Half-Whole)",
};
constexpr std::string_view STRUM_DIRECTION_NAMES[] = {"Low to High", "High to Low", "Alternate",
                                                      "Random"};
constexpr std::string_view LOCK_NAMES[] = {"Off", "Lock Top", "Lock Bottom"};

// Round half away from zero into a 64-bit integer, saturating; NaN is 0.
std::int64_t round_away_to_i64(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    // The constant has no exact double and becomes 2^63, one past the largest 64-bit integer.
    // Equality must therefore saturate too, because casting an out-of-range double is undefined
    // behaviour.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::int64_t truncate_to_i64(double v) {
    // Truncation comes first, so the rounding has nothing left to do and only its NaN and range
    // handling is used: 3.99 gives 3 and -3.99 gives -3.
    return round_away_to_i64(std::trunc(v));
}

std::string decimal(std::int64_t v) {
    // The longest result, -9223372036854775808, has 20 characters, so the conversion cannot run
    // out of room and its error code needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    return std::string(digits, end);
}

bool is_switch_on_text(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Every other text, the empty one included, counts as off. The "On" that value_text writes
    // reads back as on because case is folded first.
    return lower == "on" || lower == "yes" || lower == "true" || lower == "1";
}

// A whole text in the standard decimal syntax (sign, digits, fraction,
// exponent); none for anything else, infinities and NaN included.
std::optional<double> parse_finite_decimal(std::string_view text) {
    bool negative = false;
    // std::from_chars takes no leading plus, so the sign is removed by hand and put back at the
    // end.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // With the sign gone, a digit or point must follow. This turns away "inf" and "nan", which
    // from_chars would accept, and a second sign as in "+-5".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return std::nullopt;
    double value = 0.0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The parse must reach the end of the text, so "3x" is refused although 3 was read. An
    // exponent too large for a double, as in "1e999", fails through the error code.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

// ---------------------------------------------------------------------------
// Ids, names and texts

clap_id host_id(std::string_view text_id) {
    // A base-31 hash that wraps at 32 bits: "ab" gives 97 * 31 + 98 = 3105. Hosts store these ids
    // in projects and automation, so a changed text id or formula would cut saved data off from
    // its parameter.
    std::uint32_t h = 0;
    for (char c : text_id)
        h = h * 31u + static_cast<unsigned char>(c);
    // Clearing the top bit keeps the result apart from CLAP_INVALID_ID, which has all 32 bits set.
    return h & 0x7FFFFFFFu;
}

// Ids are hashed again for each search and the first match wins, so two rows whose text ids hash
// alike would leave the later one unreachable. The bypass has no row; callers test for it
// separately.
std::optional<std::size_t> row_of_host_id(clap_id id) {
    for (std::size_t row = 0; row < PARAM_COUNT; ++row)
        if (host_id(PARAM_SPECS[row].id) == id) return row;
    return std::nullopt;
}

// The span points into the static tables and stays valid for the life of the module. Rows without
// names give an empty span, which value_text and text_to_value handle by falling back to numbers.
std::span<const std::string_view> choice_names(std::size_t row) {
    switch (row) {
    case param::mode:
        return MODE_NAMES;
    case param::style:
        return STYLE_NAMES;
    case param::qroot:
        return ROOT_NAMES;
    case param::qscale:
        return SCALE_NAMES;
    case param::strumdir:
        return STRUM_DIRECTION_NAMES;
    case param::lock:
        return LOCK_NAMES;
    default:
        return {};
    }
}

// Takes the value in the host's form, as host_value produces it: 0 or 1 for a switch, the index
// for a choice, and the 0 to 1 position for the numeric kinds, which must be converted to the
// plain value first.
std::string value_text(std::size_t row, double value) {
    const ParamSpec& spec = PARAM_SPECS[row];
    switch (spec.kind.tag) {
    case ParamKind::Tag::Bool:
        return value >= 0.5 ? "On" : "Off";
    case ParamKind::Tag::Int: {
        float plain = ParamSpec::convert_from_0to1(spec, static_cast<float>(value));
        // The fraction is dropped, not rounded: a plain value of 7.9 shows as "7".
        return decimal(truncate_to_i64(plain));
    }
    case ParamKind::Tag::Choice: {
        std::int64_t last = static_cast<std::int64_t>(spec.kind.count) - 1;
        std::int64_t i = round_away_to_i64(value);
        // Hosts may ask about values between or beyond the steps. With a count of 4, 2.5 has
        // become 3, 9 is held to 3 and -2 to 0.
        i = i < 0 ? 0 : (i > last ? last : i);
        auto names = choice_names(row);
        // A table shorter than the row's count shows the bare index instead of reading past its
        // end.
        if (static_cast<std::size_t>(i) < names.size()) return std::string(names[i]);
        return decimal(i);
    }
    case ParamKind::Tag::Float: {
        float plain = ParamSpec::convert_from_0to1(spec, static_cast<float>(value));
        char text[64];
        // Two fixed decimals, whatever the locale: 0.5 gives "0.50". Even the largest float needs
        // only 39 digits before the point, so 64 characters are enough.
        auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(plain),
                                       std::chars_format::fixed, 2);
        return ec == std::errc{} ? std::string(text, end) : std::string();
    }
    }
    return {};
}

// The one conversion from stored parameters to the host's form, shared by params_get_value,
// mark_reported and report_moved. Its scale for each kind must stay in step with the ranges
// params_get_info announces.
double host_value(const Params& params, std::size_t row) {
    switch (PARAM_SPECS[row].kind.tag) {
    case ParamKind::Tag::Bool:
        return params.on(row) ? 1.0 : 0.0;
    case ParamKind::Tag::Choice:
        return params.raw(row);
    default:
        return params.normalized(row);
    }
}

std::optional<double> text_to_value(clap_id id, std::string_view raw_text) {
    // The trimmed view points into this string, which therefore has to outlive it.
    const std::string decoded = text::valid_utf8(raw_text);
    std::string_view text = text::trim_white_space(decoded);
    if (id == BYPASS_ID) return is_switch_on_text(text) ? 1.0 : 0.0;
    auto row = row_of_host_id(id);
    if (!row) return std::nullopt;
    const ParamSpec& spec = PARAM_SPECS[*row];
    switch (spec.kind.tag) {
    case ParamKind::Tag::Bool:
        return is_switch_on_text(text) ? 1.0 : 0.0;
    case ParamKind::Tag::Choice: {
        auto names = choice_names(*row);
        // Names go before numbers and must match exactly, case included: "Minor" for the scale
        // gives 2.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return static_cast<double>(i);
        // A fraction is passed on as typed; value_text rounds it to an entry when it is shown.
        auto number = parse_finite_decimal(text);
        if (!number) return std::nullopt;
        // A typed index outside the list means its nearest end.
        double last = static_cast<double>(spec.kind.count - 1);
        return *number < 0.0 ? 0.0 : (*number > last ? last : *number);
    }
    case ParamKind::Tag::Int:
    case ParamKind::Tag::Float: {
        double x = state::juce_double_value(text);
        // The user types a plain value, which is scaled to 0 to 1 below; infinities and NaN stop
        // here.
        if (!std::isfinite(x)) return std::nullopt;
        return static_cast<double>(ParamSpec::convert_to_0to1(spec, static_cast<float>(x)));
    }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Engine side: gestures and reports

void Engine::mark_reported() {
    for (std::size_t i = 0; i < PARAM_COUNT; ++i)
        reported[i] = static_cast<float>(host_value(processor.params, i));
    reported_at_changes = UNREPORTED;
}

// Gestures only wait here until report_moved sends them. The index is not checked on entry; one
// out of range is dropped when sending.
void Engine::begin_gesture(std::size_t index) {
    gestures.push_back({index, true});
}

void Engine::end_gesture(std::size_t index) {
    gestures.push_back({index, false});
}

void Engine::report_moved(const clap_output_events_t* out_events) {
    auto push = [&](const clap_event_header_t& event) {
        if (out_events != nullptr && out_events->try_push != nullptr)
            out_events->try_push(out_events, &event);
    };
    auto push_gesture = [&](const Gesture& g, std::uint16_t type) {
        clap_event_param_gesture_t event{};
        event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        event.param_id = host_id(PARAM_SPECS[g.index].id);
        push(event.header);
    };
    // All begins go out before the values and all ends after them, so a drag that starts and
    // finishes between two reports still encloses its change.
    for (const Gesture& g : gestures)
        if (g.begin && g.index < PARAM_COUNT) push_gesture(g, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
        // Most blocks change nothing: the host value is a function of the
        // plain value alone, so an unmoved pair needs no conversion.
        const float plain = processor.params.raw(i);
        // Bits are compared because a NaN never equals itself and would be converted anew each
        // time. The second pair matters when mark_reported has rewritten reported while the plain
        // value stood still.
        if (std::bit_cast<std::uint32_t>(plain) == std::bit_cast<std::uint32_t>(matched_plain[i]) &&
            std::bit_cast<std::uint32_t>(reported[i]) ==
                std::bit_cast<std::uint32_t>(matched_reported[i]))
            continue;
        // The host sees switches as 0 or 1, so a switch only counts as
        // changed when that side of the middle changes.
        auto value = static_cast<float>(host_value(processor.params, i));
        const bool same =
            std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(reported[i]);
        // Stored even when no event follows, so that the next pass can take the early exit above.
        reported[i] = value;
        matched_plain[i] = plain;
        matched_reported[i] = value;
        if (same) continue;
        clap_event_param_value_t event{};
        event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        event.param_id = host_id(PARAM_SPECS[i].id);
        event.cookie = nullptr;
        // In CLAP, -1 means any note, port, channel or key, so the change applies to the whole
        // parameter and not to a single voice.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = value;
        push(event.header);
    }
    for (const Gesture& g : gestures)
        if (!g.begin && g.index < PARAM_COUNT) push_gesture(g, CLAP_EVENT_PARAM_GESTURE_END);
    // Emptied, not freed: this runs on the audio thread.
    gestures.clear();
    reported_at_changes = processor.params.changes();
}

// ---------------------------------------------------------------------------
// The params extension

namespace {

std::uint32_t params_count(const clap_plugin_t* plugin) {
    return fault::guarded("params_count", HOST_PARAM_COUNT_STANDALONE, [&] {
        Instance* instance = instance_of(plugin);
        // Without an instance the DAW count is given. The standalone test must agree with the one
        // in params_get_info, or the host would be told of a parameter it cannot query.
        bool standalone = instance != nullptr && instance->host.is_standalone();
        return standalone ? HOST_PARAM_COUNT_STANDALONE : HOST_PARAM_COUNT_DAW;
    });
}

bool params_get_info(const clap_plugin_t* plugin, std::uint32_t index, clap_param_info_t* info) {
    return fault::guarded("params_get_info", false, [&] {
        Instance* instance = instance_of(plugin);
        if (info == nullptr || instance == nullptr) return false;
        // An index equal to PARAM_COUNT is let through on purpose: it is the bypass, which follows
        // the table's rows.
        if (index > PARAM_COUNT) return false;
        // The zeros also leave the module path empty and end the name, which is copied below
        // without a terminator of its own.
        std::memset(info, 0, sizeof *info);
        info->cookie = nullptr;
        info->min_value = 0.0;
        if (index == PARAM_COUNT) {
            if (instance->host.is_standalone()) return false;
            info->id = BYPASS_ID;
            info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_AUTOMATABLE;
            // Seven bytes are the six letters and the NUL.
            std::memcpy(info->name, "Bypass", 7);
            info->max_value = 1.0;
            info->default_value = 0.0;
            return true;
        }
        const ParamSpec& spec = PARAM_SPECS[index];
        info->id = host_id(spec.id);
        std::size_t n =
            spec.name.size() < CLAP_NAME_SIZE - 1 ? spec.name.size() : CLAP_NAME_SIZE - 1;
        std::memcpy(info->name, spec.name.data(), n);
        switch (spec.kind.tag) {
        case ParamKind::Tag::Bool:
            info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
            info->max_value = 1.0;
            info->default_value = spec.default_value >= 0.5f ? 1.0 : 0.0;
            break;
        case ParamKind::Tag::Choice:
            info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;
            // Choices run from 0 to count - 1, so four entries give a maximum of 3.
            info->max_value = static_cast<double>(spec.kind.count - 1);
            info->default_value = spec.default_value;
            break;
        case ParamKind::Tag::Int:
        case ParamKind::Tag::Float:
            // Whole-number parameters are not marked as stepped either: the host sees them on the
            // 0 to 1 scale, where stepping would leave it only the two ends.
            info->flags = CLAP_PARAM_IS_AUTOMATABLE;
            info->max_value = 1.0;
            info->default_value = ParamSpec::default_normalized(spec);
            break;
        }
        return true;
    });
}

bool params_get_value(const clap_plugin_t* plugin, clap_id id, double* out) {
    return fault::guarded("params_get_value", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr || out == nullptr) return false;
        auto row = row_of_host_id(id);
        // Unknown ids are turned away before the engine lock is taken.
        if (id != BYPASS_ID && !row) return false;
        auto engine = instance->shared->lock();
        if (id == BYPASS_ID)
            *out = engine->host_bypass ? 1.0 : 0.0;
        else
            *out = host_value(engine->processor.params, *row);
        return true;
    });
}

bool params_value_to_text(const clap_plugin_t*, clap_id id, double value, char* buffer,
                          std::uint32_t capacity) {
    return fault::guarded("params_value_to_text", false, [&] {
        // A zero capacity has to be refused here, since capacity - 1 is unsigned and would wrap to
        // 4294967295 below.
        if (buffer == nullptr || capacity == 0 || !std::isfinite(value)) return false;
        std::string text;
        if (id == BYPASS_ID) {
            text = value >= 0.5 ? "On" : "Off";
        } else {
            auto row = row_of_host_id(id);
            if (!row) return false;
            text = value_text(*row, value);
        }
        // One byte is kept for the NUL: with a capacity of 4, "Cluster" becomes "Clu".
        std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        return true;
    });
}

bool params_text_to_value(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    return fault::guarded("params_text_to_value", false, [&] {
        if (text == nullptr || out == nullptr) return false;
        auto value = text_to_value(id, text);
        // On failure the host's output value is left untouched.
        if (!value) return false;
        *out = *value;
        return true;
    });
}

void params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in_events,
                  const clap_output_events_t* out_events) {
    fault::guarded("params_flush", [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr) return;
        auto engine = instance->shared->lock();
        // Notes and MIDI arriving here have no block to go to: only the
        // parameter changes are taken.
        if (in_events != nullptr) read_input_events(*engine, in_events, nullptr, 1);
        // With no list to write to, the report is skipped, so moved values and queued gestures
        // stay pending for a later one.
        if (out_events != nullptr) engine->report_changes(out_events);
    });
}

} // namespace

// The entries are matched by position, so their order must follow CLAP's struct.
// plugin_get_extension hands this table to the host.
const clap_plugin_params_t PARAMS = {
    params_count,         params_get_info,      params_get_value,
    params_value_to_text, params_text_to_value, params_flush,
};
