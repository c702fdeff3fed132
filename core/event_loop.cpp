// The chord path's event loop: every input event of a block is routed to
// pass-through, a keyswitch, a Strum Keys key, a held chord key or a
// controller, and the deferred output (strums, buffered renders, lock
// re-evaluations) is interleaved by time. Audio thread, under the engine lock;
// every search is over the fixed per-channel tables.

#include "processor.h"
#include "processor_detail.h"
#include "style.h"

#include <algorithm>
#include <bit>

using processor::any_key_held;
using processor::end_leaving_pitch;
using processor::holds_pitch;
using processor::note_off_on;
using processor::saturating_decrement;
using processor::saturating_increment;
using processor::sound_new_voices;
using processor::unqueue_strum;

namespace {

constexpr std::size_t KEYS = 128;
constexpr std::size_t STRUM_KEYS = 8;

// The pitch sounds in the channel's voicing (it is there and not held silently).
bool sounds_in_voicing(const VoicingChannel& ch, std::int32_t pitch) {
    for (const Voice& v : ch.voicing)
        if (v.pitch == pitch) return ch.silent[static_cast<std::size_t>(pitch)] != 1;
    return false;
}

std::int32_t floor_mod12(std::int32_t k) {
    const std::int32_t r = k % 12;
    return r < 0 ? r + 12 : r;
}

bool is_white(std::int32_t key) {
    constexpr std::array<bool, 12> WHITE{true,  false, true,  false, true,  true,
                                         false, true,  false, true,  false, true};
    return WHITE[static_cast<std::size_t>(floor_mod12(key))];
}

// Index 0..7 of the key in the Strum Keys layout that starts at the highest
// white key at or below `start`; -1 when the key is not in it.
std::int32_t strum_key_index(std::int32_t key, std::int32_t start) {
    std::int32_t k = start;
    while (!is_white(k))
        --k;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(STRUM_KEYS); ++i) {
        if (k > 127) return -1;
        if (k == key) return i;
        do
            ++k;
        while (!is_white(k));
    }
    return -1;
}

// The arrival records of the key's latest press (the last of equal stamps)
// and of its latest press but that one, -1 where there is none: a release
// frees the first, and the key keeps the slot of the second.
struct LatestPresses {
    std::int32_t latest = -1;
    std::int32_t next = -1;
};
LatestPresses latest_arrivals(const VoicingChannel& ch, std::int32_t key) {
    LatestPresses found;
    // Every recorded press of a key holds one record and counts once in its
    // held count: a key held once (as chord keys mostly are) has its one
    // record, the first found, and no other.
    if (ch.held_counts[static_cast<std::size_t>(key)] == 1) {
        // Mostly the slot the key holds still names that record, and the
        // records need no search.
        const std::int32_t slot = ch.key_slots[static_cast<std::size_t>(key)];
        if (slot >= 0 && slot < 16) {
            const std::int32_t r = ch.slot_records[static_cast<std::size_t>(slot)];
            if (r >= 0 && static_cast<std::uint32_t>(r) < ch.arrival_end &&
                ch.arrivals[static_cast<std::size_t>(r)].key == key) {
                found.latest = r;
                return found;
            }
        }
        for (std::size_t i = 0; i < ch.arrival_end; ++i)
            if (ch.arrivals[i].key == key) {
                found.latest = static_cast<std::int32_t>(i);
                break;
            }
        return found;
    }
    for (std::size_t i = 0; i < ch.arrival_end; ++i) {
        if (ch.arrivals[i].key != key) continue;
        const std::uint64_t stamp = ch.arrivals[i].stamp;
        const auto at = static_cast<std::int32_t>(i);
        if (found.latest < 0 ||
            stamp >= ch.arrivals[static_cast<std::size_t>(found.latest)].stamp) {
            found.next = found.latest;
            found.latest = at;
        } else if (found.next < 0 ||
                   stamp >= ch.arrivals[static_cast<std::size_t>(found.next)].stamp) {
            found.next = at;
        }
    }
    return found;
}

} // namespace

