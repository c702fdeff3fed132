#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace audio {
namespace {

constexpr std::uint8_t TEST_NOTE_ON[3] = {0x90, 0x3C, 0x64};
constexpr std::uint8_t TEST_NOTE_OFF[3] = {0x80, 0x3C, 0x00};
constexpr double TEST_NOTE_MS = 400;
constexpr double ACTIVITY_MS = 150;

std::uint32_t saturate_u32(double x) {
    if (!(x > 0)) return 0;
    if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void report_to_stderr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

bool is_own_port(std::string_view name) {
    // The client part: "Tonwick", or "Tonwick-NN" when the library renamed a
    // second client of that name.
    std::string_view client = name, port = name;
    if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        client = name.substr(0, colon);
        port = name.substr(colon + 1);
    }
    constexpr std::string_view base = "Tonwick";
    if (client.substr(0, base.size()) != base) return false;
    std::string_view suffix = client.substr(base.size());
    if (!suffix.empty()) {
        if (suffix[0] != '-' || suffix.size() == 1) return false;
        for (char c : suffix.substr(1))
            if (c < '0' || c > '9') return false;
    }
    for (std::string_view own : {std::string_view(MIDI_IN_NAME), std::string_view(MIDI_OUT_NAME)}) {
        if (port.substr(0, own.size()) == own &&
            (port.size() == own.size() || port[own.size()] == ' '))
            return true;
    }
    return false;
}

// ---- Shared ----------------------------------------------------------------------------

Shared::Shared(Clock c) : clock(std::move(c)), collector(clock()) {}

std::vector<std::string> Shared::active_inputs() {
    const double now = clock();
    std::vector<std::string> names;
    std::lock_guard lock(activity_mutex);
    for (const auto& [name, at] : activity)
        if (std::floor(now - at) < ACTIVITY_MS) names.push_back(name);
    return names;
}

void Shared::on_midi_input(const std::string& port, std::span<const std::uint8_t> bytes) noexcept {
    try {
        if (bytes.empty()) return;
        const double now = clock();
        if (bytes[0] <= 0xF7) {
            {
                std::lock_guard lock(activity_mutex);
                activity[port] = now;
            }
            // System exclusive shows as activity and goes no further.
            if (bytes[0] == 0xF0) return;
        }
        std::lock_guard lock(collector_mutex);
        collector.add(bytes.data(), bytes.size(), now);
    } catch (...) {
        // A MIDI thread must never unwind into the library.
    }
}

// ---- Processor -------------------------------------------------------------------------

Processor::Processor(std::shared_ptr<Shared> shared, const clap_plugin_t* plugin,
                     std::uint16_t channels)
    : shared_(std::move(shared)), plugin_(plugin), channels_(channels), left_(MAX_FRAMES, 0.0f),
      right_(MAX_FRAMES, 0.0f) {
    clap_events_.reserve(EVENT_ROOM);
    out_.reserve(EVENT_ROOM);
    in_list_.ctx = this;
    in_list_.size = input_size;
    in_list_.get = input_get;
    out_list_.ctx = this;
    out_list_.try_push = output_push;
    channel_ptrs_ = {left_.data(), right_.data()};
    output_buffer_.data32 = channel_ptrs_.data();
    output_buffer_.channel_count = 2;
}

std::uint32_t Processor::input_size(const clap_input_events_t* list) noexcept {
    return static_cast<std::uint32_t>(
        static_cast<const Processor*>(list->ctx)->clap_events_.size());
}

const clap_event_header_t* Processor::input_get(const clap_input_events_t* list,
                                                std::uint32_t index) noexcept {
    const auto* self = static_cast<const Processor*>(list->ctx);
    if (index >= self->clap_events_.size()) return nullptr;
    return &self->clap_events_[index].header;
}

bool Processor::output_push(const clap_output_events_t* list,
                            const clap_event_header_t* event) noexcept {
    auto* self = static_cast<Processor*>(list->ctx);
    if (event == nullptr) return false;
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_MIDI)
        return true; // values, gestures and note events have no place here
    if (event->size < sizeof(clap_event_midi_t)) return false;
    if (self->out_.size() == self->out_.capacity()) return false; // full: refused, never grown
    const auto* midi = reinterpret_cast<const clap_event_midi_t*>(event);
    self->out_.push_back({midi->data[0], midi->data[1], midi->data[2]});
    return true;
}

