#include "audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

namespace audio {
namespace {

constexpr std::uint8_t TEST_NOTE_ON[3] = {0x90, 0x3C, 0x64};
constexpr std::uint8_t TEST_NOTE_OFF[3] = {0x80, 0x3C, 0x00};
constexpr double TEST_NOTE_MS = 400;
constexpr double ACTIVITY_MS = 150;
// The internal clock's rate and buffer when none is chosen.
constexpr std::uint32_t CLOCK_RATE = 48000;
constexpr std::uint32_t CLOCK_BUFFER = 512;

using namespace std::chrono_literals;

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

// How long to wait for a render thread to answer: a few of its buffers, and
// nothing for a stream without a thread of its own.
std::chrono::milliseconds answer_limit(const Stream& stream) {
    const auto cycle = stream.cycle();
    if (cycle.count() <= 0) return 0ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(3 * cycle) + 50ms;
}

// Objects of a device that failed: never destroyed (their libraries may
// hang or crash tearing them down, and a stalled thread may still hold
// them), but kept reachable for the life of the process, so a leak checker
// sees them held rather than lost. Main thread only.
template <typename T> void keep_for_good(std::unique_ptr<T> object) {
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    if (object) kept->push_back(std::shared_ptr<void>(object.release(), [](void*) {}));
}

} // namespace

std::string without_client_numbers(std::string_view name) {
    // "... 20:0": a blank, digits, a colon and digits at the very end.
    std::size_t end = name.size(), i = end;
    auto digits = [&] {
        const std::size_t stop = i;
        while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9')
            --i;
        return i < stop;
    };
    if (!digits() || i == 0 || name[i - 1] != ':') return std::string(name);
    --i;
    if (!digits() || i == 0 || name[i - 1] != ' ') return std::string(name);
    end = i - 1;
    return std::string(name.substr(0, end));
}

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
    : shared_(std::move(shared)), channels_(channels), gate_(plugin), runner_(plugin, MAX_FRAMES) {}

void Processor::render(float* samples, std::size_t count) noexcept {
    renders_.fetch_add(1, std::memory_order_relaxed);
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
    ProcessGate::Cycle cycle(gate_);
    if (!cycle.run()) return;
    events_.clear();
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.take_block(shared_->clock(), frames, events_);
    }
    runner_.clear_input();
    for (const MidiEntry& e : events_)
        runner_.add_input(static_cast<std::uint32_t>(e.offset), e.bytes.data());
    runner_.process(frames);

    if (runner_.output().empty()) return;
    std::lock_guard lock(shared_->output_mutex);
    if (!shared_->output) return;
    for (const TimedMidi& m : runner_.output())
        shared_->output->send(m.bytes.data(), message_length(m.bytes[0]));
}

// ---- Audio -----------------------------------------------------------------------------

Audio::Audio(Devices& devices, const clap_plugin_t* plugin, Clock clock, Reporter report)
    : devices_(devices), plugin_(plugin),
      report_(report ? std::move(report) : Reporter(report_to_stderr)),
      shared_(std::make_shared<Shared>(std::move(clock))) {}

Audio::Audio(std::unique_ptr<Devices> devices, const clap_plugin_t* plugin)
    : owned_devices_(std::move(devices)), devices_(*owned_devices_), plugin_(plugin),
      report_(report_to_stderr), shared_(std::make_shared<Shared>(epoch_ms)) {}

