#include "documents.h"

#include "params.h"
#include "processor.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace {

constexpr std::string_view STATE_ROOT = "TonwickState";
constexpr std::string_view UI_STATE_ROOT = "UIState";
constexpr std::string_view KEYSWITCH_ROOT = "KeyswitchLayout";
constexpr std::string_view MIDI_LINK = "MidiLink";

// Version 2 documents carry a keyswitch layout; StyleCount tells how many
// voicing styles the stored `style` value was normalised over.
constexpr std::int32_t STATE_VERSION = 2;
constexpr std::int32_t STYLE_COUNT = 16;
// Documents from before StyleCount was written knew twelve styles.
constexpr std::int32_t LEGACY_STYLE_COUNT = 12;

constexpr std::size_t KEYSWITCH_SLOTS = 12;
constexpr std::int32_t MAX_STYLE_INDEX = 15;

// The parameters in the order the state document lists them: the strum and
// lock settings, added later, sit between the input settings and the output
// range.
constexpr std::array<std::size_t, PARAM_COUNT> STATE_ORDER = {
    param::bypass,    param::panic,      param::insplit,    param::ininvert,  param::intrans,
    param::ksstart,   param::mode,       param::style,      param::expand,    param::buffer,
    param::strum,     param::strumdir,   param::strumshape, param::strumtilt, param::lock,
    param::strumkeys, param::strumstart, param::strumhold,  param::regsplit,  param::maxhigh,
    param::maxlow,    param::limrange,   param::lownote,    param::highnote,  param::qroot,
    param::qscale};

// Parameters that older documents may lack; they then take their defaults so
// that an old project does not inherit the strum settings of the last one.
constexpr std::array<std::size_t, 8> DEFAULTED_WHEN_ABSENT = {
    param::strum, param::strumdir,  param::strumshape, param::strumtilt,
    param::lock,  param::strumkeys, param::strumstart, param::strumhold};

// Everything that belongs to the instance rather than to the sound.
constexpr std::array<std::string_view, 9> NOT_IN_PRESETS = {
    "bypass",           "panic",
    "limrange",         "KeyboardVisible",
    "LowestVisibleKey", "LowestVisibleKeyOutput",
    "ThemeIsLight",     "PerformanceMode",
    "WindowSizePercent"};

std::int32_t clamp_i32(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return std::clamp(v, lo, hi);
}

// The window is shown only between these sizes; a stored size outside them
// (hand-edited or damaged) would otherwise ask the host for an absurd window.
std::int32_t clamp_window_percent(std::int32_t v) {
    return clamp_i32(v, UiSettings::MIN_WINDOW_PERCENT, UiSettings::MAX_WINDOW_PERCENT);
}

std::string_view param_id(std::size_t i) {
    return PARAM_SPECS[i].id;
}

// A stored parameter value: normalised (a switch's plain value), clamped into
// 0..1 whatever the text says, then turned into the plain value.
float read_param(std::size_t i, std::string_view text) {
    double v = state::juce_double_value(text);
    if (!std::isfinite(v)) v = 0.0;
    float x = std::clamp(static_cast<float>(v), 0.0f, 1.0f);
    return ParamSpec::convert_from_0to1(PARAM_SPECS[i], x);
}

void read_param_if_present(state::StateDocument& document, const Element& root, std::size_t i) {
    if (auto text = root.get(param_id(i))) document.values[i] = read_param(i, *text);
}

float default_plain(std::size_t i) {
    const ParamSpec& spec = PARAM_SPECS[i];
    return ParamSpec::convert_from_0to1(spec, ParamSpec::default_normalized(spec));
}

// The stored style was normalised over the styles of its day: take its place
// in that list and keep the same number in today's list of sixteen.
float migrate_style(const Element& root, std::string_view style_text) {
    std::int32_t count = LEGACY_STYLE_COUNT;
    if (auto stored = root.get("StyleCount")) count = std::max(state::juce_int_value(*stored), 2);
    const double v = state::juce_double_value(style_text);
    double index = 0.0;
    if (std::isfinite(v)) index = std::round(std::clamp(v, 0.0, 1.0) * (count - 1.0));
    const ParamSpec& spec = PARAM_SPECS[param::style];
    return ParamSpec::convert_from_0to1(
        spec, ParamSpec::convert_to_0to1(spec, static_cast<float>(index)));
}

