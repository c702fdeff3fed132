// The chord path's event loop: every input event of a block is routed to
// pass-through, a keyswitch, a Strum Keys key, a held chord key or a
// controller, and the deferred output (strums, buffered renders, lock
// re-evaluations) is interleaved by time. Audio thread, under the engine lock;
// every search is over the fixed per-channel tables.

#include "processor.h"
#include "processor_detail.h"
#include "style.h"

#include <algorithm>

using processor::any_key_held;
using processor::holds_pitch;
using processor::note_off_on;
using processor::saturating_decrement;
using processor::saturating_increment;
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

// The arrival record of the key's latest press (the last of equal stamps), or
// -1 when the key has none.
std::int32_t latest_arrival(const VoicingChannel& ch, std::int32_t key) {
    std::int32_t latest = -1;
    for (std::size_t i = 0; i < ch.arrival_end; ++i)
        if (ch.arrivals[i].key == key &&
            (latest < 0 ||
             ch.arrivals[i].stamp >= ch.arrivals[static_cast<std::size_t>(latest)].stamp))
            latest = static_cast<std::int32_t>(i);
    return latest;
}

// Lowest set bit, or -1 for an empty set.
std::int32_t lowest_bit(const std::bitset<128>& bits) {
#if defined(__GLIBCXX__)
    const std::size_t i = bits._Find_first(); // a word at a time
    return i < bits.size() ? static_cast<std::int32_t>(i) : -1;
#else
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits.test(i)) return static_cast<std::int32_t>(i);
    return -1;
#endif
}

} // namespace

void Processor::process_voicing_midi(const MidiBuffer& input, MidiBuffer& output,
                                     std::uint64_t block_start_time, std::int32_t frames) {
    if (chord_path_active)
        process_chord_midi(input, output, block_start_time, frames);
    else
        process_classic_midi(input, output, block_start_time, frames);
}

