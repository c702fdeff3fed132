// The block driver: what acts on a block as a whole before its events are
// routed (panic, kills on bypass changes, transport stops and state loads, the
// Strum Keys switch, the choice of voicing path), and the all-notes-off burst.
// Audio thread, under the engine lock; no allocation beyond output growth.

#include "processor.h"
#include "processor_detail.h"
#include "style.h"

#include <algorithm>

namespace {

bool chord_path_idle(const Processor& p) {
    for (const VoicingChannel& ch : p.channels) {
        if (ch.strum_count != 0 || ch.voicing.count != 0 || ch.render_due >= 0) return false;
        if (ch.held_keys.any()) return false; // held counts are never below zero
    }
    return true;
}

bool classic_path_idle(const Processor& p) {
    // A key's flag is set exactly while its stack holds entries.
    return p.classic_key_active.none_above_zero() && p.note_buffer.empty() &&
           p.output_note_counts.none_above_zero();
}

// The style the block's leading keyswitch note-ons select: the walk stops at
// the first note-on outside the keyswitch range.
std::int32_t style_after_keyswitches(const Processor& p, const MidiBuffer& input) {
    std::int32_t style = p.params.get_int(param::style);
    const std::int32_t start = p.params.get_int(param::ksstart);
    const std::int32_t n = std::min(std::max(p.keyswitch_count, 0), 12);
    for (const MidiEvent& e : input) {
        if (!processor::is_note_on(e.message)) continue;
        const std::int64_t d = std::int64_t{e.message.data_bytes[1]} - start;
        if (d < 0 || d >= n) break;
        style = p.keyswitch_styles[static_cast<std::size_t>(d)];
    }
    return style;
}

// Whether the parameters want the chord path whatever style the block's
// keyswitches select.
bool chord_path_forced(const Params& params) {
    return params.get_int(param::lock) != 0 || params.on(param::strumkeys) ||
           params.get_int(param::strum) > 0;
}

// Whether the block wants the chord path: the parameters may force it, or
// the style its leading keyswitches select is a whole-chord style.
bool wants_chord_path(const Processor& p, const MidiBuffer& input) {
    return chord_path_forced(p.params) ||
           style::is_whole_chord_style(style_after_keyswitches(p, input));
}

// A block that finds something moved: the block-wide steps, then its
// events. Out of line, so that a settled block, as most are, goes on to its
// events as the last step, keeping nothing for after.
[[gnu::noinline]] void settle_and_voice(Processor& p, const MidiBuffer& input, std::uint8_t playing,
                                        MidiBuffer& output, std::uint64_t block_start_time,
                                        std::int32_t frames) {
    p.settle_block(input, playing, output);
    p.process_voicing_midi(input, output, block_start_time, frames);
}

// A settled block whose keyswitches may choose the other path: settled
// only when they do. Out of line, as settle_and_voice.
[[gnu::noinline]] void voice_keyswitched(Processor& p, const MidiBuffer& input,
                                         std::uint8_t playing, MidiBuffer& output,
                                         std::uint64_t block_start_time, std::int32_t frames) {
    if (wants_chord_path(p, input) != p.chord_path_active)
        settle_and_voice(p, input, playing, output, block_start_time, frames);
    else
        p.process_voicing_midi(input, output, block_start_time, frames);
}

} // namespace

void Processor::process_block_into(const MidiBuffer& input, std::uint32_t frames,
                                   std::uint8_t playing, MidiBuffer& output) {
    const std::uint64_t b = sample_clock;
    // Nothing else reads the clock during the block: it moves on at once,
    // so that the event loop is the last step, with nothing kept for after.
    // (After the block its start is the clock less its frames, as the
    // processing call reads it back.)
    sample_clock = b + frames;
    const auto f = static_cast<std::int32_t>(std::min<std::uint32_t>(frames, 0x7FFFFFFF));
    output.clear();
    // Most blocks find nothing moved: no panic, bypass, transport stop,
    // state load, Strum Keys switch or path change to act on. Then only the
    // block's keyswitches may choose the other path, which they never do
    // while a lock, a strum or Strum Keys keeps the chord path in force; a
    // block whose keyswitches keep the path in use has nothing to settle.
    if (!block_settled || params.changes() != settled_changes || playing != settled_playing ||
        bypass_moved || silence_pending || bypassed_open != 0 ||
        static_cast<std::int64_t>(state_load_counter) != seen_state_load) {
        settle_and_voice(*this, input, playing, output, b, f);
        return;
    }
    if (!input.empty() && !(chord_path_active && chord_path_forced(params))) {
        voice_keyswitched(*this, input, playing, output, b, f);
        return;
    }
    process_voicing_midi(input, output, b, f);
}

