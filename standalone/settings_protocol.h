#pragma once
// The JSON side of the audio/MIDI settings: the state both settings surfaces
// show (the settings window's page and the editor's own panel) and the
// requests they send. Main thread only.

#include "audio/engine.h"
#include "settings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Limits on what a request may carry.
inline constexpr std::size_t MAX_REQUEST_INPUTS = 256;
inline constexpr std::size_t MAX_PORT_NAME_BYTES = 1024;

// Whether the editor's theme is light, from the plug-in's uiState.xml.
bool theme_is_light();

// The settings state built fresh from the setup in force and what runs:
// besides the choices, the engine in force ("engine"), what is wrong
// ("status", empty when nothing is), whether the rate and buffer are a
// server's ("serverClock": then "rates" and "buffers" hold only those), and
// which chosen ports are connected ("connectedInputs",
// "midiOutputConnected").
nlohmann::json settings_state(audio::Engine& audio);

// What of the state changes without any request (the engine's status, the
// ports present), as text to compare: a change is worth showing.
std::string live_view(audio::Engine& audio);

// The setup an "apply" request asks for, checked: wrong types read as empty
// or 0, a rate the output does not offer as 0, at most 256 distinct,
// non-empty input names of at most 1 KiB; a changed output starts at its
// own rate and buffer. On a server's clock the audio choice in force is
// kept whatever was sent.
audio::DeviceConfig apply_request_setup(audio::Engine& audio, const nlohmann::json& request);
// Applies that setup and stores the setup in force in the settings file.
void apply_settings(audio::Engine& audio, Settings& settings, const nlohmann::json& request);

// The answer to a request from the editor's panel: "activity", "testNote",
// "apply", and the state for anything else.
nlohmann::json handle_settings_request(audio::Engine& audio, Settings& settings,
                                       const nlohmann::json& request);

// Compact JSON text; invalid UTF-8 (port names are raw bytes) is replaced.
std::string json_text(const nlohmann::json& value);
// A request text as the extension receives it: invalid UTF-8 replaced, and
// text that is not JSON read as null.
nlohmann::json parse_request(std::string_view text);

// The extension's calling contract: the reply's length plus 1 is returned
// whatever the capacity, and the reply is written only when it fits. A reply
// that did not fit is kept for the caller's identical follow-up call, which
// gets it without the request running again (an apply or a test note runs
// once).
class SettingsCall {
  public:
    // `answer` is run for a request that is not the follow-up of a kept
    // reply; a NULL request text answers null without it.
    using Answer = std::function<nlohmann::json(const nlohmann::json& request)>;

    std::size_t operator()(const char* request, char* reply, std::size_t capacity,
                           const Answer& answer);

  private:
    std::optional<std::string> kept_request_;
    std::string kept_reply_;
};