Audio::~Audio() {
    shutdown();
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
    // No device: the internal clock runs at any buffer size.
    if (!device) return {{44100, 48000}, {CANDIDATE_BUFFERS.begin(), CANDIDATE_BUFFERS.end()}};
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
        // A device that fixes its buffer offers that.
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

EngineStatus Audio::status() {
    EngineStatus s;
    s.engine = on_internal_clock() ? ENGINE_INTERNAL_CLOCK : devices_.engine_name();
    s.problem = problem_;
    if (running_) {
        s.clock = running_->internal ? std::string("internal clock") : config_.output;
        s.rate = running_->rate;
        s.buffer = running_->buffer;
    }
    for (const std::string& name : config_.midi_inputs)
        if (std::any_of(inputs_.begin(), inputs_.end(),
                        [&](const auto& i) { return i.first == name; }) &&
            !contains(s.connected_inputs, name))
            s.connected_inputs.push_back(name);
    std::lock_guard lock(shared_->output_mutex);
    s.output_connected = shared_->output != nullptr;
    return s;
}

void Audio::stop_stream() {
    if (!running_) return;
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.stop();
    }
    // The render thread stops processing itself, then goes with its stream.
    running_->processor->gate().close(answer_limit(*running_->stream));
    running_->stream.reset();
    running_->processor->gate().finish();
    running_.reset();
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
    // Ports are known by their stable names, also those stored by earlier
    // versions with a session's numbers in them.
    for (std::string& name : setup.midi_inputs)
        name = devices_.stable_port_name(name);
    setup.midi_output = devices_.stable_port_name(setup.midi_output);
    if (is_own_port(setup.midi_output)) setup.midi_output.clear();

    // A change of MIDI ports alone leaves a running stream and the plug-in's
    // activation as they are: re-activation would drop what the plug-in
    // holds. So does an apply on the internal clock while there is still no
    // device to try.
    const bool same_choice = setup.output == config_.output && setup.rate == config_.rate &&
                             setup.buffer == config_.buffer;
    bool audio_unchanged = running_ && same_choice && problem_.empty();
    if (running_ && running_->internal && same_choice && !find_output_device(setup.output))
        audio_unchanged = true;
    if (audio_unchanged) {
        setup.output = config_.output;
        setup.rate = config_.rate;
        setup.buffer = config_.buffer;
    } else {
        apply_audio(setup);
    }
    apply_midi(setup);
    config_ = std::move(setup);
}

void Audio::apply_audio(DeviceConfig& setup) {
    stop_stream();
    deactivate();
    problem_.clear();

    std::optional<Device> device = find_output_device(setup.output);
    if (!device) {
        report_("audio error: no audio output device");
        start_internal_clock(setup);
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
    // A device may refuse any rate but its own.
    if (!stream && request.rate != device_rate) {
        request.rate = device_rate;
        stream = devices_.open_stream(*device, request, *processor, error);
    }
    if (!stream) {
        report_("audio error: " +
                (error.empty() ? std::string("the output stream could not be opened") : error));
        start_internal_clock(setup);
        return;
    }
    const double rate = stream->rate();
    const std::uint32_t frames = stream->imposed_frames().value_or(request.buffer);
    if (!run_stream(std::move(processor), std::move(stream), false, frames)) {
        // A plug-in that refused is not asked again on another clock.
        if (problem_.empty()) start_internal_clock(setup);
        return;
    }
    setup.rate = static_cast<double>(saturate_u32(rate));
    if (std::optional<std::uint32_t> imposed = running_->stream->imposed_frames())
        setup.buffer = *imposed;
}

bool Audio::run_stream(std::unique_ptr<Processor> processor, std::unique_ptr<Stream> stream,
                       bool internal, std::uint32_t buffer) {
    // The plug-in runs at the rate the stream really has.
    const double rate = stream->rate();
    activated_ = plugin_ != nullptr && plugin_->activate != nullptr &&
                 plugin_->activate(plugin_, rate, 1, Processor::MAX_FRAMES);
    if (!activated_) {
        problem_ =
            "the plug-in could not be activated at " + std::to_string(saturate_u32(rate)) + " Hz";
        report_("audio error: " + problem_);
        return false;
    }
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.reset(rate, shared_->clock(), true);
    }
    processor->gate().open();
    std::string error;
    if (!stream->start(error)) {
        {
            std::lock_guard lock(shared_->collector_mutex);
            shared_->collector.stop();
        }
        processor->gate().close(0ms);
        stream.reset();
        processor->gate().finish();
        deactivate();
        report_("audio error: " +
                (error.empty() ? std::string("the output stream did not start") : error));
        return false;
    }
    running_ = std::make_unique<Running>();
    running_->processor = std::move(processor);
    running_->stream = std::move(stream);
    running_->internal = internal;
    running_->rate = saturate_u32(rate);
    running_->buffer = buffer;
    running_->renders_seen_ms = shared_->clock();
    return true;
}

void Audio::start_internal_clock(const DeviceConfig& setup) {
    // The chosen rate and buffer, else the usual ones.
    const std::uint32_t chosen = saturate_u32(sane_rate(setup.rate));
    const std::uint32_t rate = chosen != 0 ? chosen : CLOCK_RATE;
    const std::uint32_t buffer =
        setup.buffer != 0 ? std::min(setup.buffer, Processor::MAX_FRAMES) : CLOCK_BUFFER;
    auto processor = std::make_unique<Processor>(shared_, plugin_, 2);
    std::unique_ptr<Stream> clock = devices_.open_internal_clock(*processor, rate, buffer);
    if (!clock) {
        report_("audio error: the internal clock could not be made");
        return;
    }
    run_stream(std::move(processor), std::move(clock), true, buffer);
}

