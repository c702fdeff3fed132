// Top and bottom locks: one side of the register split is captured from the
// first chord played under the lock and stays while the other side follows the
// keys. Audio thread, under the engine lock; fixed storage only.

#include "processor.h"
#include "processor_detail.h"
#include "scale.h"

#include <algorithm>

using processor::any_key_held;
using processor::holds_pitch;

namespace {

bool on_locked_side(std::int32_t pitch, std::int32_t lock_value, std::int32_t split) {
    return lock_value == 1 ? pitch >= split : pitch < split;
}

// The channel's chord under the lock into `out`, which is replaced and may be
// `computed` itself.
void lock_voicing(Processor& p, std::size_t channel, const Voicing& computed, const Voicing* fresh,
                  std::int32_t split, std::int64_t now, Voicing& out);
// The chord of a settled lock (lock value `v`) into `out`: the captured side
// with the fresh voicing's other side, its held classes kept. `fresh` null:
// the channel's fresh voicing, made here.
void settled_voicing(Processor& p, std::size_t channel, const Voicing* fresh, std::int32_t v,
                     std::int32_t split, Voicing& out);

// sort_voices_by_pitch for voices that are two lists one after the other,
// the first `first` long. The captured side and the voices the keys add to
// it each come in pitch order, and under Lock Top all those added lie below
// the captured ones: the second list then moves before the first whole,
// which is what the stable sort gives, rather than each voice being swapped
// down past every captured one.
void sort_two_runs(std::span<Voice> voices, std::size_t first) {
    const std::span<Voice> a = voices.first(first);
    const std::span<Voice> b = voices.subspan(first);
    if (a.empty() || b.empty() || !in_pitch_order(a) || !in_pitch_order(b)) {
        sort_voices_by_pitch(voices);
        return;
    }
    if (a.back().pitch <= b.front().pitch) return;
    if (b.back().pitch < a.front().pitch) {
        std::rotate(voices.begin(), voices.begin() + static_cast<std::ptrdiff_t>(first),
                    voices.end());
        return;
    }
    sort_voices_by_pitch(voices);
}

// The captured side and the fresh voicing's voices on the other side into
// `combined`: the captured voices, then each fresh voice off the locked side
// whose pitch is not there yet while there is room, in pitch order (equal
// pitches in that order). `rises`: the fresh voicing is known to rise
// strictly.
void combine_sides(Voicing& combined, const Voicing& locked, const Voicing& fresh,
                   std::int32_t lock_value, std::int32_t split, bool rises) {
    const std::size_t locked_count = std::min(locked.count, Voicing::CAPACITY);
    const std::span<const Voice> captured{locked.voices.data(), locked_count};
    // Mostly the captured voices lie in pitch order on their own side of the
    // split (only a split moved since the capture puts one across it): no
    // fresh voice on the other side can share a pitch with them, and under
    // Lock Top the fresh voices all go before them. Their pitches are then
    // only compared with each other, and the two runs are written in their
    // final places rather than rotated there.
    const bool apart = in_pitch_order(captured) &&
                       (locked_count == 0 || (lock_value == 1 ? captured.front().pitch >= split
                                                              : captured.back().pitch < split));
    if (!apart) {
        assign_voicing(combined, locked);
        for (const Voice& voice : fresh) {
            if (on_locked_side(voice.pitch, lock_value, split)) continue;
            if (combined.count >= Voicing::CAPACITY) break;
            if (!holds_pitch(combined, voice.pitch))
                copy_voice(combined.voices[combined.count++], voice);
        }
        sort_two_runs(combined.view(), locked_count);
        return;
    }
    // The fresh voices taken, as indices, and whether they rise.
    std::array<std::uint8_t, Voicing::CAPACITY> taken;
    std::size_t n = 0;
    bool rising = true;
    const std::size_t fresh_count = std::min(fresh.count, Voicing::CAPACITY);
    // Mostly the fresh voicing rises strictly, as voicings are made: its
    // voices off the locked side are then one run (those below the split at
    // its start under Lock Top, those at or above it at its end under Lock
    // Bottom), all distinct, and the first of them that there is room for
    // are taken without each being compared with those taken before.
    bool strictly_rising = true;
    std::size_t split_at = fresh_count; // the first voice at or above the split
    if (rises) {
        // Only the voices below the split need looking at.
        split_at = 0;
        while (split_at < fresh_count && fresh.voices[split_at].pitch < split)
            ++split_at;
    } else {
        for (std::size_t i = fresh_count; i-- > 0;) {
            if (fresh.voices[i].pitch >= split) split_at = i;
            if (i > 0 && fresh.voices[i - 1].pitch >= fresh.voices[i].pitch) {
                strictly_rising = false;
                break;
            }
        }
    }
    if (strictly_rising) {
        const std::size_t first = lock_value == 1 ? 0 : split_at;
        const std::size_t end = lock_value == 1 ? split_at : fresh_count;
        n = std::min(end - first, Voicing::CAPACITY - locked_count);
        for (std::size_t j = 0; j < n; ++j)
            taken[j] = static_cast<std::uint8_t>(first + j);
    }
    for (std::size_t i = 0; !strictly_rising && i < fresh_count; ++i) {
        const std::int32_t pitch = fresh.voices[i].pitch;
        if (on_locked_side(pitch, lock_value, split)) continue;
        if (locked_count + n >= Voicing::CAPACITY) break;
        // While the pitches taken rise they are all distinct, and one at or
        // above the last could only repeat the last.
        if (n == 0) {
            // (The first is taken as it is.)
        } else if (const std::int32_t last = fresh.voices[taken[n - 1]].pitch;
                   rising && pitch >= last) {
            if (pitch == last) continue;
        } else {
            bool known = false;
            for (std::size_t j = 0; j < n; ++j)
                known = known || fresh.voices[taken[j]].pitch == pitch;
            if (known) continue;
            rising = false;
        }
        taken[n++] = static_cast<std::uint8_t>(i);
    }
    const std::size_t was = std::min(combined.count, Voicing::CAPACITY);
    // Under Lock Top the fresh voices lie below the captured ones: they come
    // first. (Out of order, they are written after them and sorted with
    // them, as the general case does.)
    const bool fresh_first = lock_value == 1 && rising && locked_count != 0;
    const std::size_t fresh_at = fresh_first ? 0 : locked_count;
    const std::size_t locked_at = fresh_first ? n : 0;
    for (std::size_t i = 0; i < locked_count; ++i)
        copy_voice(combined.voices[locked_at + i], captured[i]);
    for (std::size_t j = 0; j < n; ++j)
        copy_voice(combined.voices[fresh_at + j], fresh.voices[taken[j]]);
    combined.count = locked_count + n;
    combined.truncated = locked.truncated;
    reset_unused_voices(combined, was);
    if (!fresh_first && !rising) sort_two_runs(combined.view(), locked_count);
}

} // namespace

