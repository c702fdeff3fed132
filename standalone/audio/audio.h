#pragma once
// The standalone's audio and MIDI device engine. An audio output device
// serves only as the clock (it always plays silence): its render thread runs
// the hosted plug-in's processing in blocks of at most 8192 frames, fed with
// the MIDI that arrived from the enabled input ports, placed by arrival
// time; the plug-in's MIDI goes to one output port.
//
// The engine reaches the plug-in through its CLAP tables alone.

#include "clap_abi.h"
#include "collector.h"
#include "device_config.h"
#include "devices.h"
#include "midi_output.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio {

// Monotonic milliseconds; the engine's own clock is epoch_ms.
using Clock = std::function<double()>;
// Where the engine's "audio error: ..." lines go (stderr by default).
using Reporter = std::function<void(const std::string&)>;

// Fixed names of our own MIDI side.
inline constexpr const char* MIDI_CLIENT = "Tonwick";
inline constexpr const char* MIDI_IN_NAME = "Tonwick In";
inline constexpr const char* MIDI_OUT_NAME = "Tonwick Out";

// Our own ports, as a port library lists them ("Tonwick:Tonwick In",
// "Tonwick-01:Tonwick Out 130:0", ...). They are never offered or opened:
// enabling them would feed voiced output back into the input.
bool is_own_port(std::string_view name);

struct DeviceOptions {
    std::vector<std::uint32_t> rates;
    std::vector<std::uint32_t> buffers;
    friend bool operator==(const DeviceOptions&, const DeviceOptions&) = default;
};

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
    static constexpr std::size_t EVENT_ROOM = Collector::ROOM;

    Processor(std::shared_ptr<Shared> shared, const clap_plugin_t* plugin, std::uint16_t channels);
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Fills the device buffer with silence after running the plug-in over it.
    void render(float* samples, std::size_t count) noexcept override;
    // One processing call of 1..8192 frames.
    void process(std::uint32_t frames) noexcept;

    std::uint64_t steady_time() const { return steady_time_; }
    // Whether the plug-in was told to start processing (on the render thread).
    bool started() const { return started_; }

  private:
    static std::uint32_t input_size(const clap_input_events_t* list) noexcept;
    static const clap_event_header_t* input_get(const clap_input_events_t* list,
                                                std::uint32_t index) noexcept;
    static bool output_push(const clap_output_events_t* list,
                            const clap_event_header_t* event) noexcept;

    std::shared_ptr<Shared> shared_;
    const clap_plugin_t* plugin_;
    std::uint16_t channels_;
    std::uint64_t steady_time_ = 0;
    bool started_ = false;

    std::vector<float> left_, right_;
    EntryList events_{EVENT_ROOM};
    std::vector<clap_event_midi_t> clap_events_;
    std::vector<std::array<std::uint8_t, 3>> out_;

    clap_input_events_t in_list_{};
    clap_output_events_t out_list_{};
    std::array<float*, 2> channel_ptrs_{};
    clap_audio_buffer_t output_buffer_{};
};

// The engine: one per application, used on the main thread only.
class Audio {
  public:
    Audio(Devices& devices, const clap_plugin_t* plugin, Clock clock = epoch_ms,
          Reporter report = nullptr);
    ~Audio();
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Applies a device choice; the setup in force afterwards is config().
    void apply(DeviceConfig setup);
    // At quit: the stream stopped, sounding notes released, ports closed, the
    // plug-in deactivated.
    void shutdown();
    // The application's 50 ms timer: test note-offs that are due, and a stream
    // that its device closed.
    void tick();

    DeviceOptions device_options(const std::string& output);
    std::vector<std::string> output_names();
    std::vector<std::string> midi_input_names();
    std::vector<std::string> midi_output_names();
    std::optional<Device> find_output_device(const std::string& name);

    // Note 60 on channel 1 at once, its note-off 400 ms later from tick().
    void send_test_note();
    std::vector<std::string> active_inputs() { return shared_->active_inputs(); }

    const DeviceConfig& config() const { return config_; }
    bool activated() const { return activated_; }
    bool running() const { return running_ != nullptr; }
    std::size_t open_inputs() const { return inputs_.size(); }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

  private:
    struct Running {
        std::unique_ptr<Processor> processor;
        std::unique_ptr<Stream> stream; // declared after: dropped first
    };
    struct PendingNoteOff {
        std::uint64_t output_id;
        double due_ms;
    };

    // Stops the stream (if any), tells the plug-in processing stopped and
    // releases what the output still sounds.
    void stop_stream();
    void deactivate();
    // Steps of apply.
    void apply_audio(DeviceConfig& setup);
    void apply_midi(DeviceConfig& setup);
    // Puts `next` in place of the open output, then releases and closes the
    // old one outside the lock.
    void replace_output(std::unique_ptr<OutputPort> next);
    void lose_devices(const std::string& reason);

    Devices& devices_;
    const clap_plugin_t* plugin_;
    Reporter report_;
    std::shared_ptr<Shared> shared_;
    DeviceConfig config_;
    std::vector<std::unique_ptr<MidiInputConnection>> inputs_;
    std::unique_ptr<Running> running_;
    bool activated_ = false;
    bool devices_lost_ = false;
    std::uint64_t next_output_id_ = 1;
    std::vector<PendingNoteOff> pending_note_offs_;
};

} // namespace audio
