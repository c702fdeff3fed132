/*
 * Devices acts as the backend and hands out Stream, Output and Input objects that report back into
 * it. A Stream registers as the owner's live stream, an Output appends to the SentPort of its
 * port, and an Input takes its handler out of the map when destroyed. They hold references into
 * Devices, so it must outlive them. Unless real_clock is set, no thread runs here: the test calls
 * render to run the engine's renderer, and deliver to run an input's handler.
 */
#pragma once
// Devices and a clock for the engine's tests: a table of audio devices whose
// streams are driven by hand, MIDI ports that record what was sent to them,
// and inputs whose messages the test delivers.

#include "audio/audio.h"
#include "audio/devices.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct Clock {
    // Shared, so copies of this Clock and the functions it handed out all read one time.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    // The lambda copies the pointer, not the value: a function handed out earlier sees later
    // advances and stays usable after this Clock is gone.
    audio::Clock function() const {
        return [now = now] { return now->load(); };
    }
    // Load and store are separate steps, so only one thread at a time may advance; others may read
    // meanwhile. From the initial 1000, advance(250) makes every handed-out function return 1250.
    void advance(double ms) { now->store(now->load() + ms); }
};

// One row of Devices::table, whose index serves as the device id. A Stream copies its row, so
// editing the table affects later opens but not a stream already open.
struct AudioDevice {
    std::string name;
    std::vector<audio::ConfigRange> configs;
    std::optional<audio::DefaultConfig> defaults = audio::DefaultConfig{2, 44100};
    bool can_output = true;
    bool name_readable = true;
    // Rates the device refuses to open at.
    std::vector<std::uint32_t> refused_rates;
    // Refuses any request whose buffer is not 0; a request with buffer 0 can still open.
    bool refuse_fixed_buffer = false;
    // The open succeeds and is counted; the failure shows only when start is called.
    bool refuse_start = false;
    std::optional<std::uint32_t> imposed_frames;
};

// Stream refers to Devices and Devices creates Streams, so Stream's constructor and destructor are
// defined at the end, where Devices is complete.
class Devices;

class Stream final : public audio::Stream {
  public:
    Stream(Devices& owner, audio::Renderer& renderer, audio::StreamRequest request,
           const AudioDevice& device);
    ~Stream() override;
    bool start(std::string& error) override {
        if (device_.refuse_start) {
            error = "refused to start";
            return false;
        }
        started = true;
        return true;
    }
    double rate() const override { return request.rate; }
    std::optional<std::uint32_t> imposed_frames() const override { return device_.imposed_frames; }
    // The test simulates a loss by setting lost_reason; until then there is none to report.
    std::optional<std::string> lost() const override { return lost_reason; }
    // Rendered by the test, on its own thread: nothing to wait for.
    std::chrono::microseconds cycle() const override { return {}; }

    // One device buffer of `frames` frames through the engine.
    std::vector<float> render(std::size_t frames, float fill = 1.0f) {
        // The renderer gets a count of samples, not frames: 256 frames at 2 channels make 512. The
        // non-zero fill lets a test tell samples the renderer left alone from silence it wrote.
        std::vector<float> samples(frames * request.channels, fill);
        renderer.render(samples.data(), samples.size());
        return samples;
    }

    Devices& owner;
    audio::Renderer& renderer;
    audio::StreamRequest request;
    bool started = false;
    std::optional<std::string> lost_reason;

  private:
    AudioDevice device_;
};

// Belongs to Devices::sent and outlives each connection, so messages add up across closing and
// reopening a port.
struct SentPort {
    std::vector<std::vector<std::uint8_t>> messages;
    int opened = 0, closed = 0;
    // Guards `messages` where a clock thread of the engine sends.
    std::mutex mutex;
    // A snapshot taken under the lock, so a test can look at it while another thread goes on
    // sending.
    std::vector<std::vector<std::uint8_t>> copy() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

class Output final : public audio::MidiOutputConnection {
  public:
    Output(SentPort& port, int& closes) : port_(port), closes_(closes) {}
    // Destruction is the close: it counts once for this port and once in the total over all ports.
    ~Output() override { ++port_.closed, ++closes_; }
    void send(const std::uint8_t* bytes, std::size_t length) noexcept override {
        // The bytes are copied into the record, so the caller may reuse its buffer at once.
        std::lock_guard lock(port_.mutex);
        port_.messages.emplace_back(bytes, bytes + length);
    }

  private:
    SentPort& port_;
    int& closes_;
};

class Input final : public audio::MidiInputConnection {
  public:
    Input(std::map<std::string, audio::MidiHandler>& open, std::string name)
        : open_(open), name_(std::move(name)) {}
    // Entries are keyed by name alone, so an old connection must be gone before its port is opened
    // again, or its end would remove the new handler.
    ~Input() override { open_.erase(name_); }