void Processor::render(float* samples, std::size_t count) noexcept {
    const std::size_t channels = channels_ == 0 ? 1 : channels_;
    std::size_t frames = count < channels ? 0 : count / channels;
    while (frames > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, MAX_FRAMES));
        process(n);
        frames -= n;
    }
    std::fill(samples, samples + count, 0.0f);
}

void Processor::process(std::uint32_t frames) noexcept {
    events_.clear();
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.take_block(shared_->clock(), frames, events_);
    }
    clap_events_.clear();
    for (const MidiEntry& e : events_) {
        clap_event_midi_t ev{};
        ev.header.size = sizeof(clap_event_midi_t);
        ev.header.time = static_cast<std::uint32_t>(e.offset);
        ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        ev.header.type = CLAP_EVENT_MIDI;
        ev.header.flags = 0;
        ev.port_index = 0;
        ev.data[0] = e.bytes[0];
        ev.data[1] = e.bytes[1];
        ev.data[2] = e.bytes[2];
        clap_events_.push_back(ev);
    }
    out_.clear();

    if (!started_ && plugin_ != nullptr) {
        started_ = true;
        if (plugin_->start_processing != nullptr) plugin_->start_processing(plugin_);
    }
    clap_process_t p{};
    p.steady_time = static_cast<std::int64_t>(steady_time_);
    p.frames_count = frames;
    p.transport = nullptr;
    p.audio_inputs = nullptr;
    p.audio_inputs_count = 0;
    p.audio_outputs = &output_buffer_;
    p.audio_outputs_count = 1;
    p.in_events = &in_list_;
    p.out_events = &out_list_;
    if (plugin_ != nullptr && plugin_->process != nullptr) plugin_->process(plugin_, &p);
    steady_time_ += frames;

    if (out_.empty()) return;
    std::lock_guard lock(shared_->output_mutex);
    if (!shared_->output) return;
    for (const auto& m : out_)
        shared_->output->send(m.data(), message_length(m[0]));
}

// ---- Audio -----------------------------------------------------------------------------

Audio::Audio(Devices& devices, const clap_plugin_t* plugin, Clock clock, Reporter report)
    : devices_(devices), plugin_(plugin),
      report_(report ? std::move(report) : Reporter(report_to_stderr)),
      shared_(std::make_shared<Shared>(std::move(clock))) {}

Audio::~Audio() {
    if (!devices_lost_) shutdown();
}

std::optional<Device> Audio::find_output_device(const std::string& name) {
    if (name.empty()) return devices_.default_output();
    std::optional<std::vector<Device>> list = devices_.devices();
    if (!list) return std::nullopt;
    for (const Device& d : *list)
        if (d.can_output && d.name && *d.name == name) return d;
    return devices_.default_output();
}

DeviceOptions Audio::device_options(const std::string& output) {
    std::optional<Device> device = find_output_device(output);
    if (!device) return {{44100, 48000}, {512}};
    DeviceOptions options;
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
    if (auto configs = devices_.output_configs(*device)) {
        for (const ConfigRange& c : *configs) {
            for (std::uint32_t r : CANDIDATE_RATES)
                if (r >= c.min_rate && r <= c.max_rate &&
                    std::find(options.rates.begin(), options.rates.end(), r) == options.rates.end())
                    options.rates.push_back(r);
            if (c.buffers) {
                lo = std::min(lo, c.buffers->first);
                hi = std::max(hi, c.buffers->second);
            }
        }
    }
    std::sort(options.rates.begin(), options.rates.end());
    if (hi == 0) {
        options.buffers.assign(CANDIDATE_BUFFERS.begin(), CANDIDATE_BUFFERS.end());
    } else if (lo == hi) {
        // A device that fixes its buffer (a JACK server's period) offers that.
        options.buffers = {lo};
    } else {
        for (std::uint32_t b : CANDIDATE_BUFFERS)
            if (b >= lo && b <= hi) options.buffers.push_back(b);
    }
    return options;
}

