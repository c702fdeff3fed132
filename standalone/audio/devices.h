#pragma once
// The device and port libraries as the engine sees them: an audio output
// device that serves as the clock, and MIDI ports. rt_devices.cpp provides
// them over RtAudio and RtMidi; the tests provide fakes.
//
// Threads: every call here is for the main thread. A stream calls its
// Renderer on its own render thread; a MIDI input calls its handler on the
// library's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace audio {

struct Device {
    std::uint32_t id = 0;            // the library's own identity for it
    std::optional<std::string> name; // nothing when it cannot be read
    bool can_output = false;
};

// One supported output configuration.
struct ConfigRange {
    std::uint16_t channels = 2;
    std::uint32_t min_rate = 0, max_rate = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> buffers; // min, max frames
};

struct DefaultConfig {
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
};

struct StreamRequest {
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint32_t buffer = 0; // 0 = the device's default
};

// What a running stream calls: interleaved 32-bit float samples to fill, on
// the render thread. Never throws.
class Renderer {
  public:
    virtual ~Renderer() = default;
    virtual void render(float* samples, std::size_t count) noexcept = 0;
};

// An open output stream; dropping it stops the device and waits for the
// render thread to leave the Renderer.
class Stream {
  public:
    virtual ~Stream() = default;
    // False with a reason when the device would not start.
    virtual bool start(std::string& error) = 0;
    // The rate the stream actually runs at.
    virtual double rate() const = 0;
    // The frames of each render call when the device imposes them (a JACK
    // server's period); nothing when the request holds.
    virtual std::optional<std::uint32_t> imposed_frames() const = 0;
    // A reason when the device has failed or closed the stream behind our
    // back; the stream is dead then.
    virtual std::optional<std::string> lost() const = 0;
    // How long one render call's buffer lasts; zero when the stream has no
    // render thread of its own to wait for.
    virtual std::chrono::microseconds cycle() const = 0;
};

class MidiInputConnection {
  public:
    virtual ~MidiInputConnection() = default; // closes the connection
};

class MidiOutputConnection {
  public:
    virtual ~MidiOutputConnection() = default; // closes the connection
    // Failures are ignored. Called under the engine's output lock, from the
    // main thread or the render thread; must not allocate.
    virtual void send(const std::uint8_t* bytes, std::size_t length) noexcept = 0;
};

using MidiHandler = std::function<void(std::span<const std::uint8_t>)>;

class Devices {
  public:
    virtual ~Devices() = default;

    // The libraries' names as the player reads them: "PulseAudio + ALSA MIDI".
    virtual std::string engine_name() const = 0;
    // The name by which a port is found again in a later session: a port
    // library that numbers its clients and ports ("Synth:Synth MIDI 1 20:0")
    // leaves the numbers out, which change between sessions.
    virtual std::string stable_port_name(const std::string& name) const { return name; }

    // The library's devices in its order; nothing when the list cannot be read.
    virtual std::optional<std::vector<Device>> devices() = 0;
    virtual std::optional<Device> default_output() = 0;
    // Nothing when they cannot be read.
    virtual std::optional<std::vector<ConfigRange>> output_configs(const Device& device) = 0;
    virtual std::optional<DefaultConfig> default_output_config(const Device& device) = 0;
    // An open stream that is not started yet; nothing, with a reason, when
    // the device refuses.
    virtual std::unique_ptr<Stream> open_stream(const Device& device, const StreamRequest& request,
                                                Renderer& renderer, std::string& error) = 0;

    // Present MIDI ports in the library's order, by their stable names (our
    // own included: the engine filters them).
    virtual std::vector<std::string> midi_input_names() = 0;
    virtual std::vector<std::string> midi_output_names() = 0;
    // The first port of that stable name, connected as "Tonwick In" /
    // "Tonwick Out"; nothing on failure. The handler is called for every
    // message; it is never called once the connection is dropped.
    virtual std::unique_ptr<MidiInputConnection> open_midi_input(const std::string& port,
                                                                 MidiHandler handler) = 0;
    virtual std::unique_ptr<MidiOutputConnection> open_midi_output(const std::string& port) = 0;

    // A stream on a clock of our own (no device), calling the renderer with
    // `frames` stereo frames `rate` times a second; not started yet.
    virtual std::unique_ptr<Stream> open_internal_clock(Renderer& renderer, std::uint32_t rate,
                                                        std::uint32_t frames);
};

// A port name without the client and port numbers an ALSA sequencer name
// ends with ("Synth:Synth MIDI 1 20:0" -> "Synth:Synth MIDI 1").
std::string without_client_numbers(std::string_view name);

// The devices of this machine through RtAudio and RtMidi: PulseAudio (or
// ALSA where RtAudio has no PulseAudio) and ALSA MIDI.
std::unique_ptr<Devices> make_rt_devices();
// The same libraries on a JACK server, each port a client of its own and
// MIDI placed by arrival time: only for measuring what the JACK engine
// gains over them.
std::unique_ptr<Devices> make_rt_devices_on_jack();

} // namespace audio
