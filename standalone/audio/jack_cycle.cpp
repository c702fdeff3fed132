#include "jack_cycle.h"

#include <algorithm>

namespace audio {
namespace {

bool is_note_on(const std::uint8_t* b) {
    return (b[0] & 0xF0) == 0x90 && b[2] != 0;
}

} // namespace

JackCycle::JackCycle(const clap_plugin_t* plugin, std::uint32_t max_frames)
    : gate_(plugin), plugin_(plugin), runner_(std::make_unique<PluginRunner>(plugin, max_frames)) {}

void JackCycle::resize(std::uint32_t max_frames) {
    runner_ = std::make_unique<PluginRunner>(plugin_, max_frames);
}

bool JackCycle::send(const std::uint8_t* bytes, bool only_if_sounding) {
    const std::size_t tail = command_tail_.load(std::memory_order_relaxed);
    const std::size_t next = (tail + 1) % COMMAND_ROOM;
    if (next == command_head_.load(std::memory_order_acquire)) return false;
    commands_[tail].bytes = {bytes[0], bytes[1], bytes[2]};
    commands_[tail].only_if_sounding = only_if_sounding;
    command_tail_.store(next, std::memory_order_release);
    return true;
}

std::uint64_t JackCycle::release(bool mute) {
    // The plug-in's reset comes first in the same cycle, so its own note-offs
    // go out there too.
    gate_.request_reset();
    release_mute_.store(mute);
    return release_asked_.fetch_add(1) + 1;
}

bool JackCycle::released(std::uint64_t ticket) const {
    // A cycle begun after the one that sent it: that one is carried through.
    return release_done_.load() >= ticket && cycles_.load() > release_cycle_.load();
}

std::optional<std::uint32_t> JackCycle::last_activity() const {
    if (!any_activity_.load()) return std::nullopt;
    return activity_frame_.load();
}

std::size_t JackCycle::sounding_notes() const {
    std::size_t count = 0;
    for (int ch = 0; ch < 16; ++ch)
        for (int key = 0; key < 128; ++key)
            if (sounding_.sounding(ch, key)) ++count;
    return count;
}

void JackCycle::hold(const TimedMidi& m) noexcept {
    if (held_count_ == held_.size()) {
        // Full: a held note-on gives way to anything else, which must not be
        // lost (a note-off above all); a note-on finds no room.
        if (is_note_on(m.bytes.data())) return;
        auto* end = held_.data() + held_count_;
        auto* victim = std::find_if(held_.data(), end,
                                    [](const TimedMidi& h) { return is_note_on(h.bytes.data()); });
        if (victim == end) return;
        std::move(victim + 1, end, victim);
        --held_count_;
    }
    held_[held_count_++] = m;
}

void JackCycle::out(std::uint32_t time, const std::uint8_t* bytes, Ports& ports) noexcept {
    // Frames never decrease on a JACK port.
    time = std::max(time, last_written_);
    if (ports.write(time, bytes, message_length(bytes[0]))) {
        last_written_ = time;
        sounding_.track(bytes, 3);
    } else {
        write_failures_.fetch_add(1, std::memory_order_relaxed);
    }
}

void JackCycle::run(std::uint32_t frames, std::uint32_t frame_time, Ports& ports) noexcept {
    const std::uint64_t cycle_index = cycles_.fetch_add(1) + 1;
    if (frames == 0) return;
    last_written_ = 0;

    // The input, each message at its frame. System exclusive counts as
    // activity and goes no further; real-time bytes go on without counting.
    std::size_t in_count = 0;
    const std::uint32_t count = ports.input_count();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t time = 0;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!ports.input(i, time, data, size) || data == nullptr || size == 0) continue;
        if (data[0] <= 0xF7) {
            activity_frame_.store(frame_time + time, std::memory_order_relaxed);
            any_activity_.store(true, std::memory_order_release);
            if (data[0] == 0xF0) continue;
        }
        TimedMidi m;
        m.time = std::min(time, frames - 1);
        std::copy_n(data, std::min<std::size_t>(size, 3), m.bytes.begin());
        if (in_count < in_.size()) in_[in_count++] = m;
    }

    const std::uint64_t asked = release_asked_.load();
    const bool releasing = asked != release_done_.load();
    const bool muted = muted_.load();

    // Messages from the main thread (the test note) at the first frame.
    for (std::size_t head = command_head_.load(std::memory_order_relaxed);
         head != command_tail_.load(std::memory_order_acquire); head = (head + 1) % COMMAND_ROOM) {
        const Command& c = commands_[head];
        if (!muted && (!c.only_if_sounding || sounding_.sounding(c.bytes[0] & 0x0F, c.bytes[1])))
            out(0, c.bytes.data(), ports);
        command_head_.store((head + 1) % COMMAND_ROOM, std::memory_order_release);
    }

    ProcessGate::Cycle gate(gate_);
    if (!gate.run()) {
        // The plug-in is being re-activated: what came waits for it, in order.
        for (std::size_t i = 0; i < in_count; ++i)
            hold({0, in_[i].bytes});
    } else {
        // Calls of at most the activated size; a longer cycle (the server's
        // period grew, until the plug-in is re-activated for it) is split.
        PluginRunner& runner = *runner_;
        std::size_t next_in = 0;
        for (std::uint32_t start = 0; start < frames;) {
            const std::uint32_t length = std::min(frames - start, runner.max_frames());
            runner.clear_input();
            if (start == 0) {
                for (std::size_t i = 0; i < held_count_; ++i)
                    runner.add_input(0, held_[i].bytes.data());
                held_count_ = 0;
            }
            while (next_in < in_count && in_[next_in].time < start + length) {
                runner.add_input(in_[next_in].time - start, in_[next_in].bytes.data());
                ++next_in;
            }
            runner.process(length);
            if (!muted)
                for (const TimedMidi& m : runner.output())
                    out(start + std::min(m.time, length - 1), m.bytes.data(), ports);
            start += length;
        }
    }

    if (releasing) {
        // Whatever still sounds ends at the end of this cycle.
        if (!muted)
            sounding_.release(
                [&](const std::uint8_t* b, std::size_t) { out(frames - 1, b, ports); });
        else
            sounding_.release([](const std::uint8_t*, std::size_t) {});
        if (release_mute_.load()) muted_.store(true);
        release_cycle_.store(cycle_index);
        release_done_.store(asked);
    }
}

} // namespace audio