namespace {

// A Strum Keys key: strike the voicing (keys 0 and 1) or one voice of it.
void strum_key_on(Processor& p, std::size_t event_channel, std::int32_t index,
                  std::int32_t velocity, std::int32_t offset, MidiBuffer& output) {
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

void strum_key_off(Processor& p, std::int32_t index, std::int32_t offset, MidiBuffer& output) {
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

void chord_key_on(Processor& p, std::size_t c, std::int32_t key, std::int32_t velocity,
                  std::int64_t now, std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const auto k = static_cast<std::size_t>(key);
    std::size_t free = ch.arrival_end;
    for (std::size_t i = 0; i < ch.arrival_end; ++i)
        if (ch.arrivals[i].key < 0) {
            free = i;
            break;
        }
    if (ch.overflow_counts[k] > 0 || free == KEYS) {
        ++ch.overflow_counts[k];
        return;
    }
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

    const std::int32_t v = p.lock_in_effect();
    bool hold_off = false;
    if (ch.lock_pending) {
        const auto window = static_cast<std::int64_t>(0.15 * p.sample_rate);
        if (ch.locked_voicing.count > 0 && now - ch.lock_captured_at > window)
            ch.lock_pending = false;
        else
            hold_off = true;
    }
    if (v != 0 && v == ch.lock_in_force && !hold_off && ch.render_due < 0) {
        ch.lock_hold_at = now;
        p.render_voicing(c, offset, output);
    } else if (p.params.get_int(param::mode) == 1) {
        p.render_voicing(c, offset, output);
    } else {
        const auto window = static_cast<std::int64_t>(
            static_cast<double>(p.params.raw(param::buffer)) * p.sample_rate / 1000.0);
        ch.render_due = now + std::max<std::int64_t>(window, 1);
        p.mark_deferred(c);
    }
}

void chord_key_off(Processor& p, std::size_t c, std::int32_t key, std::int64_t now,
                   std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[c];
    const auto k = static_cast<std::size_t>(key);
    if (ch.render_due >= 0) p.render_voicing(c, offset, output);

    const std::int32_t latest = latest_arrival(ch, key);
    if (latest < 0) {
        ch.set_held_count(k, 0);
        p.render_voicing(c, offset, output);
        p.clear_if_released(c, offset, output);
        return;
    }

    ArrivalRecord& record = ch.arrivals[static_cast<std::size_t>(latest)];
    const std::uint64_t released_stamp = record.stamp;
    if (record.slot == 0 && ch.held_counts[k] == 1) ch.root_key = -1;
    if (record.slot >= 0 && record.slot < 16 &&
        ch.slot_records[static_cast<std::size_t>(record.slot)] == latest)
        ch.slot_records[static_cast<std::size_t>(record.slot)] = -1;
    record = ArrivalRecord{};
    ch.set_held_count(k, ch.held_counts[k] - 1);
    const std::int32_t remaining = latest_arrival(ch, key);
    ch.key_slots[k] = remaining < 0 ? -1 : ch.arrivals[static_cast<std::size_t>(remaining)].slot;

    // The chord built so far names arrival records: take out the one just
    // freed, whatever key the other records hold.
    {
        Voicing& built = ch.computed_voicing;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < built.count; ++i) {
            Voice& v = built.voices[i];
            v.sources.reset(static_cast<std::size_t>(latest));
            if (v.sources.none()) continue;
            v.key = lowest_bit(v.sources);
            if (kept != i) built.voices[kept] = v;
            ++kept;
        }
        for (std::size_t i = kept; i < built.count; ++i)
            built.voices[i] = Voice{};
        built.count = kept;
    }

    const bool held = any_key_held(ch);
    const std::int32_t v = p.lock_in_effect();
    // With no lock in effect the chord path ignores the pedal.
    const bool in_force = held ? (v != 0 && v == ch.lock_in_force) : (v != 0 && ch.sustain);
    const bool whole = style::is_whole_chord_style(p.params.get_int(param::style));
    if (!((held && whole) || in_force)) {
        p.render_voicing(c, offset, output);
        p.clear_if_released(c, offset, output);
        return;
    }

    // Reduce what sounds rather than voice the chord again.
    const std::int32_t split = p.params.get_int(param::regsplit);
    if (in_force && ch.lock_pending) {
        ch.locked_voicing = Processor::lock_side(ch.voicing, v, split);
        ch.lock_pending = false;
    }
    Voicing& list = p.reduced;
    assign_voicing(list, in_force ? ch.locked_voicing : NO_VOICES);
    // The locked voices lead the list.
    const std::span<const Voice> base{list.voices.data(), std::min(list.count, Voicing::CAPACITY)};
    // (Counted here: the voices' key sets are words of the same type as the
    // count, so a count in the voicing is read again after every voice.)
    std::size_t count = base.size();
    for (const Voice& voice : ch.voicing) {
        if (in_force && holds_pitch(base, voice.pitch)) continue;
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

    if (released_stamp != ch.arrival_counter && held && in_force &&
        static_cast<double>(now - ch.lock_hold_at) <= 0.3 * p.sample_rate) {
        ch.lock_hold_at = VoicingChannel::LONG_AGO;
        p.render_voicing(c, offset, output);
        return;
    }
    p.emit_voicing(c, list, offset, output);
    if (held && in_force) {
        bool free_side = false;
        for (const Voice& voice : list)
            free_side |= v == 1 ? voice.pitch < split : voice.pitch >= split;
        if (free_side) {
            ch.release_due = now + static_cast<std::int64_t>(0.08 * p.sample_rate);
            p.mark_deferred(c);
        }
    }
}

} // namespace

void Processor::process_chord_midi(const MidiBuffer& input, MidiBuffer& output,
                                   std::uint64_t block_start_time, std::int32_t frames) {
    using processor::is_controller;
    using processor::is_note_event;
    using processor::is_note_on;

    block_start = block_start_time;
    flush_strums(block_start_time, block_start_time, output);
    refresh_held_voicing(0, output);

    for (const MidiEvent& event : input) {
        const MidiMessage& m = event.message;
        const std::int32_t offset = std::max(event.offset, 0);
        const std::int64_t now = static_cast<std::int64_t>(block_start_time) + offset;
        const auto c = static_cast<std::size_t>(processor::channel_index(m));
        VoicingChannel& ch = channels[c];
        auto pass = [&]() { output.add(m, offset); };

        flush_through(offset, block_start_time, output);
        flush_strums(block_start_time, static_cast<std::uint64_t>(now), output);
        count_input_key(m);

        if (is_controller(m)) {
            const std::uint8_t number = m.data_bytes[1] & 0x7F;
            if (number == 64) {
                const bool was_down = ch.sustain;
                ch.sustain = m.data_bytes[2] >= 64;
                if (was_down && !ch.sustain && !any_key_held(ch) &&
                    (ch.lock_in_force != 0 || ch.voicing.count > 0)) {
                    render_voicing(c, offset, output);
                    clear_if_released(c, offset, output);
                }
            }
            if (apply_learned_controller(m)) {
                // Consumed whatever bypass says; a bypass change stops every
                // note right here rather than at the next block.
                if (params.on(param::bypass) != was_bypassed) {
                    scratch_events.clear();
                    kill_all_notes(scratch_events);
                    for (const MidiEvent& e : scratch_events)
                        output.add(e.message, offset);
                    was_bypassed = params.on(param::bypass);
                }
                refresh_held_voicing(offset, output);
                continue;
            }
            if (number == 120 || number == 123) {
                emit_voicing(c, Voicing{}, offset, output);
                for (std::size_t k = 0; k < KEYS; ++k) {
                    const std::int64_t n = std::int64_t{ch.passthrough_counts[k]} +
                                           ch.held_counts[k] + ch.overflow_counts[k];
                    held_input_keys[k] = static_cast<std::uint16_t>(std::max<std::int64_t>(
                        held_input_keys[k] - std::max<std::int64_t>(n, 0), 0));
                    voiced_output_keys[k] = static_cast<std::uint16_t>(std::max<std::int64_t>(
                        voiced_output_keys[k] - std::max<std::int64_t>(ch.passthrough_counts[k], 0),
                        0));
                }
                ch = VoicingChannel{};
            }
            pass();
            continue;
        }
        if (!is_note_event(m)) {
            pass();
            continue;
        }
        // Bypass comes first: notes pass unchanged, and neither keyswitches nor
        // strum keys act, so nothing played under bypass is misread later.
        if (params.on(param::bypass)) {
            pass();
            continue;
        }

        const std::size_t k = processor::key_of(m);
        const auto key = static_cast<std::int32_t>(k);
        const bool note_on = is_note_on(m);
        if (ch.held_counts[k] == 0 && ch.passthrough_counts[k] == 0) {
            const std::int32_t strum_key =
                params.on(param::strumkeys)
                    ? strum_key_index(key, params.get_int(param::strumstart))
                    : -1;
            if (strum_key >= 0) {
                if (note_on)
                    strum_key_on(*this, c, strum_key, m.data_bytes[2], offset, output);
                else
                    strum_key_off(*this, strum_key, offset, output);
                continue;
            }
            const std::int32_t position = keyswitch_position(key);
            if (position >= 0) {
                if (note_on) {
                    params.set_plain(
                        param::style,
                        static_cast<float>(keyswitch_styles[static_cast<std::size_t>(position)]));
                    refresh_held_voicing(offset, output);
                }
                continue;
            }
        }

        if (note_on) {
            if (ch.passthrough_counts[k] > 0 || (on_pass_side(key) && ch.held_counts[k] == 0)) {
                // A pitch the chord already sounds is not struck twice.
                if (ch.passthrough_counts[k]++ == 0 && !sounds_in_voicing(ch, key)) pass();
                saturating_increment(voiced_output_keys[k]);
            } else {
                chord_key_on(*this, c, key, m.data_bytes[2], now, offset, output);
            }
            continue;
        }

        if (ch.overflow_counts[k] > 0) {
            --ch.overflow_counts[k];
        } else if (ch.passthrough_counts[k] > 0) {
            if (--ch.passthrough_counts[k] == 0 && !sounds_in_voicing(ch, key)) pass();
            saturating_decrement(voiced_output_keys[k]);
        } else if (ch.held_counts[k] > 0) {
            chord_key_off(*this, c, key, now, offset, output);
        } else {
            pass();
        }
    }

    if (frames > 0) {
        flush_through(frames - 1, block_start_time, output);
        flush_strums(block_start_time, block_start_time + static_cast<std::uint64_t>(frames - 1),
                     output);
    }
}
