// The devices of this machine: RtAudio for the output stream that clocks
// the engine, RtMidi for the ports, both naming their API: JACK when a JACK
// server runs (left to choose, they pick ALSA, which a JACK machine may not
// have), else Pulse for audio and ALSA. The only file that sees RtAudio,
// RtMidi or JACK.

#include "audio.h"
#include "devices.h"

#include <RtAudio.h>
#include <RtMidi.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;

// ---- JACK -------------------------------------------------------------------------------

void silent_jack_error(const char*) {}

// What a running server's cycle is: its period in frames and its rate.
struct JackCycle {
    std::uint32_t period = 0;
    std::uint32_t rate = 0;

    // How long the server takes to carry a message queued now to the
    // port's peers: the period that picks it up plus the one in which the
    // library's closing handshake may still run.
    std::chrono::nanoseconds delivery() const {
        if (rate == 0) return {};
        return std::chrono::nanoseconds(2'000'000'000LL * period / rate) + 2ms;
    }
};

// Asked by a short-lived client; nothing when no server runs (none is
// started).
std::optional<JackCycle> jack_cycle() {
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open("Tonwick probe", static_cast<jack_options_t>(JackNoStartServer), &status);
    if (client == nullptr) return std::nullopt;
    JackCycle cycle{jack_get_buffer_size(client), jack_get_sample_rate(client)};
    jack_client_close(client);
    return cycle;
}

// ---- Errors -----------------------------------------------------------------------------

// RtAudio's error callback carries no context: a stream being opened
// collects its error here instead of printing it.
std::mutex error_mutex;
bool opening = false;
std::string open_error;

void on_stream_error(RtAudioError::Type type, const std::string& text) {
    try {
        if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
        std::lock_guard lock(error_mutex);
        if (opening) {
            open_error = text;
            return;
        }
        std::fprintf(stderr, "audio error: %s\n", text.c_str());
    } catch (...) {
    }
}

void on_midi_error(RtMidiError::Type type, const std::string& text, void*) {
    try {
        if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
        std::fprintf(stderr, "midi error: %s\n", text.c_str());
    } catch (...) {
    }
}

// ---- Audio ------------------------------------------------------------------------------

int render_callback(void* output, void*, unsigned int frames, double, RtAudioStreamStatus,
                    void* user) {
    try {
        auto* target = static_cast<std::pair<Renderer*, unsigned>*>(user);
        target->first->render(static_cast<float*>(output),
                              static_cast<std::size_t>(frames) * target->second);
    } catch (...) {
    }
    return 0;
}

class RtStream final : public Stream {
  public:
    RtStream(RtAudio::Api api, Renderer& renderer, unsigned channels)
        : audio_(api), target_(&renderer, channels), jack_(api == RtAudio::UNIX_JACK) {
        audio_.showWarnings(false);
    }
    ~RtStream() override {
        try {
            if (audio_.isStreamRunning()) audio_.stopStream();
            if (audio_.isStreamOpen()) audio_.closeStream();
        } catch (...) {
        }
    }

    bool open(const Device& device, const StreamRequest& request, std::string& error) {
        RtAudio::StreamParameters out;
        out.deviceId = device.id;
        out.nChannels = request.channels;
        out.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.streamName = MIDI_CLIENT;
        // A JACK server ignores the request and uses its period.
        frames_ = request.buffer != 0 ? request.buffer : 512;
        {
            std::lock_guard lock(error_mutex);
            opening = true;
            open_error.clear();
        }
        try {
            audio_.openStream(&out, nullptr, RTAUDIO_FLOAT32, request.rate, &frames_,
                              render_callback, &target_, &options, on_stream_error);
        } catch (const RtAudioError& e) {
            std::lock_guard lock(error_mutex);
            open_error = e.getMessage();
        } catch (...) {
        }
        std::lock_guard lock(error_mutex);
        opening = false;
        if (audio_.isStreamOpen()) return true;
        error = open_error.empty() ? "the output stream could not be opened" : open_error;
        return false;
    }

    bool start(std::string& error) override {
        try {
            audio_.startStream();
        } catch (const RtAudioError& e) {
            error = e.getMessage();
        } catch (...) {
        }
        if (audio_.isStreamRunning()) return true;
        if (error.empty()) error = "the output stream did not start";
        return false;
    }
    double rate() const override { return const_cast<RtAudio&>(audio_).getStreamSampleRate(); }
    std::optional<std::uint32_t> imposed_frames() const override {
        if (jack_) return frames_;
        return std::nullopt;
    }
    std::optional<std::string> lost() const override {
        // The server closes our client without any error callback.
        if (jack_ && !audio_.isStreamOpen()) return std::string("JACK server shut down");
        return std::nullopt;
    }

