/*
 * Turns settings requests into checked device setups and describes the engine's setup and status
 * as JSON. Request text is parsed, dispatched on its "cmd" and answered with a JSON value, which
 * SettingsCall writes into the caller's buffer. An apply passes the checked setup to the engine
 * before the settings are saved and the reply state is built. The helpers that read fields accept
 * a request of any JSON type, so a malformed one falls back to defaults instead of throwing.
 */
#include "settings_protocol.h"

#include "platform.h"
#include "state.h"
#include "text.h"
#include "xml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using nlohmann::json;

namespace {

// Fractions are cut off, so 44100.7 gives 44100. The negated test also sends NaN to 0, and the
// upper bound comes before the cast because converting an out-of-range double is undefined.
std::uint32_t rate_number(double rate) {
    if (!(rate > 0)) return 0;
    if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

std::string string_field(const json& request, const char* key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string command_of(const json& request) {
    return string_field(request, "cmd");
}

} // namespace

// Each failure on the way, from an unreadable file to a missing attribute, gives false, which
// callers treat as the dark theme.
bool theme_is_light() {
    // Read only, as the plug-in reads its view settings: nothing is created,
    // a document over the plug-in's size limit or not in UTF-8 is not its.
    std::optional<std::string> bytes =
        platform::read_file(platform::data_directory() / "uiState.xml", MAX_DOCUMENT_BYTES);
    if (!bytes || text::valid_utf8(*bytes) != *bytes) return false;
    std::optional<Element> root = Element::parse(*bytes);
    if (!root) return false;
    std::optional<std::string> light = root->get("ThemeIsLight");
    return light && state::juce_bool_value(*light);
}

json settings_state(audio::Engine& audio) {
    const audio::DeviceConfig& setup = audio.config();
    const audio::EngineStatus status = audio.status();
    json state = json::object();
    if (status.server_clock) {
        // The server's rate and period are what runs; nothing to choose.
        state["buffer"] = status.buffer;
        state["buffers"] = json::array({status.buffer});
        state["output"] = "";
        state["outputs"] = json::array();
        state["rate"] = rate_number(status.rate);
        state["rates"] = json::array({rate_number(status.rate)});
    } else {
        // The options are those of the chosen output, which is also the one reported below, so the
        // lists belong to the selected device.
        const audio::DeviceOptions options = audio.device_options(setup.output);
        state["buffer"] = setup.buffer;
        state["buffers"] = options.buffers;
        state["output"] = setup.output;
        state["outputs"] = audio.output_names();
        state["rate"] = rate_number(setup.rate);
        state["rates"] = options.rates;
    }
    state["connectedInputs"] = status.connected_inputs;
    state["enabledInputs"] = setup.midi_inputs;
    state["engine"] = status.engine;
    state["light"] = theme_is_light();
    state["midiInputs"] = audio.midi_input_names();
    state["midiOutput"] = setup.midi_output;
    state["midiOutputConnected"] = status.output_connected;
    state["midiOutputs"] = audio.midi_output_names();
    state["serverClock"] = status.server_clock;
    state["status"] = status.problem;
    return state;
}

// JSON objects keep their keys sorted here, so equal values give equal text and a plain string
// comparison is enough to detect a change.
std::string live_view(audio::Engine& audio) {
    const audio::EngineStatus s = audio.status();
    return json_text(json{{"engine", s.engine},
                          {"problem", s.problem},
                          {"rate", s.rate},
                          {"buffer", s.buffer},
                          {"connected", s.connected_inputs},
                          {"outputConnected", s.output_connected},
                          {"inputs", audio.midi_input_names()},
                          {"outputs", audio.midi_output_names()}});
}

// Starts from a default DeviceConfig, not from the setup in force, so a field missing from the
// request does not keep its present value. The one exception is the audio part on a server's
// clock.
audio::DeviceConfig apply_request_setup(audio::Engine& audio, const json& request) {
    audio::DeviceConfig setup;
    setup.output = string_field(request, "output");
    setup.midi_output = string_field(request, "midiOutput");
    if (request.is_object()) {
        if (auto it = request.find("rate"); it != request.end() && it->is_number())
            setup.rate = it->get<double>();
        if (auto it = request.find("buffer"); it != request.end()) {
            // The parser stores non-negative integers as unsigned. A negative integer matches
            // neither branch and leaves the default buffer.
            if (it->is_number_unsigned())
                setup.buffer = static_cast<std::uint32_t>(it->get<std::uint64_t>());
            else if (it->is_number_float()) {
                // A whole, non-negative number sent as a float counts too.
                double b = it->get<double>();
                // The bound is 2 to the 64th, the first value the 64-bit cast cannot hold. 512.0
                // passes; 512.5 fails the floor test.
                if (b >= 0 && b == std::floor(b) && b < 18446744073709551616.0)
                    setup.buffer = static_cast<std::uint32_t>(static_cast<std::uint64_t>(b));
            }
        }
        if (auto it = request.find("midiInputs"); it != request.end() && it->is_array()) {
            for (const json& name : *it) {
                // Counts accepted names only: skipped entries, such as duplicates or empty
                // strings, do not use up the limit.
                if (setup.midi_inputs.size() == MAX_REQUEST_INPUTS) break;
                if (!name.is_string()) continue;
                const auto& s = name.get_ref<const std::string&>();
                if (s.empty() || s.size() > MAX_PORT_NAME_BYTES) continue;
                if (std::find(setup.midi_inputs.begin(), setup.midi_inputs.end(), s) !=
                    setup.midi_inputs.end())
                    continue;
                setup.midi_inputs.push_back(s);
            }
        }
    }
    // Must come before the comparison with the present output below: an overlong name counts as
    // the empty one there.
    if (setup.output.size() > MAX_PORT_NAME_BYTES) setup.output.clear();
    if (setup.midi_output.size() > MAX_PORT_NAME_BYTES) setup.midi_output.clear();
    // On a server's clock there is no audio choice: the one made for running
    // without the server is kept as it is.
    if (audio.status().server_clock) {
        // Only the audio fields are replaced; the MIDI ports still come from the request.
        // Returning here also skips the rate check, so the kept rate is not tested against a
        // device.
        setup.output = audio.config().output;
        setup.rate = audio.config().rate;
        setup.buffer = audio.config().buffer;
        return setup;
    }
    // A newly chosen device starts at its own rate and buffer size.
    if (setup.output != audio.config().output) {
        setup.rate = 0;
        setup.buffer = 0;
    }
    // A rate of 0 needs no check, so the device is not asked for its options then.
    if (setup.rate != 0) {
        const std::vector<std::uint32_t> rates = audio.device_options(setup.output).rates;
        // The floor test is needed because rate_number truncates: 48000.5 would otherwise match an
        // offered 48000.
        if (!(setup.rate == std::floor(setup.rate) &&
              std::find(rates.begin(), rates.end(), rate_number(setup.rate)) != rates.end()))
            setup.rate = 0;
    }
    return setup;
}

// The configuration is read back from the engine after the apply, so what gets saved is what the
// engine reports and not the raw request. The order of the three calls matters.
void apply_settings(audio::Engine& audio, Settings& settings, const json& request) {
    audio.apply(apply_request_setup(audio, request));
    settings.set_device_config(audio.config());
    settings.save();
}

json handle_settings_request(audio::Engine& audio, Settings& settings, const json& request) {
    const std::string cmd = command_of(request);
    if (cmd == "activity") return audio.active_inputs();
    if (cmd == "testNote") {
        audio.send_test_note();
        return nullptr;
    }
    // Falls through to the state, so the reply to an apply already reflects its outcome.
    if (cmd == "apply") apply_settings(audio, settings, request);
    return settings_state(audio);
}

std::string json_text(const json& value) {
    // The library's default error handler throws on invalid UTF-8; with replace, a port name in
    // another encoding cannot make the dump fail.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parse_request(std::string_view text) {
    // With exceptions turned off, a syntax error yields a discarded value, which becomes null
    // below. A null request has no cmd, so handle_settings_request answers it with the state.
    json parsed = json::parse(text::valid_utf8(text), nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

// A caller may ask for the size first: with capacity 0 and a 20-byte reply, it gets 21 and the
// reply is kept. The same request with capacity 21 then receives that text without running answer,
// and the kept pair is cleared, so a third identical call runs it again.
std::size_t SettingsCall::operator()(const char* request, char* reply, std::size_t capacity,
                                     const Answer& answer) {
    std::string text;
    // Copied because the text may be kept beyond this call, when the caller's pointer may no
    // longer be valid.
    std::optional<std::string> request_text =
        request ? std::optional<std::string>(request) : std::nullopt;
    if (request_text && kept_request_ && *kept_request_ == *request_text) {
        text = kept_reply_;
    } else {
        // A NULL request is no request: it answers null and runs nothing.
        text = request_text ? json_text(answer(parse_request(*request_text))) : "null";
    }
    // Strictly less, to leave room for the terminating zero: "null" needs a capacity of 5.
    const bool fits = reply != nullptr && text.size() < capacity;
    if (fits) {
        std::memcpy(reply, text.c_str(), text.size() + 1);
        // Any delivered reply clears the kept one, even when it answers a different request.
        kept_request_.reset();
        kept_reply_.clear();
    } else if (request_text) {
        // A follow-up that is still too small stores the same reply again, so the caller can retry
        // with more room. Only one reply is held: another request that does not fit replaces it.
        kept_request_ = std::move(request_text);
        kept_reply_ = text;
    }
    return text.size() + 1;
}