void read_view_settings(state::StateDocument& d, const Element& root) {
    if (auto t = root.get("KeyboardVisible")) d.KeyboardVisible = state::juce_bool_value(*t);
    if (auto t = root.get("ThemeIsLight")) d.ThemeIsLight = state::juce_bool_value(*t);
    if (auto t = root.get("PerformanceMode")) d.PerformanceMode = state::juce_bool_value(*t);
    if (auto t = root.get("LowestVisibleKey")) d.LowestVisibleKey = state::juce_int_value(*t);
    if (auto t = root.get("LowestVisibleKeyOutput"))
        d.LowestVisibleKeyOutput = state::juce_int_value(*t);
    if (auto t = root.get("WindowSizePercent"))
        d.WindowSizePercent = clamp_window_percent(state::juce_int_value(*t));
}

template <typename T> void apply_if_present(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

std::map<std::int32_t, std::string> read_midi_links(const Element& root) {
    std::map<std::int32_t, std::string> links;
    for (const Element& child : root.children) {
        if (child.name != MIDI_LINK) continue;
        auto cc_text = child.get("cc");
        const std::int32_t cc = cc_text ? state::juce_int_value(*cc_text) : 0;
        auto id = child.get("param");
        // Numbers and ids are kept as stored, even those that name nothing:
        // the cache rebuild ignores them and they are written out again.
        links[cc] = text::valid_utf8(id ? *id : std::string());
    }
    return links;
}

void reset_keyswitch_layout(Processor& processor) {
    for (std::size_t i = 0; i < KEYSWITCH_SLOTS; ++i)
        processor.keyswitch_styles[i] = static_cast<std::int32_t>(i);
    processor.keyswitch_count = static_cast<std::int32_t>(KEYSWITCH_SLOTS);
}

void set_switch(Element& e, std::string_view name, bool on) {
    e.set_int(name, on ? 1 : 0);
}

Element keyswitch_layout_element(const std::array<std::int32_t, KEYSWITCH_SLOTS>& slots,
                                 std::int32_t count) {
    Element layout{std::string(KEYSWITCH_ROOT)};
    layout.set_int("count", count);
    std::string styles;
    for (std::size_t i = 0; i < KEYSWITCH_SLOTS; ++i) {
        if (i > 0) styles.push_back(',');
        char digits[16];
        const auto written = std::to_chars(digits, digits + sizeof digits, slots[i]);
        styles.append(digits, written.ptr);
    }
    layout.set("styles", styles);
    return layout;
}

} // namespace