namespace {

// The settings that route a note and start a press's voicing, read once for
// a block's events: inside the loop only a learned controller or a
// keyswitch stores a value, and a keyswitch stores only the style, which
// none of these is, so the routing reads them again after a controller.
struct NoteRouting {
    bool bypass = false;
    bool strum_keys = false;
    bool invert = false; // the pass side is the keys at or above the split
    bool stream = false; // Stream mode: a press is voiced as it comes
    std::int32_t split = 0;
    std::int32_t strum_start = 0;
    std::int32_t keyswitch_start = 0;
    std::int64_t keyswitches = 0; // how many keys from keyswitch_start, 0..12
    std::int32_t lock = 0;        // the lock in effect

    explicit NoteRouting(const Processor& p)
        : bypass(p.params.on(param::bypass)), strum_keys(p.params.on(param::strumkeys)),
          invert(p.params.on(param::ininvert)), stream(p.params.get_int(param::mode) == 1),
          split(p.params.get_int(param::insplit)), strum_start(p.params.get_int(param::strumstart)),
          keyswitch_start(p.params.get_int(param::ksstart)),
          keyswitches(std::min(std::max(p.keyswitch_count, 0), 12)), lock(p.lock_in_effect()) {}

    bool on_pass_side(std::int32_t key) const { return Processor::key_passes(key, split, invert); }
    // As Processor::keyswitch_position answers it.
    std::int32_t keyswitch_position(std::int32_t key) const {
        const std::int64_t d = static_cast<std::int64_t>(key) - keyswitch_start;
        return d >= 0 && d < keyswitches ? static_cast<std::int32_t>(d) : -1;
    }
};

// A Strum Keys key: strike the voicing (keys 0 and 1) or one voice of it.
// (Out of line, as strum_key_off and chord_controller: the chord keys' loop
// keeps its registers for the keys and the chord.)
[[gnu::noinline]] void strum_key_on(Processor& p, std::size_t event_channel, std::int32_t index,
                                    std::int32_t velocity, std::int32_t offset,
                                    MidiBuffer& output) {
    std::size_t c = event_channel;
    if (p.channels[c].voicing.count == 0) {
        c = p.channels.size();
        for (std::size_t i = 0; i < p.channels.size(); ++i)
            if (p.channels[i].voicing.count > 0) {
                c = i;
                break;
            }
        if (c == p.channels.size()) return;
    }
    VoicingChannel& ch = p.channels[c];
    std::array<StrumPair, Voicing::CAPACITY> notes{};
    std::size_t n = 0;
    auto take = [&](const Voice& v) {
        const auto k = static_cast<std::size_t>(v.pitch & 0x7F);
        if (ch.passthrough_counts[k] != 0 || n >= notes.size()) return;
        notes[n++] = StrumPair{v.pitch, velocity};
        // The string is struck again: a sounding note stops first.
        if (!unqueue_strum(ch, v.pitch) && ch.silent[k] == 0)
            output.add(note_off_on(c, v.pitch), offset);
        ch.silent[k] = 0;
        ch.strum_key_of_pitch[k] = static_cast<std::uint8_t>(index + 1);
    };
    if (index < 2) {
        for (const Voice& v : ch.voicing)
            take(v);
    } else if (static_cast<std::size_t>(index - 2) < ch.voicing.count) {
        take(ch.voicing.voices[static_cast<std::size_t>(index - 2)]);
    }
    p.strum_notes(c, {notes.data(), n}, offset, output, index == 0 ? 0 : 1);
}

[[gnu::noinline]] void strum_key_off(Processor& p, std::int32_t index, std::int32_t offset,
                                     MidiBuffer& output) {
    for (std::size_t c = 0; c < p.channels.size(); ++c) {
        VoicingChannel& ch = p.channels[c];
        for (const Voice& v : ch.voicing) {
            const auto k = static_cast<std::size_t>(v.pitch & 0x7F);
            if (ch.strum_key_of_pitch[k] != index + 1) continue;
            ch.strum_key_of_pitch[k] = 0;
            if (!unqueue_strum(ch, v.pitch) && ch.passthrough_counts[k] == 0)
                output.add(note_off_on(c, v.pitch), offset);
            ch.silent[k] = 1; // held silently until struck again
        }
    }
}

// Takes an arrival record for a press of the key, in the lowest free
// position slot (the sixteenth and later presses share the last). False when
// the press gets no record: all 128 are taken, or earlier presses of the key
// already went without one. Such a press is neither voiced nor passed
// through, and its release is swallowed.
bool record_press(VoicingChannel& ch, std::int32_t key, std::int32_t velocity) {
    const auto k = static_cast<std::size_t>(key);
    std::size_t free = ch.arrival_end;
    if (ch.arrival_holes != 0)
        for (std::size_t i = 0; i < ch.arrival_end; ++i)
            if (ch.arrivals[i].key < 0) {
                free = i;
                break;
            }
    if (ch.overflow_counts[k] > 0 || free == KEYS) {
        ++ch.overflow_counts[k];
        return false;
    }
    if (free < ch.arrival_end) --ch.arrival_holes;
    std::int32_t slot = 15;
    for (std::int32_t s = 0; s < 15; ++s)
        if (ch.slot_records[static_cast<std::size_t>(s)] < 0) {
            slot = s;
            break;
        }
    ++ch.arrival_counter;
    ch.arrivals[free] = ArrivalRecord{ch.arrival_counter, key, velocity, slot, false};
    ch.arrival_end = std::max(ch.arrival_end, static_cast<std::uint32_t>(free + 1));
    ch.key_slots[k] = slot;
    ch.slot_records[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(free);
    ch.set_held_count(k, ch.held_counts[k] + 1);
    ch.key_velocity[k] = velocity;
    return true;
}

// Whether the locked side is settled: captured, and more than 150 ms ago
// (it is then no longer pending). Notes played closer to the capture still
// join the locked side.
bool capture_settled(const Processor& p, VoicingChannel& ch, std::int64_t now) {
    if (!ch.lock_pending) return true;
    if (p.capture_open(ch, now)) return false;
    ch.lock_pending = false;
    return true;
}

// A chord key pressed: under a settled lock, and in Stream mode, the chord
// is voiced at once; in Buffered mode it waits until the buffer window after
// its last press has passed.
void chord_key_on(Processor& p, const NoteRouting& routing, std::size_t c, std::int32_t key,
                  std::int32_t velocity, std::int64_t now, std::int32_t offset,
                  MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    if (!record_press(ch, key, velocity)) return;

    const std::int32_t lock = routing.lock;
    const bool settled = capture_settled(p, ch, now);
    if (lock != 0 && lock == ch.lock_in_force && settled && ch.render_due < 0) {
        // Letting go of the previous chord's keys soon after voices the new
        // chord once more.
        ch.lock_hold_at = now;
        p.render_voicing(c, offset, output);
    } else if (routing.stream) {
        p.render_voicing(c, offset, output);
    } else {
        const auto window = static_cast<std::int64_t>(
            static_cast<double>(p.params.raw(param::buffer)) * p.sample_rate / 1000.0);
        ch.render_due = now + std::max<std::int64_t>(window, 1);
        // (Should the mode change to Stream, the render is due at the next
        // flush: a change of the parameters has the flushes look again.)
        p.mark_deferred(c, ch.render_due);
    }
}

// Frees the arrival record of a released press (the key's latest) and its
// position slot; the key keeps the slot of its latest press still held, and
// the root leaves with the last press in slot 0.
void free_press(VoicingChannel& ch, std::int32_t key, const LatestPresses& presses) {
    const auto k = static_cast<std::size_t>(key);
    const std::int32_t record_index = presses.latest;
    ArrivalRecord& record = ch.arrivals[static_cast<std::size_t>(record_index)];
    if (record.slot == 0 && ch.held_counts[k] == 1) ch.root_key = -1;
    if (record.slot >= 0 && record.slot < 16 &&
        ch.slot_records[static_cast<std::size_t>(record.slot)] == record_index)
        ch.slot_records[static_cast<std::size_t>(record.slot)] = -1;
    record = ArrivalRecord{};
    ++ch.arrival_holes;
    ch.set_held_count(k, ch.held_counts[k] - 1);
    const std::int32_t remaining = presses.next;
    ch.key_slots[k] = remaining < 0 ? -1 : ch.arrivals[static_cast<std::size_t>(remaining)].slot;
}

// A release under a lock in force settles the locked side: captured now
// from what sounds if it was still pending.
void settle_locked_side(VoicingChannel& ch, std::int32_t lock, std::int32_t split) {
    if (!ch.lock_pending) return;
    Processor::lock_side_into(ch.voicing, lock, split, ch.locked_voicing);
    ch.lock_pending = false;
}

// What sounds on the channel under a lock in force without the released key
// (when none of its presses is left), once the locked side is settled: the
// locked side leads, and each other voice that no other key produces goes.
// Built in the processor's `reduced`.
[[gnu::noinline]] const Voicing& reduce_sounding(Processor& p, std::size_t c, std::size_t k) {
    VoicingChannel& ch = p.channels[c];
    Voicing& list = p.reduced;
    assign_voicing(list, ch.locked_voicing);
    const std::span<const Voice> locked{list.voices.data(),
                                        std::min(list.count, Voicing::CAPACITY)};
    // (Counted here: the voices' key sets are words of the same type as the
    // count, so a count in the voicing is read again after every voice.)
    std::size_t count = locked.size();
    for (const Voice& voice : ch.voicing) {
        if (holds_pitch(locked, voice.pitch)) continue;
        std::bitset<128> sources = voice.sources;
        if (ch.held_counts[k] <= 0) sources.reset(k);
        if (sources.none() || count >= Voicing::CAPACITY) continue;
        // Field by field into place: a whole Voice built on the stack and
        // copied over stalls on its own stores.
        Voice& kept = list.voices[count++];
        kept.sources = sources;
        kept.pitch = voice.pitch;
        kept.key = lowest_bit(sources);
        kept.velocity = voice.velocity;
    }
    list.count = count;
    sort_voices_by_pitch(list.view());
    return list;
}

// What a release sends when no lock is in force: the channel's chord without
// the voices that only the released key produced, sent as emit_voicing sends
// the reduced voicing, but changed in place. The voices that stay keep their
// pitches, so nothing new sounds but what was held silently; the voicing is
// neither copied out to be reduced nor copied back once sent.
void release_voices(Processor& p, std::size_t c, std::size_t k, std::int32_t offset,
                    MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    Voicing& voicing = ch.voicing;
    const std::size_t n = std::min(voicing.count, Voicing::CAPACITY);
    const bool drop_key = ch.held_counts[k] <= 0;

    // Which voices go (bit i for voice i), the pitches of those that stay,
    // and whether one of those is held silently. Each voice loses the key
    // in place (one that goes is written over or cleared below), and each
    // that stays is named after the lowest key still producing it.
    std::uint32_t goes = 0;
    NoteSet next_pitches;
    bool silenced = false;
    for (std::size_t i = 0; i < n; ++i) {
        Voice& v = voicing.voices[i];
        if (drop_key) v.sources.reset(k);
        if (v.sources.none()) {
            goes |= 1u << i;
            continue;
        }
        v.key = lowest_bit(v.sources);
        if (v.pitch < 0 || v.pitch > 127) continue;
        const auto pitch = static_cast<std::size_t>(v.pitch);
        next_pitches.add(pitch);
        silenced |= ch.silent[pitch] != 0;
    }

    // The voices that go end, in the voicing's order, unless a voice that
    // stays sounds their pitch.
    const NoteSet old_pitches = ch.voicing_pitches;
    for (std::uint32_t rest = goes; rest != 0; rest &= rest - 1) {
        const std::int32_t pitch = voicing.voices[std::countr_zero(rest)].pitch;
        if (pitch < 0 || pitch > 127 || next_pitches.has(static_cast<std::size_t>(pitch))) continue;
        end_leaving_pitch(p, c, pitch, offset, output);
    }

    // The voices that stay move down over those that went; the slots left
    // over get their defaults back, and the voicing is put in pitch order.
    const std::size_t kept = goes != 0 ? remove_voices(voicing, n, goes) : n;
    voicing.count = kept;
    voicing.truncated = false;
    // The voices that stay keep their order, so a voicing in pitch order
    // (as voicings are made) stays in it: only a voicing out of order is
    // sorted.
    for (std::size_t i = 1; i < kept; ++i)
        if (voicing.voices[i - 1].pitch > voicing.voices[i].pitch) {
            sort_voices_by_pitch(voicing.view());
            break;
        }

    // A voice held silently sounds again, as a voice that stays in a reduced
    // voicing does. (Every voice that stays sounded before: its pitch is
    // among the old ones, so no other voice has anything to do.)
    if (silenced) sound_new_voices(p, c, voicing.view(), old_pitches, offset, output);
    ch.voicing_pitches = next_pitches;
}

// A release under a lock in force, made in place in the channel's voicing
// where what sounds has the shape the voicing under the lock mostly has: in
// strictly rising pitch order, with a voice at each pitch of the locked side
// (both lists are in pitch order, so one walk matches them). The reduced
// voicing (reduce_sounding) is then what sounds with each of those voices
// made the locked side's voice of its pitch, and the free voices that only
// the released key produced taken out; it is sent as emit_voicing sends it,
// without being built aside and copied back. False, with nothing sent and
// nothing that reduce_sounding reads changed, where the shape differs.
[[gnu::noinline]] bool thin_under_lock(Processor& p, std::size_t c, std::size_t k,
                                       std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    Voicing& voicing = ch.voicing;
    const Voicing& locked = ch.locked_voicing;
    const std::size_t n = voicing.count;
    const std::size_t m = locked.count;
    if (n > Voicing::CAPACITY || m > n) return false;

    // The walk takes the locked side's voices over on the way: where it then
    // finds the shape wrong, reduce_sounding reads none of them (it reads the
    // locked side itself at those pitches, and only the pitches of what
    // sounds).
    // (The pitch before the first is taken as the lowest there is: a first
    // voice at that pitch only sends the release the long way.)
    std::uint32_t silenced = 0; // bit i: voice i is held silently
    std::uint32_t free = 0;     // bit i: voice i is not one of the locked side's
    const Voice* next_locked = locked.voices.data();
    const Voice* const locked_end = next_locked + m;
    std::int32_t previous = INT32_MIN;
    for (std::size_t i = 0; i < n; ++i) {
        Voice& v = voicing.voices[i];
        const std::int32_t pitch = v.pitch;
        if (previous >= pitch) return false;
        previous = pitch;
        if (static_cast<std::uint32_t>(pitch) <= 127u &&
            ch.silent[static_cast<std::size_t>(pitch)] != 0)
            silenced |= 1u << i;
        if (next_locked != locked_end && next_locked->pitch <= pitch) {
            if (next_locked->pitch != pitch) return false;
            // (The pitch is the same.)
            v.sources = next_locked->sources;
            v.key = next_locked->key;
            v.velocity = next_locked->velocity;
            ++next_locked;
        } else {
            free |= 1u << i;
        }
    }
    if (next_locked != locked_end) return false;

    // The free voices lose the released key (when none of its presses is
    // left); those that no key produces any more go, and the others are named
    // after the lowest key still producing them.
    const bool drop_key = ch.held_counts[k] <= 0;
    std::uint32_t goes = 0;
    for (std::uint32_t rest = free; rest != 0; rest &= rest - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(rest));
        Voice& v = voicing.voices[i];
        if (drop_key) v.sources.reset(k);
        if (v.sources.none()) {
            goes |= 1u << i;
            continue;
        }
        v.key = lowest_bit(v.sources);
    }
    voicing.truncated = locked.truncated;

    // Mostly no voice goes: the release only changed which keys produce them.
    // (No pitch is there twice, so a pitch that goes leaves the voicing.)
    if (goes != 0) {
        NoteSet& pitches = ch.voicing_pitches;
        for (std::uint32_t rest = goes; rest != 0; rest &= rest - 1) {
            const std::int32_t pitch = voicing.voices[std::countr_zero(rest)].pitch;
            if (pitch < 0 || pitch > 127) continue;
            end_leaving_pitch(p, c, pitch, offset, output);
            pitches.words[static_cast<std::size_t>(pitch) / 64] &=
                ~(std::uint64_t{1} << (static_cast<std::size_t>(pitch) % 64));
        }
        remove_voices(voicing, n, goes);
    }
    // A voice held silently sounds again, as a voice that stays in a reduced
    // voicing does; every voice that stays sounded before, so no other voice
    // has anything to do.
    if ((silenced & ~goes) != 0)
        sound_new_voices(p, c, voicing.view(), ch.voicing_pitches, offset, output);
    return true;
}

// Whether a voice of the voicing lies on the free side of the split. The
// voicing a release under a lock leaves is in pitch order (thinned in place
// from a rising one, or reduced and sorted), so its lowest voice tells for
// Lock Top and its highest for Lock Bottom, without a walk over the voices
// on the locked side.
bool has_free_side_voice(const Voicing& v, std::int32_t lock, std::int32_t split) {
    if (v.count == 0) return false;
    return lock == 1 ? v.voices[0].pitch < split : v.voices[v.count - 1].pitch >= split;
}

// A chord key released. Without a lock a per-note chord is voiced again from
// the keys still held. A whole-chord style, or a lock in force (or, once no
// key is held, the pedal under a lock), only takes the released key's voices
// away.
void chord_key_off(Processor& p, const NoteRouting& routing, std::size_t c, std::int32_t key,
                   std::int64_t now, std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const auto k = static_cast<std::size_t>(key);
    // A chord still waiting for its buffer window sounds before the release.
    if (ch.render_due >= 0) p.render_voicing(c, offset, output);

    const LatestPresses presses = latest_arrivals(ch, key);
    const std::int32_t latest = presses.latest;
    if (latest < 0) {
        ch.set_held_count(k, 0);
        p.render_voicing(c, offset, output);
        p.clear_if_released(c, offset, output);
        return;
    }
    const std::uint64_t released_stamp = ch.arrivals[static_cast<std::size_t>(latest)].stamp;
    // The chord built so far loses the press at once, or after the steps
    // that wait for it (see release_from_chord).
    const bool waits = ch.lag_count != 0 && p.release_from_chord(c, latest);
    free_press(ch, key, presses);
    if (!waits) ch.remove_press(latest);

    const bool held = any_key_held(ch);
    const std::int32_t lock = routing.lock;
    // With no lock in effect the chord path ignores the pedal.
    const bool in_force =
        held ? (lock != 0 && lock == ch.lock_in_force) : (lock != 0 && ch.sustain);
    if (!in_force) {
        // (The style matters only here: under a lock in force a release
        // never reads it.)
        const bool whole = style::is_whole_chord_style(p.params.get_int(param::style));
        if (held && whole) {
            release_voices(p, c, k, offset, output);
            return;
        }
        // The last key up under a lock, without the pedal: the capture goes,
        // and what sounds ends as the channel starts afresh. (The chord a
        // render would voice from no held key is empty, which is what the
        // clearing sends; only the presses are marked followed, as a voicing
        // leaves them.)
        if (!held && lock != 0) {
            ch.drop_capture();
            ch.voiced_through = ch.arrival_counter;
            p.clear_if_released(c, offset, output);
            return;
        }
        // A whole-chord style voices no key as no chord: once the last key is
        // up, with neither a lock nor Strum Keys to keep or reshape anything,
        // what sounds just ends as the channel starts afresh.
        if (held || !whole || lock != 0 || p.params.on(param::strumkeys))
            p.render_voicing(c, offset, output);
        p.clear_if_released(c, offset, output);
        return;
    }

    const std::int32_t split = p.params.get_int(param::regsplit);
    settle_locked_side(ch, lock, split);
    // Changing chords under a lock, the player presses the new keys and then
    // lets go of the old ones: an older press released soon after a press
    // voices the chord once more rather than thinning it. (The thinned chord
    // is then never sent, so it is only made otherwise.)
    if (released_stamp != ch.arrival_counter && held &&
        static_cast<double>(now - ch.lock_hold_at) <= 0.3 * p.sample_rate) {
        ch.lock_hold_at = VoicingChannel::LONG_AGO;
        p.render_voicing(c, offset, output);
        return;
    }
    if (!thin_under_lock(p, c, k, offset, output))
        p.emit_voicing(c, reduce_sounding(p, c, k), offset, output);
    // The free side follows the keys still held once the release has
    // settled.
    if (held && has_free_side_voice(ch.voicing, lock, split)) {
        ch.release_due = now + static_cast<std::int64_t>(0.08 * p.sample_rate);
        p.mark_deferred(c, ch.release_due);
    }
}

// Lifting the pedal with no key held ends what the pedal kept sounding.
void sustain_pedal(Processor& p, std::size_t c, bool down, std::int32_t offset,
                   MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const bool was_down = ch.sustain;
    ch.sustain = down;
    if (was_down && !down && !any_key_held(ch) && (ch.lock_in_force != 0 || ch.voicing.count > 0)) {
        p.render_voicing(c, offset, output);
        p.clear_if_released(c, offset, output);
    }
}

// After a learned controller set its value: a bypass change stops every note
// right here rather than at the next block, and changed voicing settings
// voice the held chords again.
void follow_learned_change(Processor& p, std::int32_t offset, MidiBuffer& output) {
    if (p.params.on(param::bypass) != p.was_bypassed) {
        p.scratch_events.clear();
        p.kill_all_notes(p.scratch_events);
        for (const MidiEvent& e : p.scratch_events)
            output.add(e.message, offset);
        p.was_bypassed = p.params.on(param::bypass);
    }
    p.refresh_held_voicing(offset, output);
}

// All Sound Off or All Notes Off: the channel's chord stops, its keys leave
// the keyboard displays, and the channel starts afresh; the others play on.
void silence_channel(Processor& p, std::size_t c, std::int32_t offset, MidiBuffer& output) {
    p.emit_voicing(c, NO_VOICES, offset, output);
    VoicingChannel& ch = p.channels[c];
    for (std::size_t k = 0; k < KEYS; ++k) {
        const std::int64_t n =
            std::int64_t{ch.passthrough_counts[k]} + ch.held_counts[k] + ch.overflow_counts[k];
        p.held_input_keys[k] = static_cast<std::uint16_t>(
            std::max<std::int64_t>(p.held_input_keys[k] - std::max<std::int64_t>(n, 0), 0));
        p.voiced_output_keys[k] = static_cast<std::uint16_t>(std::max<std::int64_t>(
            p.voiced_output_keys[k] - std::max<std::int64_t>(ch.passthrough_counts[k], 0), 0));
    }
    ch = VoicingChannel{};
}

// Controllers: the sustain pedal, learned controllers (consumed, whatever
// bypass says) and the channel's All Sound Off and All Notes Off; everything
// but a learned controller passes through.
[[gnu::noinline]] void chord_controller(Processor& p, std::size_t c, const MidiMessage& m,
                                        std::int32_t offset, MidiBuffer& output) {
    const std::uint8_t number = m.data_bytes[1] & 0x7F;
    if (number == 64) sustain_pedal(p, c, m.data_bytes[2] >= 64, offset, output);
    if (p.apply_learned_controller(m)) {
        follow_learned_change(p, offset, output);
        return;
    }
    if (number == 120 || number == 123) silence_channel(p, c, offset, output);
    output.add(m, offset);
}

// A key that is neither held as a chord key nor passing through may be a
// Strum Keys key or a keyswitch; either is consumed.
bool takes_as_control_key(Processor& p, const NoteRouting& routing, std::size_t c, std::int32_t key,
                          bool note_on, std::int32_t velocity, std::int32_t offset,
                          MidiBuffer& output) {
    const std::int32_t strum_key =
        routing.strum_keys ? strum_key_index(key, routing.strum_start) : -1;
    if (strum_key >= 0) {
        if (note_on)
            strum_key_on(p, c, strum_key, velocity, offset, output);
        else
            strum_key_off(p, strum_key, offset, output);
        return true;
    }

    const std::int32_t position = routing.keyswitch_position(key);
    if (position < 0) return false;
    if (note_on) {
        p.params.set_plain(
            param::style,
            static_cast<float>(p.keyswitch_styles[static_cast<std::size_t>(position)]));
        p.refresh_held_voicing(offset, output);
    }
    return true;
}

// A note-on: a pass-side key, or one with an earlier press passing through,
// passes through (a pitch the chord already sounds is not struck twice);
// any other key joins the chord. `passing` and `held` are the key's counts,
// read once by the routing, as every press of a burst asks them twice.
void chord_note_on(Processor& p, const NoteRouting& routing, std::size_t c, const MidiMessage& m,
                   std::int32_t passing, std::int32_t held, std::int64_t now, std::int32_t offset,
                   MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const std::size_t k = processor::key_of(m);
    const auto key = static_cast<std::int32_t>(k);
    if (passing > 0 || (held == 0 && routing.on_pass_side(key))) {
        ch.passthrough_counts[k] = passing + 1;
        if (passing == 0 && !sounds_in_voicing(ch, key)) output.add(m, offset);
        saturating_increment(p.voiced_output_keys[k]);
    } else {
        chord_key_on(p, routing, c, key, m.data_bytes[2], now, offset, output);
    }
}

// A note-off ends, in this order, a press that got no arrival record, a
// press passing through, or a chord key's latest press; any other passes.
void chord_note_off(Processor& p, const NoteRouting& routing, std::size_t c, const MidiMessage& m,
                    std::int64_t now, std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const std::size_t k = processor::key_of(m);
    const auto key = static_cast<std::int32_t>(k);
    if (ch.overflow_counts[k] > 0) {
        --ch.overflow_counts[k];
    } else if (ch.passthrough_counts[k] > 0) {
        if (--ch.passthrough_counts[k] == 0 && !sounds_in_voicing(ch, key)) output.add(m, offset);
        saturating_decrement(p.voiced_output_keys[k]);
    } else if (ch.held_counts[k] > 0) {
        chord_key_off(p, routing, c, key, now, offset, output);
    } else {
        output.add(m, offset);
    }
}

void route_chord_event(Processor& p, NoteRouting& routing, const MidiMessage& m, std::int64_t now,
                       std::int32_t offset, MidiBuffer& output) {
    const auto c = static_cast<std::size_t>(processor::channel_index(m));
    if (processor::is_controller(m)) {
        chord_controller(p, c, m, offset, output);
        // (A learned controller may have moved a setting.)
        routing = NoteRouting(p);
        return;
    }
    // Bypass comes first: notes pass unchanged, and neither keyswitches nor
    // strum keys act, so nothing played under bypass is misread later.
    if (!processor::is_note_event(m) || routing.bypass) {
        output.add(m, offset);
        return;
    }
    const bool note_on = processor::is_note_on(m);
    const std::size_t k = processor::key_of(m);
    const VoicingChannel& ch = p.channels[c];
    const std::int32_t passing = ch.passthrough_counts[k];
    const std::int32_t held = ch.held_counts[k];
    // A key neither held nor passing through may be a control key (which
    // leaves the counts as they are when it is not one).
    if (passing == 0 && held == 0 &&
        takes_as_control_key(p, routing, c, static_cast<std::int32_t>(k), note_on, m.data_bytes[2],
                             offset, output))
        return;
    if (note_on) {
        chord_note_on(p, routing, c, m, passing, held, now, offset, output);
        return;
    }
    chord_note_off(p, routing, c, m, now, offset, output);
}

} // namespace