  private:
    std::map<std::string, audio::MidiHandler>& open_;
    std::string name_;
};

class Devices final : public audio::Devices {
  public:
    std::vector<AudioDevice> table;
    // Unset, or beyond the end of the table, means there is no default output.
    std::optional<std::size_t> default_index = 0;
    // Makes devices() return nullopt, which differs from the empty list an empty table gives.
    bool list_fails = false;
    std::vector<std::string> inputs, outputs;
    // Each Output keeps a reference to its SentPort; map elements stay put when other ports are
    // added.
    std::map<std::string, SentPort> sent;
    std::map<std::string, audio::MidiHandler> open_inputs;
    int input_opens = 0, output_closes = 0;
    Stream* stream = nullptr; // the live stream, if any
    // Counts successful open_stream calls only; internal clocks have their own counter.
    int streams_opened = 0;
    int internal_clocks = 0;
    // The engine's own clock thread, not a stream the test renders.
    bool real_clock = false;
    // Port names that carry a session's numbers lose them, as on ALSA.
    bool numbered_names = false;

    std::string engine_name() const override { return "Test audio + Test MIDI"; }
    std::string stable_port_name(const std::string& name) const override {
        return numbered_names ? audio::without_client_numbers(name) : name;
    }
    std::unique_ptr<audio::Stream> open_internal_clock(audio::Renderer& renderer,
                                                       std::uint32_t rate,
                                                       std::uint32_t frames) override {
        // Counted before the branch, so real and hand-driven clocks both show. A hand-driven one
        // is a Stream and so becomes the live stream too.
        ++internal_clocks;
        if (real_clock) return audio::Devices::open_internal_clock(renderer, rate, frames);
        AudioDevice clock;
        clock.name = "internal clock";
        return std::make_unique<Stream>(*this, renderer, audio::StreamRequest{2, rate, frames},
                                        clock);
    }

    std::optional<std::vector<audio::Device>> devices() override {
        if (list_fails) return std::nullopt;
        std::vector<audio::Device> list;
        for (std::size_t i = 0; i < table.size(); ++i)
            list.push_back(describe(i));
        return list;
    }
    std::optional<audio::Device> default_output() override {
        if (!default_index || *default_index >= table.size()) return std::nullopt;
        return describe(*default_index);
    }
    std::optional<std::vector<audio::ConfigRange>> output_configs(const audio::Device& d) override {
        // The id indexes the table unchecked, so a Device is valid only while its row exists.
        return table[d.id].configs;
    }
    std::optional<audio::DefaultConfig> default_output_config(const audio::Device& d) override {
        return table[d.id].defaults;
    }
    std::unique_ptr<audio::Stream> open_stream(const audio::Device& d,
                                               const audio::StreamRequest& request,
                                               audio::Renderer& renderer,
                                               std::string& error) override {
        const AudioDevice& dev = table[d.id];
        if ((dev.refuse_fixed_buffer && request.buffer != 0) ||
            std::find(dev.refused_rates.begin(), dev.refused_rates.end(), request.rate) !=
                dev.refused_rates.end()) {
            // The text names the rate even when the buffer was the reason: 48000 with buffer 256
            // on a device refusing fixed buffers gives "refused 48000".
            error = "refused " + std::to_string(request.rate);
            return nullptr;
        }
        ++streams_opened;
        return std::make_unique<Stream>(*this, renderer, request, dev);
    }
    std::vector<std::string> midi_input_names() override { return inputs; }
    std::vector<std::string> midi_output_names() override { return outputs; }
    std::unique_ptr<audio::MidiInputConnection>
    open_midi_input(const std::string& port, audio::MidiHandler handler) override {
        ++input_opens;
        open_inputs[port] = std::move(handler);
        return std::make_unique<Input>(open_inputs, port);
    }
    std::unique_ptr<audio::MidiOutputConnection>
    open_midi_output(const std::string& port) override {
        // The first open of a port creates its record; the name is not checked against outputs.
        ++sent[port].opened;
        return std::make_unique<Output>(sent[port], output_closes);
    }
    // A message arriving at an open input port.
    void deliver(const std::string& port, std::vector<std::uint8_t> bytes) {
        // The handler runs on the caller's thread; at() throws if the port is not open.
        open_inputs.at(port)(bytes);
    }

  private:
    audio::Device describe(std::size_t i) const {
        audio::Device d;
        d.id = static_cast<std::uint32_t>(i);
        if (table[i].name_readable) d.name = table[i].name;
        d.can_output = table[i].can_output;
        return d;
    }
};

inline Stream::Stream(Devices& o, audio::Renderer& r, audio::StreamRequest req,
                      const AudioDevice& device)
    : owner(o), renderer(r), request(req), device_(device) {
    // The newest stream wins, even while an older one still exists.
    owner.stream = this;
}
inline Stream::~Stream() {
    // If a new stream was opened before this one was destroyed, the pointer already names the new
    // one and must stay.
    if (owner.stream == this) owner.stream = nullptr;
}

} // namespace fake
