// The devices of this machine without a JACK server: RtAudio for the output
// stream that clocks the engine (PulseAudio, or ALSA where RtAudio has no
// PulseAudio), RtMidi on ALSA for the ports. Both always name their API.
// Their JACK side serves only to measure what the JACK engine gains. The
// only file that sees RtAudio or RtMidi.

#include "devices.h"
#include "engine.h"

#include <RtAudio.h>
#include <RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;

// On a JACK server a message queued on a port waits for the server's next
// cycle, and closing the port drops what is still queued: closing waits
// this long after the last message (two periods of any usual size).
constexpr std::chrono::milliseconds JACK_DELIVERY = 100ms;

// ---- Errors -----------------------------------------------------------------------------

// RtAudio's error callback carries no context: a stream being opened
// collects its error here, and a running one learns that its device failed.
// One stream at a time is opened or runs.
std::mutex error_mutex;
bool opening = false;
std::string open_error;
std::string* running_error = nullptr; // the running stream's, under error_mutex

void on_stream_error(RtAudioError::Type type, const std::string& text) {
    try {
        if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
        std::lock_guard lock(error_mutex);
        if (opening) {
            open_error = text;
        } else if (running_error != nullptr && running_error->empty()) {
            *running_error = text.empty() ? std::string("the audio device failed") : text;
        }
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
        {
            std::lock_guard lock(error_mutex);
            if (running_error == &error_) running_error = nullptr;
        }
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
        {
            std::lock_guard lock(error_mutex);
            running_error = &error_;
        }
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
        // A JACK server closes our client without any error callback.
        if (jack_ && !audio_.isStreamOpen()) return std::string("JACK server shut down");
        std::lock_guard lock(error_mutex);
        if (!error_.empty()) return error_;
        return std::nullopt;
    }
    std::chrono::microseconds cycle() const override {
        const double rate = const_cast<RtAudio&>(audio_).getStreamSampleRate();
        if (!(rate > 0) || frames_ == 0) return std::chrono::microseconds(0);
        return std::chrono::microseconds(static_cast<long long>(1e6 * frames_ / rate));
    }

  private:
    RtAudio audio_;
    std::pair<Renderer*, unsigned> target_;
    bool jack_;
    unsigned frames_ = 0;
    std::string error_; // under error_mutex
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
        // Closed first: closing ends the library's input thread, so no
        // message is in flight when the callback is taken away, and the
        // context it uses goes last.
        try {
            in_->closePort();
            in_->cancelCallback();
        } catch (...) {
        }
        in_.reset();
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
        // The note-offs of a release just before a close or a quit must
        // still be carried (on JACK they wait for the next cycle).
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

// A port's name as it is kept: ALSA's client and port numbers left out.
std::string stable_name(RtMidi::Api api, const std::string& name) {
    return api == RtMidi::LINUX_ALSA ? without_client_numbers(name) : name;
}

template <typename Port> std::vector<std::string> port_names(Port& port, RtMidi::Api api) {
    std::vector<std::string> names;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string name = stable_name(api, port.getPortName(i));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

template <typename Port>
std::optional<unsigned> port_index(Port& port, RtMidi::Api api, const std::string& name) {
    const std::string wanted = stable_name(api, name);
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i)
        if (stable_name(api, port.getPortName(i)) == wanted) return i;
    return std::nullopt;
}

// ---- The devices ------------------------------------------------------------------------

class RtDevices final : public Devices {
  public:
    explicit RtDevices(bool on_jack) {
        if (on_jack) {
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

    std::string engine_name() const override {
        if (audio_api_ == RtAudio::UNIX_JACK) return "RtAudio + RtMidi on JACK";
        return std::string(audio_api_ == RtAudio::LINUX_PULSE ? "PulseAudio" : "ALSA") +
               " + ALSA MIDI";
    }
    std::string stable_port_name(const std::string& name) const override {
        return stable_name(midi_api_, name);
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
            if (RtMidiIn* in = lister(list_in_)) return port_names(*in, midi_api_);
        } catch (...) {
        }
        return {};
    }

    std::vector<std::string> midi_output_names() override {
        try {
            if (RtMidiOut* out = lister(list_out_)) return port_names(*out, midi_api_);
        } catch (...) {
        }
        return {};
    }

    std::unique_ptr<MidiInputConnection> open_midi_input(const std::string& port,
                                                         MidiHandler handler) override {
        try {
            auto context = std::make_unique<InputContext>(InputContext{std::move(handler)});
            auto in = std::make_unique<RtMidiIn>(midi_api_, MIDI_CLIENT);
            in->setErrorCallback(on_midi_error);
            std::optional<unsigned> index = port_index(*in, midi_api_, port);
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
            std::optional<unsigned> index = port_index(*out, midi_api_, port);
            if (!index) return nullptr;
            out->openPort(*index, MIDI_OUT_NAME);
            if (!out->isPortOpen()) return nullptr;
            // The ALSA sequencer takes a message when it is sent.
            const std::chrono::nanoseconds delivery =
                midi_api_ == RtMidi::UNIX_JACK ? JACK_DELIVERY : std::chrono::nanoseconds{};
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

    // One client for listing the ports, kept: the ports are listed every
    // second. Where the MIDI system cannot be reached (no sequencer), it is
    // tried again only now and then, which keeps its library's complaints
    // rare.
    template <typename Port> Port* lister(std::unique_ptr<Port>& port) {
        if (port) return port.get();
        const auto now = std::chrono::steady_clock::now();
        if (now < lister_retry_) return nullptr;
        try {
            port = std::make_unique<Port>(midi_api_, MIDI_CLIENT);
            port->setErrorCallback(on_midi_error);
            return port.get();
        } catch (...) {
            lister_retry_ = now + 30s;
            return nullptr;
        }
    }

    RtAudio::Api audio_api_;
    RtMidi::Api midi_api_;
    std::unique_ptr<RtMidiIn> list_in_;
    std::unique_ptr<RtMidiOut> list_out_;
    std::chrono::steady_clock::time_point lister_retry_{};
};

} // namespace

std::unique_ptr<Devices> make_rt_devices() {
    return std::make_unique<RtDevices>(false);
}

std::unique_ptr<Devices> make_rt_devices_on_jack() {
    return std::make_unique<RtDevices>(true);
}

} // namespace audio