void Processor::process_chord_events(const MidiBuffer& input, MidiBuffer& output,
                                     std::uint64_t block_start_time, std::int32_t frames) {
    block_start = block_start_time;
    // Mostly nothing is deferred, or nothing falls due in the block: the
    // flushes are not even called then.
    const auto start = static_cast<std::int64_t>(block_start_time);
    if (deferred_by(start)) flush_strums(block_start_time, block_start_time, output);
    refresh_held_voicing(0, output);

    NoteRouting routing(*this);
    for (const MidiEvent& event : input) {
        const std::int32_t offset = std::max(event.offset, 0);
        const std::int64_t now = static_cast<std::int64_t>(block_start_time) + offset;
        // What fell due by the event's time goes out before it.
        if (deferred_by(now)) {
            flush_through(offset, block_start_time, output);
            flush_strums(block_start_time, static_cast<std::uint64_t>(now), output);
        }
        // Read once: a store into any table could, as far as the compiler
        // knows, change the bytes of a message it reads through the buffer.
        const MidiMessage message = event.message;
        count_input_key(message);
        route_chord_event(*this, routing, message, now, offset, output);
    }

    flush_block_end(block_start_time, frames, output);
}

void Processor::flush_quiet_block(std::uint64_t block_start_time, std::int32_t frames,
                                  MidiBuffer& output) {
    block_start = block_start_time;
    if (deferred_by(static_cast<std::int64_t>(block_start_time)))
        flush_strums(block_start_time, block_start_time, output);
    flush_block_end(block_start_time, frames, output);
}