std::vector<std::string> Audio::output_names() {
    std::vector<std::string> names;
    if (auto list = devices_.devices())
        for (const Device& d : *list)
            if (d.can_output && d.name) names.push_back(*d.name);
    return names;
}

std::vector<std::string> Audio::midi_input_names() {
    std::vector<std::string> names = devices_.midi_input_names();
    std::erase_if(names, [](const std::string& n) { return is_own_port(n); });
    return names;
}

std::vector<std::string> Audio::midi_output_names() {
    std::vector<std::string> names = devices_.midi_output_names();
    std::erase_if(names, [](const std::string& n) { return is_own_port(n); });
    return names;
}

void Audio::stop_stream() {
    if (!running_) return;
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.stop();
    }
    const bool started = running_->processor->started();
    running_->stream.reset(); // the render thread has left once this returns
    running_.reset();
    if (started && plugin_ != nullptr && plugin_->stop_processing != nullptr)
        plugin_->stop_processing(plugin_);
    // Nothing will end the notes the plug-in left sounding: end them here.
    std::lock_guard lock(shared_->output_mutex);
    if (shared_->output) shared_->output->release_all();
}

void Audio::deactivate() {
    if (!activated_) return;
    if (plugin_ != nullptr && plugin_->deactivate != nullptr) plugin_->deactivate(plugin_);
    activated_ = false;
}

void Audio::apply(DeviceConfig setup) {
    const bool lost = devices_lost_;
    devices_lost_ = false;
    // A change of MIDI ports alone leaves a running stream and the plug-in's
    // activation as they are: re-activation would drop what the plug-in holds.
    const bool audio_unchanged = !lost && running_ && !running_->stream->lost() &&
                                 setup.output == config_.output && setup.rate == config_.rate &&
                                 setup.buffer == config_.buffer;
    if (!audio_unchanged) apply_audio(setup);
    apply_midi(setup);
    config_ = std::move(setup);
}

void Audio::apply_audio(DeviceConfig& setup) {
    stop_stream();
    deactivate();

    std::optional<Device> device = find_output_device(setup.output);
    if (!device) {
        report_("audio error: no audio output device");
        return;
    }
    setup.output = device->name.value_or("");

    std::optional<DefaultConfig> defaults = devices_.default_output_config(*device);
    StreamRequest request;
    request.channels = defaults && defaults->channels > 0 ? defaults->channels : 2;
    const std::uint32_t device_rate = defaults ? defaults->rate : 48000;
    request.rate = setup.rate > 0 ? saturate_u32(setup.rate) : device_rate;
    request.buffer = setup.buffer;

    auto processor = std::make_unique<Processor>(shared_, plugin_, request.channels);
    std::string error;
    std::unique_ptr<Stream> stream = devices_.open_stream(*device, request, *processor, error);
    if (!stream && request.buffer != 0) {
        request.buffer = 0;
        stream = devices_.open_stream(*device, request, *processor, error);
    }
    // A device may refuse any rate but its own (a JACK server does).
    if (!stream && request.rate != device_rate) {
        request.rate = device_rate;
        stream = devices_.open_stream(*device, request, *processor, error);
    }
    if (!stream) {
        report_("audio error: " +
                (error.empty() ? std::string("the output stream could not be opened") : error));
        return;
    }

    // The plug-in runs at the rate the stream really has.
    const double rate = stream->rate();
    activated_ = plugin_ != nullptr && plugin_->activate != nullptr &&
                 plugin_->activate(plugin_, rate, 1, Processor::MAX_FRAMES);
    if (!activated_) {
        report_("audio error: the plug-in could not be activated at " +
                std::to_string(saturate_u32(rate)) + " Hz");
        return;
    }
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.reset(rate, shared_->clock(), true);
    }
    if (!stream->start(error)) {
        {
            std::lock_guard lock(shared_->collector_mutex);
            shared_->collector.stop();
        }
        stream.reset();
        deactivate();
        report_("audio error: " +
                (error.empty() ? std::string("the output stream did not start") : error));
        return;
    }
    setup.rate = static_cast<double>(saturate_u32(rate));
    if (std::optional<std::uint32_t> frames = stream->imposed_frames()) setup.buffer = *frames;
    running_ = std::make_unique<Running>();
    running_->processor = std::move(processor);
    running_->stream = std::move(stream);
}

