#pragma once
// The hosted plug-in's processing as both engines run it on their audio
// thread (a device's render thread, or a JACK server's process thread): the
// gate that says whether the plug-in may run, with the calls CLAP puts on
// the audio thread, and one processing call over a block of MIDI.
//
// Threads: ProcessGate's main-thread half (open, close, finish,
// request_reset) and its audio-thread half (Cycle) meet only in atomics.
// PluginRunner belongs to the audio thread once the gate is open; it is
// made and dropped on the main thread while the gate is shut. Nothing on the
// audio thread allocates or locks (the plug-in's own engine lock aside).

#include "clap_abi.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// A MIDI message at a frame of a block.
struct TimedMidi {
    std::uint32_t time = 0;
    std::array<std::uint8_t, 3> bytes{};
};

// Whether the audio thread may run the plug-in. CLAP wants start_processing
// and stop_processing on the audio thread, between activate and deactivate
// on the main thread, so the main thread opens the gate after activating
// and closes it (the audio thread then stops processing) before
// deactivating; a reset asked for on the main thread happens on the audio
// thread before its next processing call.
class ProcessGate {
  public:
    explicit ProcessGate(const clap_plugin_t* plugin) : plugin_(plugin) {}
    ProcessGate(const ProcessGate&) = delete;
    ProcessGate& operator=(const ProcessGate&) = delete;

    // ---- Main thread ----
    // The plug-in is activated: the audio thread may start processing.
    void open();
    // Asks the audio thread to stop processing and waits at most `limit`
    // until it has (or is not processing anyway); answers whether it has.
    bool close(std::chrono::milliseconds limit);
    // Once no audio thread can come any more (its stream dropped, its
    // client closed): when the audio thread could not stop processing, it
    // is stopped here.
    void finish();
    // The plug-in's reset at the start of the audio thread's next cycle.
    void request_reset() { reset_.store(true); }
    // Waits at most `limit` for a requested reset to be done; answers
    // whether it was.
    bool wait_reset(std::chrono::milliseconds limit) const;
    bool started() const { return started_.load(); }

    // ---- Audio thread ----
    // One cycle: run() tells whether the plug-in may be called in it.
    class Cycle {
      public:
        explicit Cycle(ProcessGate& gate) noexcept;
        ~Cycle() { gate_.inside_.store(false); }
        Cycle(const Cycle&) = delete;
        Cycle& operator=(const Cycle&) = delete;
        bool run() const { return run_; }

      private:
        ProcessGate& gate_;
        bool run_ = false;
    };

  private:
    const clap_plugin_t* plugin_;
    std::atomic<bool> open_{false};
    std::atomic<bool> inside_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> reset_{false};
};

// One processing call at a time: the block's MIDI in as CLAP MIDI events,
// silence written to a stereo pair nobody reads, the plug-in's MIDI out.
class PluginRunner {
  public:
    // Room for a block's messages, in and out.
    static constexpr std::size_t EVENT_ROOM = 4096;

    // Main thread: everything the audio thread needs, for blocks of up to
    // `max_frames` frames.
    PluginRunner(const clap_plugin_t* plugin, std::uint32_t max_frames);
    PluginRunner(const PluginRunner&) = delete;
    PluginRunner& operator=(const PluginRunner&) = delete;

    // ---- Audio thread ----
    void clear_input() noexcept { in_.clear(); }
    // A message for the next call, added in the order of time; false when
    // the room is full.
    bool add_input(std::uint32_t time, const std::uint8_t* bytes) noexcept;
    std::size_t input_count() const { return in_.size(); }
    // One processing call of `frames` (1..max_frames) frames over the input;
    // the plug-in's MIDI output replaces output().
    void process(std::uint32_t frames) noexcept;
    std::span<const TimedMidi> output() const { return out_; }
    // Whether the plug-in pushed more than the room holds in the last call.
    bool output_refused() const { return refused_; }
    std::uint64_t steady_time() const { return steady_time_; }
    std::uint32_t max_frames() const { return max_frames_; }

  private:
    static std::uint32_t input_size(const clap_input_events_t* list) noexcept;
    static const clap_event_header_t* input_get(const clap_input_events_t* list,
                                                std::uint32_t index) noexcept;
    static bool output_push(const clap_output_events_t* list,
                            const clap_event_header_t* event) noexcept;

    const clap_plugin_t* plugin_;
    std::uint32_t max_frames_;
    std::uint64_t steady_time_ = 0;
    std::vector<float> left_, right_;
    std::vector<clap_event_midi_t> in_;
    std::vector<TimedMidi> out_;
    bool refused_ = false;
    clap_input_events_t in_list_{};
    clap_output_events_t out_list_{};
    std::array<float*, 2> channel_ptrs_{};
    clap_audio_buffer_t output_buffer_{};
};

} // namespace audio