  private:
    RtAudio audio_;
    std::pair<Renderer*, unsigned> target_;
    bool jack_;
    unsigned frames_ = 0;
};

// ---- MIDI -------------------------------------------------------------------------------

struct InputContext {
    MidiHandler handler;
};

void midi_callback(double, std::vector<unsigned char>* message, void* user) {
    try {
        if (message == nullptr) return;
        static_cast<InputContext*>(user)->handler(
            std::span<const std::uint8_t>(message->data(), message->size()));
    } catch (...) {
    }
}

class RtInput final : public MidiInputConnection {
  public:
    RtInput(std::unique_ptr<InputContext> context, std::unique_ptr<RtMidiIn> in)
        : context_(std::move(context)), in_(std::move(in)) {}
    ~RtInput() override {
        try {
            in_->cancelCallback();
            in_->closePort();
        } catch (...) {
        }
        in_.reset(); // before the context its callback uses
    }

  private:
    std::unique_ptr<InputContext> context_;
    std::unique_ptr<RtMidiIn> in_;
};

class RtOutput final : public MidiOutputConnection {
  public:
    RtOutput(std::unique_ptr<RtMidiOut> out, std::chrono::nanoseconds delivery)
        : out_(std::move(out)), delivery_(delivery) {}
    ~RtOutput() override {
        // On JACK a message sent waits in the library's queue for the
        // server's next cycle, and closing the port drops what is still
        // queued: the note-offs of a release just before a close or a quit
        // among them. Closing waits until the last message is carried.
        if (delivery_.count() > 0) {
            const Instant due = Instant(Ticks(last_send_.load())) + delivery_;
            if (due > Clock::now()) std::this_thread::sleep_until(due);
        }
        try {
            out_->closePort();
        } catch (...) {
        }
    }
    void send(const std::uint8_t* bytes, std::size_t length) noexcept override {
        try {
            out_->sendMessage(bytes, length);
        } catch (...) {
        }
        last_send_.store(Clock::now().time_since_epoch().count());
    }

  private:
    using Clock = std::chrono::steady_clock;
    using Ticks = Clock::duration;
    using Instant = Clock::time_point;

    std::unique_ptr<RtMidiOut> out_;
    std::chrono::nanoseconds delivery_;
    std::atomic<Ticks::rep> last_send_{Instant::min().time_since_epoch().count()};
};

template <typename Port> std::vector<std::string> port_names(Port& port) {
    std::vector<std::string> names;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string name = port.getPortName(i);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

template <typename Port> std::optional<unsigned> port_index(Port& port, const std::string& name) {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i)
        if (port.getPortName(i) == name) return i;
    return std::nullopt;
}

// ---- The devices ------------------------------------------------------------------------

class RtDevices final : public Devices {
  public:
    RtDevices() {
        jack_set_error_function(silent_jack_error);
        jack_set_info_function(silent_jack_error);
        if (jack_cycle()) {
            audio_api_ = RtAudio::UNIX_JACK;
            midi_api_ = RtMidi::UNIX_JACK;
        } else {
            std::vector<RtAudio::Api> compiled;
            RtAudio::getCompiledApi(compiled);
            audio_api_ =
                std::find(compiled.begin(), compiled.end(), RtAudio::LINUX_PULSE) != compiled.end()
                    ? RtAudio::LINUX_PULSE
                    : RtAudio::LINUX_ALSA;
            midi_api_ = RtMidi::LINUX_ALSA;
        }
    }