Voicing Processor::lock_side(const Voicing& voicing, std::int32_t lock_value, std::int32_t split) {
    Voicing side;
    lock_side_into(voicing, lock_value, split, side);
    return side;
}

void Processor::lock_side_into(const Voicing& voicing, std::int32_t lock_value, std::int32_t split,
                               Voicing& out) {
    // Written over the captured side in place rather than built aside and
    // copied whole: only the slots it used beyond the new count are reset.
    // (Each voice kept moves down or stays, so `out` may be `voicing`.)
    const std::size_t was = std::min(out.count, Voicing::CAPACITY);
    const std::size_t n = std::min(voicing.count, Voicing::CAPACITY);
    const bool truncated = voicing.truncated;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Voice& v = voicing.voices[i];
        if (on_locked_side(v.pitch, lock_value, split)) copy_voice(out.voices[count++], v);
    }
    out.count = count;
    out.truncated = truncated;
    reset_unused_voices(out, was);
}

Voicing Processor::apply_lock(std::size_t channel, const Voicing& computed, const Voicing& fresh,
                              std::int32_t split, std::int64_t now) {
    Voicing out;
    lock_voicing(*this, channel, computed, &fresh, split, now, out);
    return out;
}

Voicing Processor::apply_lock(std::size_t channel, const Voicing& computed, std::int32_t split,
                              std::int64_t now) {
    Voicing out;
    lock_voicing(*this, channel, computed, nullptr, split, now, out);
    return out;
}

namespace {

// Whether the lock builds the channel's chord from its captured side and
// the keys' fresh voicing, leaving the chord computed from the presses
// unheard: it is in force, and its capture has settled or settles now. (In
// line: the lock's render asks it every time.)
[[gnu::always_inline]] inline bool combines(const Processor& p, std::size_t channel,
                                            std::int64_t now) {
    const VoicingChannel& ch = p.channels[channel];
    const std::int32_t v = p.lock_in_effect();
    if (v == 0 || (!any_key_held(ch) && !ch.sustain) || v != ch.lock_in_force) return false;
    return !ch.lock_pending || !p.capture_open(ch, now);
}

// The channel's held keys as keep_played reads them, their pitches snapped
// to the scale; `reading` is the processor's chord reading. (In line: the
// lock's render gathers them every time.)
[[gnu::always_inline]] inline arrange::PlayedKeys
held_keys_played(Processor& p, std::size_t channel, const Processor::ChordReading& reading) {
    // Mostly no scale snaps the keys and the transposition keeps them all on
    // the keyboard: they are then taken as their set, and a record is made
    // only of a key asked for.
    const VoicingChannel& ch = p.channels[channel];
    const NoteSet keys = NoteSet::of(ch.held_keys);
    const std::int64_t shift = 12 * std::int64_t{reading.intrans};
    if (!scale::snaps(reading.qscale) && keys.lowest() >= 0 && keys.lowest() + shift >= 0 &&
        keys.highest() + shift <= 127)
        return arrange::PlayedKeys(keys, static_cast<std::int32_t>(shift), ch.key_velocity);
    return arrange::PlayedKeys(p.snapped_held_keys(channel));
}

} // namespace

