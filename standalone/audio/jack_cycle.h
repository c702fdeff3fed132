#pragma once
// What the JACK engine does in each cycle of the server, apart from the
// server's own calls: the input port's MIDI, with its frame offsets, goes
// into the plug-in's processing call for that cycle's frames, and the
// plug-in's MIDI goes out on the output port at its own frame offsets in the
// same cycle. No clock but the server's, nothing added to the latency.
//
// Threads: run() is the JACK process thread's (real time: nothing allocated,
// no lock but the plug-in's engine lock). The requests (send, release,
// unmute) and the readings (activity, released) are the main thread's; the
// two sides meet only in atomics and a ring of commands. Made and dropped on
// the main thread while no cycle runs.

#include "midi_output.h"
#include "plugin_runner.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace audio {

class JackCycle {
  public:
    // The server's side of one cycle.
    class Ports {
      public:
        virtual ~Ports() = default;
        virtual std::uint32_t input_count() noexcept = 0;
        // The i-th message at the input: its frame, bytes and size; false
        // when it cannot be read.
        virtual bool input(std::uint32_t i, std::uint32_t& time, const std::uint8_t*& data,
                           std::size_t& size) noexcept = 0;
        // Writes at the output; frames never decrease. False when the port's
        // buffer is full.
        virtual bool write(std::uint32_t time, const std::uint8_t* data,
                           std::size_t size) noexcept = 0;
    };

    // Room for messages that wait for the plug-in while it is re-activated.
    static constexpr std::size_t HELD_ROOM = 4096;

    // Main thread: for processing calls of up to `max_frames` frames.
    JackCycle(const clap_plugin_t* plugin, std::uint32_t max_frames);
    JackCycle(const JackCycle&) = delete;
    JackCycle& operator=(const JackCycle&) = delete;

    ProcessGate& gate() { return gate_; }
    // Main thread, while the gate is shut: calls of up to `max_frames` from
    // the next time it opens.
    void resize(std::uint32_t max_frames);
    std::uint32_t max_frames() const { return runner_->max_frames(); }

    // ---- JACK process thread ----
    // One cycle of `frames` frames, the first of which is `frame_time` on
    // the server's clock.
    void run(std::uint32_t frames, std::uint32_t frame_time, Ports& ports) noexcept;

    // ---- Main thread ----
    // A message at the first frame of the next cycle; with `only_if_sounding`
    // (a note-off) only while that note still sounds at the output. False
    // when the queue is full.
    bool send(const std::uint8_t* bytes, bool only_if_sounding = false);
    // Every note sounding at the output ended and the plug-in's notes reset,
    // in the next cycle; with `mute`, nothing goes out after that until
    // unmute(). Answers a ticket for released().
    std::uint64_t release(bool mute);
    // Whether that release went out and the server has finished its cycle.
    bool released(std::uint64_t ticket) const;
    void unmute() { muted_.store(false); }

    // The server's frame of the latest message at the input (not counting
    // real-time bytes); nothing before the first.
    std::optional<std::uint32_t> last_activity() const;
    // Cycles run so far.
    std::uint64_t cycles() const { return cycles_.load(); }
    // Messages the output port had no room for.
    std::uint64_t write_failures() const { return write_failures_.load(); }
    // Main thread, once no cycle can run any more (the client is closed):
    // the notes the output still had sounding, which are now lost.
    std::size_t sounding_notes() const;

  private:
    struct Command {
        std::array<std::uint8_t, 3> bytes{};
        bool only_if_sounding = false;
    };
    static constexpr std::size_t COMMAND_ROOM = 64;

    void hold(const TimedMidi& m) noexcept;
    void out(std::uint32_t time, const std::uint8_t* bytes, Ports& ports) noexcept;

    ProcessGate gate_;
    const clap_plugin_t* plugin_;
    std::unique_ptr<PluginRunner> runner_;

    // The JACK thread's own.
    std::array<TimedMidi, HELD_ROOM> held_{};
    std::size_t held_count_ = 0;
    std::array<TimedMidi, PluginRunner::EVENT_ROOM> in_{};
    SoundingNotes sounding_;
    std::uint32_t last_written_ = 0;

    // Main thread to JACK thread: a ring of commands.
    std::array<Command, COMMAND_ROOM> commands_{};
    std::atomic<std::size_t> command_head_{0}, command_tail_{0};
    std::atomic<std::uint64_t> release_asked_{0}, release_done_{0};
    std::atomic<bool> release_mute_{false}, muted_{false};
    std::atomic<std::uint64_t> release_cycle_{0};

    // JACK thread to main thread.
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<bool> any_activity_{false};
    std::atomic<std::uint32_t> activity_frame_{0};
    std::atomic<std::uint64_t> write_failures_{0};
};

} // namespace audio
