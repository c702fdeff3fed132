// Top and bottom locks: one side of the register split is captured from the
// first chord played under the lock and stays while the other side follows the
// keys. Audio thread, under the engine lock; fixed storage only.

#include "processor.h"
#include "processor_detail.h"

using processor::any_key_held;
using processor::holds_pitch;

namespace {

bool on_locked_side(std::int32_t pitch, std::int32_t lock_value, std::int32_t split) {
    return lock_value == 1 ? pitch >= split : pitch < split;
}

void drop_capture(VoicingChannel& ch) {
    ch.locked_voicing = Voicing{};
    ch.lock_in_force = 0;
    ch.lock_pending = true;
}

Voicing lock_voicing(Processor& p, std::size_t channel, const Voicing& computed,
                     const Voicing* fresh, std::int32_t split, std::int64_t now);

} // namespace

Voicing Processor::lock_side(const Voicing& voicing, std::int32_t lock_value, std::int32_t split) {
    Voicing side;
    side.truncated = voicing.truncated;
    for (const Voice& v : voicing)
        if (on_locked_side(v.pitch, lock_value, split) && side.count < Voicing::CAPACITY)
            side.voices[side.count++] = v;
    return side;
}

Voicing Processor::apply_lock(std::size_t channel, const Voicing& computed, const Voicing& fresh,
                              std::int32_t split, std::int64_t now) {
    return lock_voicing(*this, channel, computed, &fresh, split, now);
}

Voicing Processor::apply_lock(std::size_t channel, const Voicing& computed, std::int32_t split,
                              std::int64_t now) {
    return lock_voicing(*this, channel, computed, nullptr, split, now);
}

bool Processor::lock_combines(std::size_t channel, std::int64_t now) const {
    const VoicingChannel& ch = channels[channel];
    const std::int32_t v = lock_in_effect();
    if (v == 0 || (!any_key_held(ch) && !ch.sustain) || v != ch.lock_in_force) return false;
    return !ch.lock_pending || !capture_open(ch, now);
}

Voicing Processor::locked_voicing(std::size_t channel, std::int32_t split, std::int64_t now) {
    // The chord computed from the presses only matters where the lock
    // captures or passes it on; otherwise its state is followed and the
    // voicing itself is not made.
    if (lock_combines(channel, now)) {
        follow_presses(channel);
        return apply_lock(channel, NO_VOICES, split, now);
    }
    Voicing computed;
    compute_voicing_into(channel, computed);
    return apply_lock(channel, computed, split, now);
}

namespace {

// `fresh` null: the channel's fresh voicing, made when it is needed.
Voicing lock_voicing(Processor& p, std::size_t channel, const Voicing& computed,
                     const Voicing* fresh, std::int32_t split, std::int64_t now) {
    VoicingChannel& ch = p.channels[channel];
    const std::int32_t v = p.lock_in_effect();

    // Lock off, or the channel fell silent without the pedal: nothing stays.
    if (v == 0 || (!any_key_held(ch) && !ch.sustain)) {
        drop_capture(ch);
        return computed;
    }

    auto capture = [&]() -> Voicing {
        // Without voices the capture waits for the next voicing.
        if (computed.count == 0) return computed;
        ch.lock_captured_at = now;
        ch.locked_voicing = Processor::lock_side(computed, v, split);
        return computed;
    };

    if (v != ch.lock_in_force) {
        ch.locked_voicing = Voicing{};
        ch.lock_in_force = v;
        ch.lock_pending = true;
        return capture();
    }

    if (ch.lock_pending) {
        if (ch.locked_voicing.count == 0) return capture();
        if (p.capture_open(ch, now)) {
            if (computed.count > 0) ch.locked_voicing = Processor::lock_side(computed, v, split);
            return computed;
        }
        ch.lock_pending = false;
    }

    // The fresh voicing and the combined one keep the same held classes.
    const std::span<const KeyRecord> snapped = p.snapped_held_keys(channel);
    const Voicing made = fresh == nullptr ? p.fresh_voicing(channel, snapped) : Voicing{};
    Voicing combined = ch.locked_voicing;
    for (const Voice& voice : fresh == nullptr ? made : *fresh) {
        if (on_locked_side(voice.pitch, v, split)) continue;
        if (combined.count >= Voicing::CAPACITY) break;
        if (!holds_pitch(combined, voice.pitch)) combined.voices[combined.count++] = voice;
    }
    sort_voices_by_pitch(combined.view());

    // Strum Keys is off here (lock_in_effect is 0 while it is on), so these
    // are the parameters' own range and ceilings.
    const VoicingSettings settings = processor::chord_settings(
        p.params, VoicingSettings::ROOT_FROM_FIRST_KEY, p.params.get_int(param::mode) == 0);
    arrange::keep_played(combined, snapped, settings,
                         v == 1 ? arrange::LOCK_TOP : arrange::LOCK_BOTTOM);
    return combined;
}

} // namespace
