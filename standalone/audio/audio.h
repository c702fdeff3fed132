#pragma once
// The standalone's audio and MIDI device engine without a JACK server. An
// audio output device serves only as the clock (it always plays silence):
// its render thread runs the hosted plug-in's processing in blocks of at
// most 8192 frames, fed with the MIDI that arrived from the enabled input
// ports, placed by arrival time; the plug-in's MIDI goes to one output port.
// When no audio device opens, or the one in use goes away, a clock of our
// own takes its place, so MIDI is still voiced.
//
// The engine reaches the plug-in through its CLAP tables alone.

#include "clap_abi.h"
#include "collector.h"
#include "device_config.h"
#include "devices.h"
#include "engine.h"
#include "midi_output.h"
#include "plugin_runner.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace audio {

// Monotonic milliseconds; the engine's own clock is epoch_ms.
using Clock = std::function<double()>;
// Where the engine's "audio error: ..." lines go (stderr by default).
using Reporter = std::function<void(const std::string&)>;

// State shared by the main thread, the render thread and the MIDI threads.
// Three independent locks, never held together.
class Shared {
  public:
    explicit Shared(Clock clock);

    const Clock clock;

    // Input ports whose last message arrived less than 150 ms ago.
    std::vector<std::string> active_inputs();
    // A message from an input port, on the library's thread.
    void on_midi_input(const std::string& port, std::span<const std::uint8_t> bytes) noexcept;

    std::mutex activity_mutex;
    std::map<std::string, double> activity; // port name -> ms of its last message

    std::mutex collector_mutex;
    Collector collector;

    std::mutex output_mutex;
    std::unique_ptr<OutputPort> output;
};

// The render-thread state of one stream, made with the stream and dropped
// after it. Everything the render path uses is allocated here.
class Processor final : public Renderer {
  public:
    static constexpr std::uint32_t MAX_FRAMES = 8192;
    static constexpr std::size_t EVENT_ROOM = PluginRunner::EVENT_ROOM;

    Processor(std::shared_ptr<Shared> shared, const clap_plugin_t* plugin, std::uint16_t channels);

    // Fills the device buffer with silence after running the plug-in over it.
    void render(float* samples, std::size_t count) noexcept override;
    // One processing call of 1..8192 frames.
    void process(std::uint32_t frames) noexcept;

    ProcessGate& gate() { return gate_; }
    std::uint64_t steady_time() const { return runner_.steady_time(); }
    // Render calls so far, for telling a device that stopped calling.
    std::uint64_t renders() const { return renders_.load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<Shared> shared_;
    std::uint16_t channels_;
    ProcessGate gate_;
    PluginRunner runner_;
    EntryList events_{EVENT_ROOM};
    std::atomic<std::uint64_t> renders_{0};
};

// The engine: one per application, used on the main thread only.
class Audio final : public Engine {
  public:
    // A device whose render calls stop for this long is taken as lost.
    static constexpr double SILENT_DEVICE_MS = 3000;
    // How often the MIDI ports are looked for (ports that came or went).
    static constexpr double PORT_SCAN_MS = 1000;

    Audio(Devices& devices, const clap_plugin_t* plugin, Clock clock = epoch_ms,
          Reporter report = nullptr);
    // The engine owning its devices.
    Audio(std::unique_ptr<Devices> devices, const clap_plugin_t* plugin);
    ~Audio() override;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    void apply(DeviceConfig setup) override;
    void shutdown() override;
    void tick() override;

    const DeviceConfig& config() const override { return config_; }
    EngineStatus status() override;
    DeviceOptions device_options(const std::string& output) override;
    std::vector<std::string> output_names() override;
    std::vector<std::string> midi_input_names() override;
    std::vector<std::string> midi_output_names() override;
    std::vector<std::string> active_inputs() override { return shared_->active_inputs(); }
    void send_test_note() override;

    std::optional<Device> find_output_device(const std::string& name);
    bool activated() const { return activated_; }
    bool running() const { return running_ != nullptr; }
    // Running on the clock of our own.
    bool on_internal_clock() const { return running_ != nullptr && running_->internal; }
    std::size_t open_inputs() const { return inputs_.size(); }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

  private:
    struct Running {
        std::unique_ptr<Processor> processor;
        std::unique_ptr<Stream> stream; // declared after: dropped first
        bool internal = false;
        std::uint32_t rate = 0, buffer = 0;
        std::uint64_t renders_seen = 0;
        double renders_seen_ms = 0;
    };
    struct PendingNoteOff {
        std::uint64_t output_id;
        double due_ms;
    };

    // Stops the stream (if any), has the render thread stop processing and
    // releases what the output still sounds.
    void stop_stream();
    void deactivate();
    // Steps of apply.
    void apply_audio(DeviceConfig& setup);
    // Activates the plug-in at the stream's rate and starts it; false, with
    // the reason reported, when either refuses.
    bool run_stream(std::unique_ptr<Processor> processor, std::unique_ptr<Stream> stream,
                    bool internal, std::uint32_t buffer);
    void start_internal_clock(const DeviceConfig& setup);
    // Opens what is chosen and present, closes what is not (any more).
    void apply_midi(const DeviceConfig& setup);
    // The plug-in's notes reset on the render thread before ports change.
    void reset_plugin_notes();
    // Puts `next` in place of the open output, then releases and closes the
    // old one outside the lock.
    void replace_output(std::unique_ptr<OutputPort> next, const std::string& name);
    // The device failed or stopped calling: the internal clock takes over.
    void lose_stream(const std::string& reason);

    std::unique_ptr<Devices> owned_devices_;
    Devices& devices_;
    const clap_plugin_t* plugin_;
    Reporter report_;
    std::shared_ptr<Shared> shared_;
    DeviceConfig config_;
    std::vector<std::pair<std::string, std::unique_ptr<MidiInputConnection>>> inputs_;
    std::string output_name_; // the port the open output is connected to
    std::unique_ptr<Running> running_;
    bool activated_ = false;
    std::string problem_;
    std::uint64_t next_output_id_ = 1;
    std::vector<PendingNoteOff> pending_note_offs_;
    double last_port_scan_ms_ = 0;
};

} // namespace audio
