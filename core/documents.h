#pragma once
// The documents Tonwick keeps, all in one XML dialect: the state saved with a
// host project, presets, the editor's UI state and keyswitch layouts.
//
// Loading is lenient: documents written by older versions are brought up to
// date, every value is clamped into its range, and only text that does not
// parse or has another root is rejected (nothing changes then). Callers hold
// the engine lock.

#include "state.h"
#include "xml.h"

#include <cstdint>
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

// No document of ours comes near this size: a larger one, in a project or in
// the data folder, is refused unread, so a damaged or hostile file cannot
// hold up the thread that reads it.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 16u << 20;

Element state_element(const Processor& processor, const UiSettings& ui);
// The state document's text followed by one 0 byte.
std::vector<std::uint8_t> get_state_information(const Processor& processor, const UiSettings& ui);
// The bytes up to their first 0 byte, decoded as UTF-8 (bad sequences become
// U+FFFD), then loaded as a state document.
bool set_state_information(Processor& processor, UiSettings& ui, const std::uint8_t* data,
                           std::size_t size);
bool load_xml_state(Processor& processor, UiSettings& ui, std::string_view text);

std::string get_xml_preset_state(const Processor& processor, const UiSettings& ui);
void load_xml_preset_state(Processor& processor, UiSettings& ui, std::string_view text);

std::string ui_state_xml(const UiSettings& ui);
void load_ui_state_xml(UiSettings& ui, std::string_view text);

Element keyswitch_element(const Processor& processor);
bool apply_keyswitch_element(Processor& processor, const Element& element);
std::string keyswitch_layout_xml(const Processor& processor);
bool load_keyswitch_layout_xml(Processor& processor, std::string_view text);

} // namespace state