    std::optional<std::vector<Device>> devices() override {
        try {
            RtAudio audio(audio_api_);
            audio.showWarnings(false);
            std::vector<Device> list;
            const unsigned count = audio.getDeviceCount();
            for (unsigned i = 0; i < count; ++i)
                list.push_back(describe(audio, i));
            return list;
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<Device> default_output() override {
        try {
            RtAudio audio(audio_api_);
            audio.showWarnings(false);
            if (audio.getDeviceCount() == 0) return std::nullopt;
            Device device = describe(audio, audio.getDefaultOutputDevice());
            if (!device.can_output) return std::nullopt;
            return device;
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<std::vector<ConfigRange>> output_configs(const Device& device) override {
        std::optional<RtAudio::DeviceInfo> info = info_of(device);
        if (!info) return std::nullopt;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> buffers;
        if (audio_api_ == RtAudio::UNIX_JACK) {
            // The server's period is the only buffer a JACK client gets.
            if (std::optional<JackCycle> cycle = jack_cycle())
                buffers.emplace(cycle->period, cycle->period);
        }
        std::vector<ConfigRange> configs;
        for (unsigned rate : info->sampleRates) {
            ConfigRange c;
            c.channels = static_cast<std::uint16_t>(info->outputChannels);
            c.min_rate = c.max_rate = rate;
            c.buffers = buffers;
            configs.push_back(c);
        }
        return configs;
    }

    std::optional<DefaultConfig> default_output_config(const Device& device) override {
        std::optional<RtAudio::DeviceInfo> info = info_of(device);
        if (!info || info->outputChannels == 0) return std::nullopt;
        DefaultConfig config;
        // Silence needs no more than a stereo pair.
        config.channels = static_cast<std::uint16_t>(std::min(info->outputChannels, 2u));
        config.rate = info->preferredSampleRate != 0 ? info->preferredSampleRate
                      : info->sampleRates.empty()    ? 48000
                                                     : info->sampleRates.back();
        return config;
    }

    std::unique_ptr<Stream> open_stream(const Device& device, const StreamRequest& request,
                                        Renderer& renderer, std::string& error) override {
        try {
            auto stream = std::make_unique<RtStream>(audio_api_, renderer, request.channels);
            if (!stream->open(device, request, error)) return nullptr;
            return stream;
        } catch (...) {
            error = "the output stream could not be opened";
            return nullptr;
        }
    }

    std::vector<std::string> midi_input_names() override {
        try {
            RtMidiIn in(midi_api_, MIDI_CLIENT);
            in.setErrorCallback(on_midi_error);
            return port_names(in);
        } catch (...) {
            return {};
        }
    }

    std::vector<std::string> midi_output_names() override {
        try {
            RtMidiOut out(midi_api_, MIDI_CLIENT);
            out.setErrorCallback(on_midi_error);
            return port_names(out);
        } catch (...) {
            return {};
        }
    }

    std::unique_ptr<MidiInputConnection> open_midi_input(const std::string& port,
                                                         MidiHandler handler) override {
        try {
            auto context = std::make_unique<InputContext>(InputContext{std::move(handler)});
            auto in = std::make_unique<RtMidiIn>(midi_api_, MIDI_CLIENT);
            in->setErrorCallback(on_midi_error);
            std::optional<unsigned> index = port_index(*in, port);
            if (!index) return nullptr;
            // Clock and system exclusive are wanted: the engine decides.
            in->ignoreTypes(false, false, false);
            in->setCallback(midi_callback, context.get());
            in->openPort(*index, MIDI_IN_NAME);
            if (!in->isPortOpen()) return nullptr;
            return std::make_unique<RtInput>(std::move(context), std::move(in));
        } catch (...) {
            return nullptr;
        }
    }

    std::unique_ptr<MidiOutputConnection> open_midi_output(const std::string& port) override {
        try {
            auto out = std::make_unique<RtMidiOut>(midi_api_, MIDI_CLIENT);
            out->setErrorCallback(on_midi_error);
            std::optional<unsigned> index = port_index(*out, port);
            if (!index) return nullptr;
            out->openPort(*index, MIDI_OUT_NAME);
            if (!out->isPortOpen()) return nullptr;
            // The ALSA sequencer takes a message when it is sent.
            std::chrono::nanoseconds delivery{};
            if (midi_api_ == RtMidi::UNIX_JACK)
                if (std::optional<JackCycle> cycle = jack_cycle()) delivery = cycle->delivery();
            return std::make_unique<RtOutput>(std::move(out), delivery);
        } catch (...) {
            return nullptr;
        }
    }

  private:
    static Device describe(RtAudio& audio, unsigned id) {
        Device device;
        device.id = id;
        RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
        if (info.probed && !info.name.empty()) device.name = info.name;
        device.can_output = info.probed && info.outputChannels > 0;
        return device;
    }

    // The device's description, found again by its identity and name (the
    // library renumbers devices as they come and go).
    std::optional<RtAudio::DeviceInfo> info_of(const Device& device) {
        try {
            RtAudio audio(audio_api_);
            audio.showWarnings(false);
            const unsigned count = audio.getDeviceCount();
            if (device.id < count) {
                RtAudio::DeviceInfo info = audio.getDeviceInfo(device.id);
                if (info.probed && (!device.name || info.name == *device.name)) return info;
            }
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
                if (info.probed && device.name && info.name == *device.name) return info;
            }
        } catch (...) {
        }
        return std::nullopt;
    }

    RtAudio::Api audio_api_;
    RtMidi::Api midi_api_;
};

} // namespace

std::unique_ptr<Devices> make_rt_devices() {
    return std::make_unique<RtDevices>();
}

} // namespace audio
