/*
 * Runs a CLAP plug-in on an audio thread under the main thread's control. The main thread opens
 * the gate after activation; each audio cycle then makes a ProcessGate::Cycle, which starts, stops
 * or resets the plug-in as the atomics ask and tells whether it may be called. In such a cycle the
 * caller fills PluginRunner's input, calls process() and reads the output, which the plug-in
 * delivers through the C callbacks. Before deactivation the gate is closed, and finish() does what
 * no cycle was left to do.
 */
#include "plugin_runner.h"

#include <thread>

namespace audio {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passed; answers the last look.
template <typename Done> bool wait_for(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // A last look, so a condition met during the final sleep still counts. A limit of 0 never
        // sleeps.
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

// ---- ProcessGate -----------------------------------------------------------------------

void ProcessGate::open() {
    open_.store(true);
}

// started_ falls only inside a later cycle, so when none comes this waits the whole limit and
// answers false.
bool ProcessGate::close(std::chrono::milliseconds limit) {
    open_.store(false);
    // Sequentially consistent with the audio thread's inside_/open_ pair: a
    // cycle that saw the gate open is seen inside here.
    return wait_for([this] { return !inside_.load() && !started_.load(); }, limit);
}

void ProcessGate::finish() {
    open_.store(false);
    reset_.store(false);
    // The exchange makes sure stop_processing is called once at most, and not at all if a cycle
    // already did it.
    if (started_.exchange(false) && plugin_ != nullptr && plugin_->stop_processing != nullptr)
        plugin_->stop_processing(plugin_);
}

bool ProcessGate::wait_reset(std::chrono::milliseconds limit) const {
    return wait_for([this] { return !reset_.load(); }, limit);
}

ProcessGate::Cycle::Cycle(ProcessGate& gate) noexcept : gate_(gate) {
    // Before open_ is read: the other way round, close() could find nobody inside while this cycle
    // had already seen the gate open.
    gate_.inside_.store(true);
    const clap_plugin_t* plugin = gate_.plugin_;
    if (!gate_.open_.load()) {
        if (gate_.started_.load()) {
            if (plugin != nullptr && plugin->stop_processing != nullptr)
                plugin->stop_processing(plugin);
            gate_.started_.store(false);
        }
        return;
    }
    if (plugin == nullptr) return;
    if (!gate_.started_.load()) {
        // A plug-in that refuses is asked again next cycle.
        if (plugin->start_processing != nullptr && !plugin->start_processing(plugin)) return;
        gate_.started_.store(true);
    }
    if (gate_.reset_.load()) {
        if (plugin->reset != nullptr) plugin->reset(plugin);
        // Cleared after the plug-in's reset, so wait_reset() does not return early. A request made
        // while the gate is shut stays pending.
        gate_.reset_.store(false);
    }
    run_ = true;
}

// ---- PluginRunner ----------------------------------------------------------------------

PluginRunner::PluginRunner(const clap_plugin_t* plugin, std::uint32_t max_frames)
    : plugin_(plugin), max_frames_(max_frames == 0 ? 1 : max_frames), left_(max_frames_, 0.0f),
      right_(max_frames_, 0.0f) {
    // The only allocation for events: pushes stop at this capacity, so the audio thread never
    // grows the vectors.
    in_.reserve(EVENT_ROOM);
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

// Reads three bytes whatever the message, so shorter ones must come padded.
bool PluginRunner::add_input(std::uint32_t time, const std::uint8_t* bytes) noexcept {
    if (in_.size() == in_.capacity()) return false; // full: never grown here
    clap_event_midi_t ev{};
    ev.header.size = sizeof(clap_event_midi_t);
    ev.header.time = time;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_MIDI;
    ev.header.flags = 0;
    ev.port_index = 0;
    ev.data[0] = bytes[0];
    ev.data[1] = bytes[1];
    ev.data[2] = bytes[2];
    in_.push_back(ev);
    return true;
}

std::uint32_t PluginRunner::input_size(const clap_input_events_t* list) noexcept {
    return static_cast<std::uint32_t>(static_cast<const PluginRunner*>(list->ctx)->in_.size());
}

const clap_event_header_t* PluginRunner::input_get(const clap_input_events_t* list,
                                                   std::uint32_t index) noexcept {
    const auto* self = static_cast<const PluginRunner*>(list->ctx);
    if (index >= self->in_.size()) return nullptr;
    // The header is the event's first member, so the plug-in can cast back to the full MIDI event.
    return &self->in_[index].header;
}

bool PluginRunner::output_push(const clap_output_events_t* list,
                               const clap_event_header_t* event) noexcept {
    // `ctx` leads back to the runner, as the C callbacks have no object of their own.
    auto* self = static_cast<PluginRunner*>(list->ctx);
    if (event == nullptr) return false;
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_MIDI)
        return true; // values, gestures and note events have no place here
    if (event->size < sizeof(clap_event_midi_t)) return false;
    if (self->out_.size() == self->out_.capacity()) {
        self->refused_ = true;
        return false; // full: refused, never grown
    }
    const auto* midi = reinterpret_cast<const clap_event_midi_t*>(event);
    self->out_.push_back({midi->header.time, {midi->data[0], midi->data[1], midi->data[2]}});
    return true;
}

void PluginRunner::process(std::uint32_t frames) noexcept {
    out_.clear();
    refused_ = false;
    if (frames == 0) return;
    // A longer block is cut, not split: with a maximum of 512, a call for 800 processes 512, and
    // steady_time_ advances by 512.
    if (frames > max_frames_) frames = max_frames_;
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
}

} // namespace audio
