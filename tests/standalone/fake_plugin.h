/*
 * Each callback finds its Plugin through plugin_data and records the call in public fields. A test
 * queues to_send before a cycle, the process callback stores the input, echoes it and then pushes
 * the queue, and the test reads the records afterwards. The fields have no lock, so the test must
 * not touch them while another thread is processing.
 */
#pragma once
// A plug-in table that records what the engine asks of it and echoes its
// MIDI input to its output (plus anything queued to send).

#include "clap_abi.h"

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace fake {

// Must stay where it was constructed: the callbacks of a copy would still record into the
// original.
struct Plugin {
    struct Call {
        std::uint32_t frames;
        std::int64_t steady_time;
        std::vector<clap_event_midi_t> events;
    };
    // Zeroed first, so callbacks the constructor does not set stay null.
    clap_plugin_t clap{};
    std::vector<double> activations;
    int deactivations = 0;
    bool active = false;
    bool refuse_activate = false;
    bool echo = true;
    std::vector<Call> calls;
    std::vector<std::array<std::uint8_t, 3>> to_send; // sent at the next call
    // One entry per push in push order, echoes before queued messages; false where the host's list
    // refused the event.
    std::vector<bool> pushes_accepted;
    // The calls CLAP puts on the audio thread, and the threads they came on.
    int starts = 0, stops = 0, resets = 0;
    std::thread::id process_thread, stop_thread;

    Plugin() {
        clap.plugin_data = this;
        clap.activate = [](const clap_plugin_t* p, double rate, std::uint32_t, std::uint32_t) {
            auto* self = static_cast<Plugin*>(p->plugin_data);
            // A refusal leaves activations and active as they were.
            if (self->refuse_activate) return false;
            self->activations.push_back(rate);
            self->active = true;
            return true;
        };
        clap.deactivate = [](const clap_plugin_t* p) {
            auto* self = static_cast<Plugin*>(p->plugin_data);
            ++self->deactivations;
            self->active = false;
        };
        clap.start_processing = [](const clap_plugin_t* p) {
            ++static_cast<Plugin*>(p->plugin_data)->starts;
            return true;
        };
        clap.stop_processing = [](const clap_plugin_t* p) {
            auto* self = static_cast<Plugin*>(p->plugin_data);
            ++self->stops;
            self->stop_thread = std::this_thread::get_id();
        };
        clap.reset = [](const clap_plugin_t* p) { ++static_cast<Plugin*>(p->plugin_data)->resets; };
        clap.process = [](const clap_plugin_t* p,
                          const clap_process_t* process) -> clap_process_status {
            auto* self = static_cast<Plugin*>(p->plugin_data);
            self->process_thread = std::this_thread::get_id();
            Call call{process->frames_count, process->steady_time, {}};
            const std::uint32_t n = process->in_events->size(process->in_events);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto* h = process->in_events->get(process->in_events, i);
                // Copied, since the host's list need not outlive the call. The cast reads a whole
                // MIDI event, so the input must hold no other type.
                call.events.push_back(*reinterpret_cast<const clap_event_midi_t*>(h));
                if (self->echo)
                    self->pushes_accepted.push_back(
                        process->out_events->try_push(process->out_events, h));
            }
            for (const auto& m : self->to_send) {
                clap_event_midi_t ev{};
                // Time 0 even after later echoes: with an echo at 300, this event comes out of
                // order and the host has to place it.
                ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
                ev.data[0] = m[0], ev.data[1] = m[1], ev.data[2] = m[2];
                self->pushes_accepted.push_back(
                    process->out_events->try_push(process->out_events, &ev.header));
            }
            // Sent once: if a cycle is split into several process calls, only the first carries
            // the queue.
            self->to_send.clear();
            self->calls.push_back(std::move(call));
            return CLAP_PROCESS_CONTINUE;
        };
    }
    const clap_plugin_t* plugin() const { return &clap; }
};

} // namespace fake