Voicing Processor::locked_voicing(std::size_t channel, std::int32_t split, std::int64_t now) {
    Voicing out;
    locked_voicing_into(channel, split, now, out);
    return out;
}

void Processor::locked_voicing_into(std::size_t channel, std::int32_t split, std::int64_t now,
                                    Voicing& out) {
    // The chord computed from the presses only matters where the lock
    // captures or passes it on; otherwise its state is followed and the
    // voicing itself is not made.
    if (combines(*this, channel, now)) {
        follow_presses(channel);
        // Settled: the capture window is over (lock_voicing would close it
        // and combine).
        channels[channel].lock_pending = false;
        settled_voicing(*this, channel, nullptr, lock_in_effect(), split, out);
        return;
    }
    // Computed where it is taken: the lock either passes it on as it is or
    // reads it before it makes anything else there.
    compute_voicing_into(channel, out);
    lock_voicing(*this, channel, out, nullptr, split, now, out);
}

namespace {

// `fresh` null: the channel's fresh voicing, made when it is needed.
void lock_voicing(Processor& p, std::size_t channel, const Voicing& computed, const Voicing* fresh,
                  std::int32_t split, std::int64_t now, Voicing& out) {
    VoicingChannel& ch = p.channels[channel];
    const std::int32_t v = p.lock_in_effect();

    // Lock off, or the channel fell silent without the pedal: nothing stays.
    if (v == 0 || (!any_key_held(ch) && !ch.sustain)) {
        ch.drop_capture();
        assign_voicing(out, computed);
        return;
    }

    // The computed chord is passed on, captured on the way when it has
    // voices (without them the capture waits for the next voicing).
    auto capture = [&] {
        if (computed.count != 0) {
            ch.lock_captured_at = now;
            Processor::lock_side_into(computed, v, split, ch.locked_voicing);
        }
        assign_voicing(out, computed);
    };

    if (v != ch.lock_in_force) {
        clear_voicing(ch.locked_voicing);
        ch.lock_in_force = v;
        ch.lock_pending = true;
        capture();
        return;
    }

    if (ch.lock_pending) {
        if (ch.locked_voicing.count == 0) {
            capture();
            return;
        }
        if (p.capture_open(ch, now)) {
            if (computed.count > 0)
                Processor::lock_side_into(computed, v, split, ch.locked_voicing);
            assign_voicing(out, computed);
            return;
        }
        ch.lock_pending = false;
    }
    settled_voicing(p, channel, fresh, v, split, out);
}

void settled_voicing(Processor& p, std::size_t channel, const Voicing* fresh, std::int32_t v,
                     std::int32_t split, Voicing& out) {
    const VoicingChannel& ch = p.channels[channel];
    // (Read once: nothing here changes the parameters.)
    const Processor::ChordReading& reading = p.chord_reading();
    // The fresh voicing and the combined one keep the same held classes.
    const arrange::PlayedKeys snapped = held_keys_played(p, channel, reading);
    // Made from the set of held keys, the chord depends on nothing but what
    // the table keeps it by: it is taken from there where it was made before.
    const bool kept = fresh == nullptr && snapped.from_set && SettledChords::keeps(snapped.held_set);
    const SettledChords::Made made{p.chord_reading_at, v, split, snapped.held_set};
    if (kept) {
        if (const Voicing* chord = p.settled_chords.find(made, ch.key_velocity, ch.locked_voicing)) {
            assign_voicing(out, *chord);
            return;
        }
    }
    // A fresh voicing made here rises strictly: an arrangement from no
    // voices gives each pitch one voice and sorts them, and keeping the
    // played classes only adds or moves voices to pitches of classes that
    // did not sound, then sorts them again.
    const bool rises = fresh == nullptr;
    if (fresh == nullptr) {
        // Mostly no scale snaps the keys and the style is a per-note one:
        // the fresh voicing is then made here, in line.
        if (!processor::voice_unsnapped_afresh(reading, snapped, p.lock_fresh))
            p.fresh_voicing_into(channel, snapped, p.lock_fresh);
        fresh = &p.lock_fresh;
    }
    // Built where the caller takes it.
    Voicing& combined = out;
    combine_sides(combined, ch.locked_voicing, *fresh, v, split, rises);

    // Strum Keys is off here (lock_in_effect is 0 while it is on), so these
    // are the parameters' own range and ceilings.
    arrange::keep_played(combined, snapped, reading.settings,
                         v == 1 ? arrange::LOCK_TOP : arrange::LOCK_BOTTOM);
    if (kept) p.settled_chords.keep(made, ch.key_velocity, ch.locked_voicing, combined);
}

} // namespace