void Audio::reset_plugin_notes() {
    if (!running_) return;
    ProcessGate& gate = running_->processor->gate();
    gate.request_reset();
    gate.wait_reset(answer_limit(*running_->stream));
}

void Audio::apply_midi(const DeviceConfig& setup) {
    // Inputs: those chosen and present, each once; the others closed.
    const std::vector<std::string> present = midi_input_names();
    std::vector<std::string> wanted;
    for (const std::string& name : setup.midi_inputs)
        if (contains(present, name) && !contains(wanted, name) && !is_own_port(name))
            wanted.push_back(name);
    const std::size_t before = inputs_.size();
    std::erase_if(inputs_, [&](const auto& input) { return !contains(wanted, input.first); });
    const bool input_closed = inputs_.size() != before;
    for (const std::string& name : wanted) {
        if (std::any_of(inputs_.begin(), inputs_.end(),
                        [&](const auto& i) { return i.first == name; }))
            continue;
        auto connection = devices_.open_midi_input(
            name, [shared = shared_, name](std::span<const std::uint8_t> bytes) {
                shared->on_midi_input(name, bytes);
            });
        if (connection) inputs_.emplace_back(name, std::move(connection));
    }

    // The output: kept while it stays chosen and present. An absent port
    // keeps its name: it is opened once present.
    const bool open = [&] {
        std::lock_guard lock(shared_->output_mutex);
        return shared_->output != nullptr;
    }();
    const bool present_output =
        !setup.midi_output.empty() && contains(midi_output_names(), setup.midi_output);
    const bool keep = open && output_name_ == setup.midi_output && present_output;
    // Notes the plug-in holds would never end where they were sent (or from
    // a keyboard that is gone): its notes start afresh, their ends sent
    // where they went.
    if ((open && !keep) || input_closed) reset_plugin_notes();
    if (keep) return;
    std::unique_ptr<OutputPort> next;
    if (present_output)
        if (auto connection = devices_.open_midi_output(setup.midi_output))
            next = std::make_unique<OutputPort>(std::move(connection), next_output_id_++);
    if (open || next) replace_output(std::move(next), setup.midi_output);
}

void Audio::replace_output(std::unique_ptr<OutputPort> next, const std::string& name) {
    std::unique_ptr<OutputPort> old;
    output_name_ = next ? name : std::string(); // main thread's own, kept outside the lock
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
    inputs_.clear();
    stop_stream();
    replace_output(nullptr, {});
    deactivate();
    pending_note_offs_.clear();
}

void Audio::send_test_note() {
    std::optional<std::uint64_t> sent_on;
    {
        std::lock_guard lock(shared_->output_mutex);
        if (!shared_->output) return;
        shared_->output->send(TEST_NOTE_ON, 3);
        sent_on = shared_->output->id();
    }
    // Remembered outside the lock the render thread waits on.
    pending_note_offs_.push_back({*sent_on, shared_->clock() + TEST_NOTE_MS});
}

void Audio::tick() {
    const double now = shared_->clock();
    if (running_ && !running_->internal) {
        if (std::optional<std::string> reason = running_->stream->lost()) {
            lose_stream(*reason);
        } else if (const std::uint64_t renders = running_->processor->renders();
                   renders != running_->renders_seen) {
            running_->renders_seen = renders;
            running_->renders_seen_ms = now;
        } else if (now - running_->renders_seen_ms >= SILENT_DEVICE_MS) {
            lose_stream("the audio device stopped");
        }
    }
    // Ports that came or went since: a chosen one that is back is opened.
    if (now - last_port_scan_ms_ >= PORT_SCAN_MS) {
        last_port_scan_ms_ = now;
        apply_midi(config_);
    }
    if (pending_note_offs_.empty()) return;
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

void Audio::lose_stream(const std::string& reason) {
    report_("audio error: " + reason);
    problem_ = "audio device lost: " + reason;
    {
        std::lock_guard lock(shared_->collector_mutex);
        shared_->collector.stop();
    }
    // A thread of the failed device may still hold the stream and its
    // render state: both are let go, never torn down. The gate stays shut,
    // so the plug-in is not called from there again.
    running_->processor->gate().close(0ms);
    running_->processor->gate().finish();
    keep_for_good(std::move(running_->stream));
    keep_for_good(std::move(running_->processor));
    running_.reset();
    {
        std::lock_guard lock(shared_->output_mutex);
        if (shared_->output) shared_->output->release_all();
    }
    deactivate();
    start_internal_clock(config_);
}

} // namespace audio
