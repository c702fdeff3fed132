#pragma once
// What the application and both settings surfaces ask of the audio and MIDI
// engine in force: the JACK engine when a JACK server answers, else the one
// on the machine's audio device and MIDI ports (or on its own clock when no
// audio device opens). Every call is for the main thread.

#include "device_config.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// Fixed names of our own MIDI side.
inline constexpr const char* MIDI_CLIENT = "Tonwick";
inline constexpr const char* MIDI_IN_NAME = "Tonwick In";
inline constexpr const char* MIDI_OUT_NAME = "Tonwick Out";

// The engines as the player reads them.
inline constexpr const char* ENGINE_JACK = "JACK";
inline constexpr const char* ENGINE_INTERNAL_CLOCK = "internal clock — no audio device";
inline constexpr const char* JACK_WAITING = "JACK server stopped — waiting for it";

struct DeviceOptions {
    std::vector<std::uint32_t> rates;
    std::vector<std::uint32_t> buffers;
    friend bool operator==(const DeviceOptions&, const DeviceOptions&) = default;
};

// What runs, for the settings surfaces and the check run.
struct EngineStatus {
    std::string engine;  // which engine is in force
    std::string problem; // what the player should know is wrong; empty when nothing is
    // The rate and buffer are the server's, not choices.
    bool server_clock = false;
    // Where processing is clocked from and at what rate and size: the audio
    // device's name (or the engine's), and 0 when nothing runs.
    std::string clock;
    double rate = 0;
    std::uint32_t buffer = 0;
    // The enabled MIDI inputs that are connected right now, and whether the
    // chosen MIDI output is.
    std::vector<std::string> connected_inputs;
    bool output_connected = false;
};

class Engine {
  public:
    virtual ~Engine() = default;

    // Applies a device choice; the setup in force afterwards is config().
    virtual void apply(DeviceConfig setup) = 0;
    // At quit: processing stopped, sounding notes released, ports closed,
    // the plug-in deactivated.
    virtual void shutdown() = 0;
    // The application's 50 ms timer: due test note-offs, lost and returning
    // devices, ports that came or went.
    virtual void tick() = 0;

    // The setup in force; what only the other engine uses is kept as chosen.
    virtual const DeviceConfig& config() const = 0;
    virtual EngineStatus status() = 0;
    virtual DeviceOptions device_options(const std::string& output) = 0;
    virtual std::vector<std::string> output_names() = 0;
    // Present MIDI ports, our own left out.
    virtual std::vector<std::string> midi_input_names() = 0;
    virtual std::vector<std::string> midi_output_names() = 0;
    // Enabled inputs whose last message came less than 150 ms ago.
    virtual std::vector<std::string> active_inputs() = 0;
    // Note 60 on channel 1 at once, its note-off 400 ms later from tick().
    virtual void send_test_note() = 0;
};

// Our own ports, as a port library lists them ("Tonwick:Tonwick In",
// "Tonwick-01:Tonwick Out 130:0", ...). They are never offered or connected:
// enabling them would feed voiced output back into the input.
bool is_own_port(std::string_view name);

} // namespace audio