namespace state {

// ---------------------------------------------------------------------------
// State and preset documents

StateValues state_values(const Processor& processor, const UiSettings& ui) {
    return {processor.params, processor.keyswitch_styles, processor.keyswitch_count, ui,
            &processor.midi_links};
}

Element state_element(const StateValues& values) {
    Element root{std::string(STATE_ROOT)};
    for (std::size_t i : STATE_ORDER)
        root.set_double(param_id(i), static_cast<double>(values.params.normalized(i)));
    root.set_int("StateVersion", STATE_VERSION);
    root.set_int("StyleCount", STYLE_COUNT);
    // The window size is not part of the project: it stays with the user's
    // UI state.
    const UiSettings& ui = values.ui;
    set_switch(root, "KeyboardVisible", ui.KeyboardVisible);
    root.set_int("LowestVisibleKey", ui.LowestVisibleKey);
    root.set_int("LowestVisibleKeyOutput", ui.LowestVisibleKeyOutput);
    set_switch(root, "ThemeIsLight", ui.ThemeIsLight);
    set_switch(root, "PerformanceMode", ui.PerformanceMode);

    root.add_child(keyswitch_layout_element(values.keyswitch_styles, values.keyswitch_count));
    if (values.midi_links != nullptr) {
        for (const auto& [cc, id] : *values.midi_links) {
            Element link{std::string(MIDI_LINK)};
            link.set_int("cc", cc);
            link.set("param", text::valid_utf8(id));
            root.add_child(std::move(link));
        }
    }
    return root;
}

Element state_element(const Processor& processor, const UiSettings& ui) {
    return state_element(state_values(processor, ui));
}

std::vector<std::uint8_t> get_state_information(const StateValues& values) {
    const std::string text = state_element(values).to_xml();
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<std::uint8_t> get_state_information(const Processor& processor, const UiSettings& ui) {
    return get_state_information(state_values(processor, ui));
}

std::optional<StateDocument> read_state_information(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = std::find(begin, begin + size, '\0');
    const std::string text =
        text::valid_utf8(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    return read_state_document(text);
}

bool set_state_information(Processor& processor, UiSettings& ui, const std::uint8_t* data,
                           std::size_t size) {
    std::optional<StateDocument> document = read_state_information(data, size);
    if (!document) return false;
    apply_state_document(processor, ui, *document);
    return true;
}

bool load_xml_state(Processor& processor, UiSettings& ui, std::string_view text) {
    std::optional<StateDocument> document = read_state_document(text);
    if (!document) return false;
    apply_state_document(processor, ui, *document);
    return true;
}

std::optional<StateDocument> read_state_document(std::string_view text) {
    const std::optional<Element> parsed = Element::parse(text);
    if (!parsed || parsed->name != STATE_ROOT) return std::nullopt;
    const Element& root = *parsed;
    StateDocument d;
    const bool has_attributes = !root.attributes.empty();
    // A document of this layout loads exactly as it was saved, so that a host
    // reopening a project reads back every value it saved. Older documents
    // are brought up to date: the panic switch off, the output range limited
    // and in order.
    const bool current = root.has("StateVersion");

    if (has_attributes) read_param_if_present(d, root, param::bypass);
    // A panic saved on stays on but has already fired (see
    // apply_state_document): a load never fires it.
    if (current) read_param_if_present(d, root, param::panic);
    if (!d.values[param::panic]) d.values[param::panic] = 0.0f;

    if (has_attributes) {
        for (std::size_t i : {param::insplit, param::ininvert, param::intrans, param::ksstart,
                              param::mode, param::style, param::expand, param::buffer})
            read_param_if_present(d, root, i);
    }

    if (const Element* layout = root.find_child(KEYSWITCH_ROOT))
        d.keyswitch = *read_keyswitch_element(*layout);
    else if (!root.has("StateVersion"))
        d.keyswitch.kind = KeyswitchChange::Kind::reset;

    if (has_attributes) {
        auto style = root.get(param_id(param::style));
        auto style_count = root.get("StyleCount");
        if (style && !(style_count && juce_int_value(*style_count) == STYLE_COUNT))
            d.values[param::style] = migrate_style(root, *style);
    }

    for (std::size_t i : DEFAULTED_WHEN_ABSENT) {
        auto t = root.get(param_id(i));
        d.values[i] = t ? read_param(i, *t) : default_plain(i);
    }

    if (has_attributes) {
        for (std::size_t i : {param::regsplit, param::maxhigh, param::maxlow})
            read_param_if_present(d, root, i);
    }

    // Older versions had no way to switch the output range off: their
    // documents load with it on.
    if (current) read_param_if_present(d, root, param::limrange);
    if (!d.values[param::limrange]) d.values[param::limrange] = 1.0f;

    if (has_attributes) {
        read_param_if_present(d, root, param::lownote);
        read_param_if_present(d, root, param::highnote);
        // The engine plays a reversed range as it is; only older documents
        // have theirs put in order.
        d.order_range = !current;
        read_param_if_present(d, root, param::qroot);
        read_param_if_present(d, root, param::qscale);
        read_view_settings(d, root);
    }

    d.midi_links = read_midi_links(root);
    d.cc_cache = Processor::cc_cache_of(d.midi_links);
    return d;
}

void apply_state_document(Processor& processor, UiSettings& ui, StateDocument& d) {
    Params& params = processor.params;
    for (std::size_t i = 0; i < PARAM_COUNT; ++i)
        if (d.values[i]) params.set_raw(i, *d.values[i]);
    apply_keyswitch_change(processor, d.keyswitch);
    if (d.order_range) {
        const float low = params.raw(param::lownote);
        const float high = params.raw(param::highnote);
        if (params.get_int(param::highnote) < params.get_int(param::lownote)) {
            params.set_plain(param::lownote, high);
            params.set_plain(param::highnote, low);
        }
    }
    apply_if_present(ui.KeyboardVisible, d.KeyboardVisible);
    apply_if_present(ui.ThemeIsLight, d.ThemeIsLight);
    apply_if_present(ui.PerformanceMode, d.PerformanceMode);
    apply_if_present(ui.LowestVisibleKey, d.LowestVisibleKey);
    apply_if_present(ui.LowestVisibleKeyOutput, d.LowestVisibleKeyOutput);
    apply_if_present(ui.WindowSizePercent, d.WindowSizePercent);

    // A panic that comes back on must not silence the first block again.
    if (d.values[param::panic] && params.on(param::panic)) processor.panic_latch = true;

    processor.midi_links.swap(d.midi_links);
    processor.cc_cache = d.cc_cache;
    processor.state_load_counter += 1;
    processor.strum_keys_was_on = params.on(param::strumkeys);
}

std::string get_xml_preset_state(const StateValues& values) {
    Element root = state_element(values);
    for (std::string_view name : NOT_IN_PRESETS)
        root.remove(name);
    root.remove_children(KEYSWITCH_ROOT);
    return root.to_xml();
}

std::string get_xml_preset_state(const Processor& processor, const UiSettings& ui) {
    return get_xml_preset_state(state_values(processor, ui));
}

std::optional<StateDocument> read_preset_document(std::string_view text) {
    std::optional<StateDocument> d = read_state_document(text);
    if (!d) return d;
    // A preset changes the sound and the MIDI-learn assignments, never what
    // belongs to the instance: bypass, panic, the keyswitch layout, the view.
    d->values[param::bypass].reset();
    d->values[param::panic].reset();
    d->keyswitch.kind = KeyswitchChange::Kind::keep;
    d->LowestVisibleKey.reset();
    d->LowestVisibleKeyOutput.reset();
    d->WindowSizePercent.reset();
    d->KeyboardVisible.reset();
    d->ThemeIsLight.reset();
    d->PerformanceMode.reset();
    return d;
}

namespace {

// What every preset load leaves, read or not: the instance's switches snapped
// to on or off, its layout in range, and the output range limit on.
void settle_after_preset(Processor& processor) {
    for (std::size_t i = 0; i < KEYSWITCH_SLOTS; ++i)
        processor.keyswitch_styles[i] =
            clamp_i32(processor.keyswitch_styles[i], 0, MAX_STYLE_INDEX);
    processor.keyswitch_count =
        clamp_i32(processor.keyswitch_count, 1, static_cast<std::int32_t>(KEYSWITCH_SLOTS));
    Params& params = processor.params;
    params.set_raw(param::bypass, params.on(param::bypass) ? 1.0f : 0.0f);
    params.set_raw(param::panic, params.on(param::panic) ? 1.0f : 0.0f);
    params.set_raw(param::limrange, 1.0f);
}

} // namespace

void apply_preset_document(Processor& processor, UiSettings& ui, StateDocument& document) {
    apply_state_document(processor, ui, document);
    settle_after_preset(processor);
}

void load_xml_preset_state(Processor& processor, UiSettings& ui, std::string_view text) {
    if (std::optional<StateDocument> document = read_preset_document(text))
        apply_preset_document(processor, ui, *document);
    else
        settle_after_preset(processor);
}

// ---------------------------------------------------------------------------
// UI-state document

std::string ui_state_xml(const UiSettings& ui) {
    Element root{std::string(UI_STATE_ROOT)};
    set_switch(root, "KeyboardVisible", ui.KeyboardVisible);
    root.set_int("LowestVisibleKey", ui.LowestVisibleKey);
    root.set_int("LowestVisibleKeyOutput", ui.LowestVisibleKeyOutput);
    root.set_int("WindowSizePercent", ui.WindowSizePercent);
    set_switch(root, "ThemeIsLight", ui.ThemeIsLight);
    set_switch(root, "PerformanceMode", ui.PerformanceMode);
    return root.to_xml();
}

void load_ui_state_xml(UiSettings& ui, std::string_view text) {
    const std::optional<Element> parsed = Element::parse(text);
    if (!parsed || parsed->name != UI_STATE_ROOT) return;
    const Element& root = *parsed;
    // Every field is written, so a missing attribute means its default.
    const UiSettings defaults;
    auto flag = [&](std::string_view name, bool fallback) {
        auto t = root.get(name);
        return t ? juce_bool_value(*t) : fallback;
    };
    auto number = [&](std::string_view name, std::int32_t fallback) {
        auto t = root.get(name);
        return t ? juce_int_value(*t) : fallback;
    };
    ui.LowestVisibleKey = number("LowestVisibleKey", defaults.LowestVisibleKey);
    ui.LowestVisibleKeyOutput = number("LowestVisibleKeyOutput", defaults.LowestVisibleKeyOutput);
    ui.WindowSizePercent =
        clamp_window_percent(number("WindowSizePercent", defaults.WindowSizePercent));
    ui.KeyboardVisible = flag("KeyboardVisible", defaults.KeyboardVisible);
    ui.ThemeIsLight = flag("ThemeIsLight", defaults.ThemeIsLight);
    ui.PerformanceMode = flag("PerformanceMode", defaults.PerformanceMode);
}

// ---------------------------------------------------------------------------
// Keyswitch layout

Element keyswitch_element(const Processor& processor) {
    return keyswitch_layout_element(processor.keyswitch_styles, processor.keyswitch_count);
}

bool apply_keyswitch_element(Processor& processor, const Element& element) {
    const std::optional<KeyswitchChange> change = read_keyswitch_element(element);
    if (!change) return false;
    apply_keyswitch_change(processor, *change);
    return true;
}

std::optional<KeyswitchChange> read_keyswitch_element(const Element& element) {
    if (element.name != KEYSWITCH_ROOT) return std::nullopt;
    KeyswitchChange change;
    change.kind = KeyswitchChange::Kind::apply;
    if (auto text = element.get("styles")) {
        // Every comma starts a new piece, so a trailing comma gives a last,
        // empty piece (read as 0); slots without a piece keep their style.
        std::string_view rest = *text;
        for (std::size_t slot = 0; slot < KEYSWITCH_SLOTS; ++slot) {
            const std::size_t comma = rest.find(',');
            change.pieces[slot] = juce_int_value(text::trim_white_space(rest.substr(0, comma)));
            change.piece_count = slot + 1;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    auto count_text = element.get("count");
    change.count =
        count_text ? juce_int_value(*count_text) : static_cast<std::int32_t>(KEYSWITCH_SLOTS);
    return change;
}

void apply_keyswitch_change(Processor& processor, const KeyswitchChange& change) {
    switch (change.kind) {
    case KeyswitchChange::Kind::keep:
        return;
    case KeyswitchChange::Kind::reset:
        reset_keyswitch_layout(processor);
        return;
    case KeyswitchChange::Kind::apply:
        break;
    }
    auto styles = processor.keyswitch_styles;
    for (std::size_t slot = 0; slot < change.piece_count && slot < KEYSWITCH_SLOTS; ++slot)
        styles[slot] = change.pieces[slot];
    for (std::size_t i = 0; i < KEYSWITCH_SLOTS; ++i)
        processor.keyswitch_styles[i] = clamp_i32(styles[i], 0, MAX_STYLE_INDEX);
    processor.keyswitch_count =
        clamp_i32(change.count, 1, static_cast<std::int32_t>(KEYSWITCH_SLOTS));
}

std::string keyswitch_layout_xml(const std::array<std::int32_t, 12>& styles, std::int32_t count) {
    return keyswitch_layout_element(styles, count).to_xml();
}

std::string keyswitch_layout_xml(const Processor& processor) {
    return keyswitch_layout_xml(processor.keyswitch_styles, processor.keyswitch_count);
}

std::optional<KeyswitchChange> read_keyswitch_layout_xml(std::string_view text) {
    const std::optional<Element> parsed = Element::parse(text);
    if (!parsed) return std::nullopt;
    return read_keyswitch_element(*parsed);
}

bool load_keyswitch_layout_xml(Processor& processor, std::string_view text) {
    const std::optional<Element> parsed = Element::parse(text);
    if (!parsed) return false;
    return apply_keyswitch_element(processor, *parsed);
}

} // namespace state