void Audio::apply_midi(DeviceConfig& setup) {
    inputs_.clear();
    const std::vector<std::string> present = midi_input_names();
    std::vector<std::string> opened;
    for (const std::string& name : setup.midi_inputs) {
        if (!contains(present, name) || contains(opened, name)) continue;
        opened.push_back(name);
        auto connection = devices_.open_midi_input(
            name, [shared = shared_, name](std::span<const std::uint8_t> bytes) {
                shared->on_midi_input(name, bytes);
            });
        if (connection) inputs_.push_back(std::move(connection));
    }

    std::unique_ptr<OutputPort> next;
    if (!setup.midi_output.empty() && !is_own_port(setup.midi_output)) {
        if (contains(midi_output_names(), setup.midi_output)) {
            if (auto connection = devices_.open_midi_output(setup.midi_output))
                next = std::make_unique<OutputPort>(std::move(connection), next_output_id_++);
            else
                setup.midi_output.clear();
        }
        // An absent port keeps its name: a later apply opens it once present.
    } else {
        setup.midi_output.clear();
    }
    replace_output(std::move(next));
}

void Audio::replace_output(std::unique_ptr<OutputPort> next) {
    std::unique_ptr<OutputPort> old;
    {
        std::lock_guard lock(shared_->output_mutex);
        old = std::move(shared_->output);
        shared_->output = std::move(next);
    }
    // The render thread no longer reaches the old port: end its notes and
    // close it without holding the lock that thread waits on.
    if (old) old->release_all();
}

void Audio::shutdown() {
    if (devices_lost_) return;
    inputs_.clear();
    stop_stream();
    replace_output(nullptr);
    deactivate();
    pending_note_offs_.clear();
}

void Audio::send_test_note() {
    std::lock_guard lock(shared_->output_mutex);
    if (!shared_->output) return;
    shared_->output->send(TEST_NOTE_ON, 3);
    pending_note_offs_.push_back({shared_->output->id(), shared_->clock() + TEST_NOTE_MS});
}

void Audio::tick() {
    if (running_ && !devices_lost_)
        if (std::optional<std::string> reason = running_->stream->lost()) lose_devices(*reason);
    if (pending_note_offs_.empty()) return;
    const double now = shared_->clock();
    std::lock_guard lock(shared_->output_mutex);
    std::erase_if(pending_note_offs_, [&](const PendingNoteOff& p) {
        if (p.due_ms > now) return false;
        OutputPort* out = shared_->output.get();
        // Only to the connection that got the note-on, and only while the
        // note still sounds there.
        if (out != nullptr && out->id() == p.output_id && out->notes().sounding(0, 0x3C))
            out->send(TEST_NOTE_OFF, 3);
        return true;
    });
}

namespace {

// Objects of a device that went away: never destroyed (their libraries crash
// tearing them down), but kept reachable for the life of the process, so a
// leak checker sees them held rather than lost. Main thread only.
void keep_for_good(void* object) {
    static auto* const kept = new std::vector<void*>;
    if (object != nullptr) kept->push_back(object);
}

} // namespace

void Audio::lose_devices(const std::string& reason) {
    report_("audio error: " + reason);
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.stop();
    }
    // The device took the stream and every port of ours with it; tearing
    // those objects down now would crash the libraries, so they are let go.
    keep_for_good(running_.release());
    for (auto& input : inputs_)
        keep_for_good(input.release());
    inputs_.clear();
    std::unique_ptr<OutputPort> output;
    {
        std::lock_guard lock(shared_->output_mutex);
        output = std::move(shared_->output);
    }
    if (output) keep_for_good(output->abandon());
    pending_note_offs_.clear();
    devices_lost_ = true;
}

} // namespace audio
