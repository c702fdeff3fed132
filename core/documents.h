#pragma once
// The documents Tonwick keeps, all in one XML dialect: the state saved with a
// host project, presets, the editor's UI state and keyswitch layouts.
//
// Loading is lenient: documents written by older versions are brought up to
// date, every value is clamped into its range, and only text that does not
// parse or has another root is rejected (nothing changes then). Callers hold
// the engine lock.

#include "params.h"
#include "processor.h"
#include "state.h"
#include "xml.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Processor;

// The editor's view settings of one instance.
struct UiSettings {
    std::int32_t LowestVisibleKey = 48;
    std::int32_t LowestVisibleKeyOutput = 48;
    std::int32_t WindowSizePercent = 100;
    bool KeyboardVisible = true;
    bool ThemeIsLight = false;
    bool PerformanceMode = false;

    // The editor's window can only be shown between these sizes; a stored size
    // outside them is brought inside on load.
    static constexpr std::int32_t MIN_WINDOW_PERCENT = 75;
    static constexpr std::int32_t MAX_WINDOW_PERCENT = 200;

    friend bool operator==(const UiSettings&, const UiSettings&) = default;
};

namespace state {

// A keyswitch layout as a document states it, applied over the current one.
struct KeyswitchChange {
    enum class Kind { keep, reset, apply };
    Kind kind = Kind::keep;
    // apply: the first `piece_count` slots take these styles, the others keep
    // theirs; then every slot is clamped to a style and the count to 1..12.
    std::array<std::int32_t, 12> pieces{};
    std::size_t piece_count = 0;
    std::int32_t count = 12;
};

// A state document read and checked, ready to be applied: everything a load
// changes, worked out without the processor, so that applying it under the
// engine lock only copies values in.
struct StateDocument {
    // Plain values; none keeps the current value.
    std::array<std::optional<float>, PARAM_COUNT> values{};
    // A reversed output range is put in order once the values are in.
    bool order_range = false;
    KeyswitchChange keyswitch;
    std::optional<std::int32_t> LowestVisibleKey;
    std::optional<std::int32_t> LowestVisibleKeyOutput;
    std::optional<std::int32_t> WindowSizePercent;
    std::optional<bool> KeyboardVisible;
    std::optional<bool> ThemeIsLight;
    std::optional<bool> PerformanceMode;
    std::map<std::int32_t, std::string> midi_links;
    std::array<CcLink, 128> cc_cache{};
};

// No document of ours comes near this size: a larger one, in a project or in
// the data folder, is refused unread, so a damaged or hostile file cannot
// hold up the thread that reads it.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 16u << 20;

// What a state document holds, copied out of the processor and the view
// settings as plain values, so that the text can be built after the engine
// lock is released. The links are referred to, not copied: they belong to
// the main thread, which alone changes them and builds the documents.
struct StateValues {
    Params params;
    std::array<std::int32_t, 12> keyswitch_styles{};
    std::int32_t keyswitch_count = 12;
    UiSettings ui;
    const std::map<std::int32_t, std::string>* midi_links = nullptr;
};
StateValues state_values(const Processor& processor, const UiSettings& ui);

Element state_element(const StateValues& values);
Element state_element(const Processor& processor, const UiSettings& ui);
std::vector<std::uint8_t> get_state_information(const StateValues& values);
// The state document's text followed by one 0 byte.
std::vector<std::uint8_t> get_state_information(const Processor& processor, const UiSettings& ui);
// The bytes up to their first 0 byte, decoded as UTF-8 (bad sequences become
// U+FFFD), then loaded as a state document.
bool set_state_information(Processor& processor, UiSettings& ui, const std::uint8_t* data,
                           std::size_t size);
bool load_xml_state(Processor& processor, UiSettings& ui, std::string_view text);
// The two halves of a load. Reading parses and checks the document and needs
// nothing else; none when the text does not parse or its root is not the
// state element. Applying copies it into the processor and the view
// settings; the link map is swapped, so `document` leaves holding the
// processor's old links, to be freed by the caller (after the engine lock).
std::optional<StateDocument> read_state_document(std::string_view text);
std::optional<StateDocument> read_state_information(const std::uint8_t* data, std::size_t size);
void apply_state_document(Processor& processor, UiSettings& ui, StateDocument& document);

std::string get_xml_preset_state(const StateValues& values);
std::string get_xml_preset_state(const Processor& processor, const UiSettings& ui);
void load_xml_preset_state(Processor& processor, UiSettings& ui, std::string_view text);
// The two halves of a preset load, as for the state document: reading keeps
// only what a preset may change (the sound and the MIDI-learn links, never
// bypass, panic, the keyswitch layout or the view settings); applying copies
// it in.
std::optional<StateDocument> read_preset_document(std::string_view text);
void apply_preset_document(Processor& processor, UiSettings& ui, StateDocument& document);

std::string ui_state_xml(const UiSettings& ui);
void load_ui_state_xml(UiSettings& ui, std::string_view text);

Element keyswitch_element(const Processor& processor);
bool apply_keyswitch_element(Processor& processor, const Element& element);
// The change a KeyswitchLayout element asks for; none for another element.
std::optional<KeyswitchChange> read_keyswitch_element(const Element& element);
void apply_keyswitch_change(Processor& processor, const KeyswitchChange& change);
std::string keyswitch_layout_xml(const std::array<std::int32_t, 12>& styles, std::int32_t count);
std::string keyswitch_layout_xml(const Processor& processor);
bool load_keyswitch_layout_xml(Processor& processor, std::string_view text);
// The change a keyswitch-layout document asks for; none when the text does
// not parse or its root is another element. Apply it with
// apply_keyswitch_change.
std::optional<KeyswitchChange> read_keyswitch_layout_xml(std::string_view text);

} // namespace state