void Processor::settle_block(const MidiBuffer& input, std::uint8_t playing, MidiBuffer& output) {
    if (params.on(param::panic)) {
        if (!panic_latch) {
            kill_all_notes(output);
            panic_latch = true;
        }
    } else {
        panic_latch = false;
    }

    const bool bypassed = params.on(param::bypass);
    const bool host_bypass_left_notes = bypassed_open != 0;
    bool kill =
        bypassed != was_bypassed || bypass_moved || silence_pending || host_bypass_left_notes;
    bypass_moved = false;
    silence_pending = false;
    if (playing != 2) {
        const bool was = was_playing;
        was_playing = playing != 0;
        if (was && playing == 0) kill = true;
    }
    if (kill) {
        kill_all_notes(output);
    } else if (static_cast<std::int64_t>(state_load_counter) != seen_state_load) {
        if (any_note_sounding())
            kill_all_notes(output);
        else
            reset_matrix_state();
    }
    was_bypassed = bypassed;
    seen_state_load = static_cast<std::int32_t>(state_load_counter);

    const bool strum_keys = params.on(param::strumkeys);
    if (strum_keys != strum_keys_was_on) {
        const std::int32_t s = params.get_int(param::style);
        const std::int32_t l = params.get_int(param::lownote);
        const std::int32_t h = params.get_int(param::highnote);
        strum_keys_was_on = strum_keys;
        if (strum_keys) {
            saved_style = s;
            params.set_plain(param::style, static_cast<float>(style::GUITAR));
            saved_lownote = l;
            saved_highnote = h;
            params.set_plain(param::lownote, static_cast<float>(style::GUITAR_LOWEST));
            params.set_plain(param::highnote, static_cast<float>(style::GUITAR_HIGHEST));
        } else {
            // Only what Strum Keys itself set is put back.
            if (s == style::GUITAR && saved_style >= 0)
                params.set_plain(param::style, static_cast<float>(saved_style));
            if (l == style::GUITAR_LOWEST && h == style::GUITAR_HIGHEST && saved_lownote >= 0) {
                params.set_plain(param::lownote, static_cast<float>(saved_lownote));
                params.set_plain(param::highnote, static_cast<float>(saved_highnote));
            }
            saved_style = -1;
            saved_lownote = -1;
            saved_highnote = -1;
        }
    }

    const bool want_chord = wants_chord_path(*this, input);
    // (Whether the active path is idle matters only when the other is wanted.)
    if (want_chord != chord_path_active &&
        (chord_path_active ? chord_path_idle(*this) : classic_path_idle(*this))) {
        if (chord_path_active) {
            std::array<std::uint16_t, 128> masks{};
            for (std::size_t c = 0; c < channels.size(); ++c) {
                emit_voicing(c, Voicing{}, 0, output);
                VoicingChannel& ch = channels[c];
                for (std::size_t k = 0; k < masks.size(); ++k) {
                    if (ch.passthrough_counts[k] <= 0) continue;
                    masks[k] = static_cast<std::uint16_t>(masks[k] | (1u << c));
                    // The classic path does not show its pass-through notes on
                    // the output keyboard, so they leave the display here.
                    voiced_output_keys[k] = static_cast<std::uint16_t>(std::max<std::int32_t>(
                        voiced_output_keys[k] - ch.passthrough_counts[k], 0));
                }
                ch = VoicingChannel{};
            }
            passthrough_masks = masks;
        } else {
            for (std::size_t k = 0; k < passthrough_masks.size(); ++k) {
                for (std::size_t c = 0; c < channels.size(); ++c) {
                    if ((passthrough_masks[k] & (1u << c)) == 0) continue;
                    channels[c].passthrough_counts[k] = 1;
                    // The chord path counts its pass-through notes on the output
                    // keyboard and takes them off again at their note-off.
                    processor::saturating_increment(voiced_output_keys[k]);
                }
                passthrough_masks[k] = 0;
            }
        }
        chord_path_active = want_chord;
    }
    // (Everything else above is settled once it has run: the panic latch,
    // the bypass and Strum Keys states follow their parameters.)
    block_settled = want_chord == chord_path_active;
    settled_changes = params.changes();
    settled_playing = playing;
}

void Processor::kill_all_notes(MidiBuffer& output) {
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
        const auto status = static_cast<std::uint8_t>(0xB0 + ch);
        output.add(MidiMessage(status, 64, 0), 0);
        output.add(MidiMessage(status, 123, 0), 0);
        output.add(MidiMessage(status, 120, 0), 0);
    }
    auto passed_under_bypass = [&](std::size_t p) {
        if (bypassed_open == 0) return false;
        for (std::size_t ch = 0; ch < 16; ++ch)
            if (bypassed_notes[ch * 128 + p] != 0) return true;
        return false;
    };
    for (std::size_t p = 0; p < output_note_counts.size(); ++p) {
        if (output_note_counts[p] <= 0 && !dropped_pitches.test(p) && !passed_under_bypass(p))
            continue;
        for (std::uint8_t ch = 0; ch < 16; ++ch)
            output.add(
                MidiMessage(static_cast<std::uint8_t>(0x80 + ch), static_cast<std::uint8_t>(p), 0),
                0);
    }
    output_note_counts.fill(0);
    dropped_pitches.reset();
    bypassed_notes.fill(0);
    bypassed_open = 0;
    silence_pending = false;
    reset_matrix_state();
}

void Processor::bypass_block_into(const MidiBuffer& input, MidiBuffer& output) {
    output.clear();
    // What waits to be voiced (a chord in the Buffered window, strum notes not
    // yet due, keys held) is dropped with the rest: its keys' note-offs pass
    // through now, so whatever it would play later could never be ended.
    if (silence_pending || any_note_sounding())
        kill_all_notes(output);
    else if (!classic_path_idle(*this) || !chord_path_idle(*this))
        reset_matrix_state();
    for (const MidiEvent& e : input) {
        output.add(e.message, e.offset);
        if (!processor::is_note_event(e.message)) continue;
        const auto channel = static_cast<std::size_t>(e.message.data_bytes[0] & 0x0F);
        std::uint16_t& n = bypassed_notes[channel * 128 + processor::key_of(e.message)];
        const bool was_open = n != 0;
        if (processor::is_note_on(e.message))
            processor::saturating_increment(n);
        else
            processor::saturating_decrement(n);
        if (was_open != (n != 0)) was_open ? --bypassed_open : ++bypassed_open;
    }
}

void Processor::set_keyswitches(std::span<const std::int32_t> styles, std::int32_t count) {
    const std::size_t n = std::min<std::size_t>(styles.size(), keyswitch_styles.size());
    for (std::size_t i = 0; i < n; ++i)
        keyswitch_styles[i] = std::clamp(styles[i], 0, 15);
    keyswitch_count = std::clamp(count, 1, 12);
}
