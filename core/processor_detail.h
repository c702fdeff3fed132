#pragma once
// Small helpers the block processor's files share: reading a key from an
// event, transposing and clamping pitches, the saturating display counts, the
// per-channel queries of the chord path and the arrangement settings built
// from the parameters. Internal to core/processor*.cpp and the loops beside
// them; everything here is safe on the audio thread (no allocation, no I/O).

#include "arrange.h"
#include "midi.h"
#include "params.h"
#include "processor.h"
#include "scale.h"
#include "style.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace processor {

inline std::int32_t clamp_pitch(std::int64_t p) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, 0, 127));
}

// The key moved by the input transpose (in octaves), kept on the keyboard.
inline std::int32_t transposed(std::int32_t key, std::int32_t intrans) {
    return clamp_pitch(std::int64_t{key} + 12 * std::int64_t{intrans});
}

inline bool holds_pitch(std::span<const Voice> voices, std::int32_t pitch) {
    for (const Voice& voice : voices)
        if (voice.pitch == pitch) return true;
    return false;
}
inline bool holds_pitch(const Voicing& v, std::int32_t pitch) {
    return holds_pitch(v.view(), pitch);
}

inline bool any_key_held(const VoicingChannel& ch) {
    return ch.held_keys.any();
}

// The members of a set of pitches below `split` (any integer).
inline NoteSet below(const NoteSet& set, std::int32_t split) {
    const auto s = static_cast<std::uint32_t>(std::clamp(split, 0, 128));
    auto mask = [](std::uint32_t n) {
        return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    };
    return {{set.words[0] & mask(s), set.words[1] & (s <= 64 ? 0 : mask(s - 64))}};
}

// The sets counted hold a chord's few pitches: one step per member is cheaper
// than a population count without the instruction for it.
inline std::size_t count(const NoteSet& set) {
    std::size_t n = 0;
    for (std::uint64_t w : set.words)
        for (; w != 0; w &= w - 1)
            ++n;
    return n;
}

// Removes the first queued strum note of the pitch; true when there was one.
inline bool unqueue_strum(VoicingChannel& ch, std::int32_t pitch) {
    // (Mostly no strum is rolling out.)
    if (ch.strum_count == 0) return false;
    const std::size_t n = std::min<std::uint64_t>(ch.strum_count, ch.strum_queue.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ch.strum_queue[i].pitch != pitch) continue;
        for (std::size_t j = i + 1; j < n; ++j)
            ch.strum_queue[j - 1] = ch.strum_queue[j];
        ch.strum_queue[n - 1] = StrumNote{};
        ch.strum_count = n - 1;
        return true;
    }
    return false;
}

// The arrangement settings the parameters describe; Strum Keys opens the full
// range and both ceilings so the guitar fitting sees the whole chord.
inline VoicingSettings chord_settings(const Params& params, std::int32_t root, bool sort_keys) {
    VoicingSettings s;
    s.style = params.get_int(param::style);
    s.lownote = params.get_int(param::lownote);
    s.highnote = params.get_int(param::highnote);
    s.regsplit = params.get_int(param::regsplit);
    s.maxlow = params.get_int(param::maxlow);
    s.maxhigh = params.get_int(param::maxhigh);
    if (params.on(param::strumkeys)) {
        s.lownote = 0;
        s.highnote = 127;
        s.maxlow = 10;
        s.maxhigh = 10;
    }
    s.root = root;
    s.expand = params.on(param::expand);
    s.sort_keys = sort_keys;
    return s;
}

// A chord-path note-off on the channel (0..15) for the pitch.
inline MidiMessage note_off_on(std::size_t channel, std::int32_t pitch) {
    return MidiMessage(static_cast<std::uint8_t>(0x80 + std::min<std::size_t>(channel, 15)),
                       static_cast<std::uint8_t>(pitch & 0x7F), 0);
}

// The two halves of a voicing change on the chord path, for emit_voicing and
// for a release that changes the sounding voicing in place. A pitch that
// leaves ends (or, still waiting to be strummed, is never played):
inline void end_leaving_pitch(Processor& p, VoicingChannel& ch, std::size_t channel,
                              std::int32_t pitch, std::int32_t offset, MidiBuffer& output) {
    const auto k = static_cast<std::size_t>(pitch);
    if (!unqueue_strum(ch, pitch) && ch.passthrough_counts[k] == 0 && ch.silent[k] == 0)
        output.add(note_off_on(channel, pitch), offset);
    ch.silent[k] = 0;
    ch.strum_key_of_pitch[k] = 0;
    if (p.output_note_counts[k] > 0) --p.output_note_counts[k];
    saturating_decrement(p.voiced_output_keys[k]);
}
// (The same for the channel's number alone.)
inline void end_leaving_pitch(Processor& p, std::size_t channel, std::int32_t pitch,
                              std::int32_t offset, MidiBuffer& output) {
    end_leaving_pitch(p, p.channels[channel], channel, pitch, offset, output);
}

// One voice of a new voicing, at pitch `k` (on the keyboard), `was_there`
// telling whether the pitch sounded before: one that keeps sounding does
// nothing; one that is new or was held silently sounds, collected into
// `sounding` (unless a note passed through holds its pitch, or Strum Keys'
// hold keeps it silent), and a new one is counted.
[[gnu::always_inline]] inline void sound_voice(Processor& p, VoicingChannel& ch, std::size_t k,
                                               std::int32_t velocity, bool was_there,
                                               bool hold_silently,
                                               std::array<StrumPair, Voicing::CAPACITY>& sounding,
                                               std::size_t& collected) {
    if (was_there && ch.silent[k] == 0) return; // keeps sounding
    ch.silent[k] = 0;
    if (hold_silently) {
        ch.silent[k] = 1;
    } else if (ch.passthrough_counts[k] == 0 && collected < sounding.size()) {
        sounding[collected++] = StrumPair{static_cast<std::int32_t>(k), velocity};
    }
    if (!was_there) {
        ++p.output_note_counts[k];
        saturating_increment(p.voiced_output_keys[k]);
    }
}

// and the voices whose pitches were not in `old_pitches`, or were held
// silently, sound (strummed, or held silently again under Strum Keys' hold).
// (`voices_rise`: the caller knows the voices' pitches rise strictly, as
// those of a voicing made from a set of pitches do.)
// (Always in line where a render changes its chord, which mostly sounds
// something new; a release mostly sounds nothing, and calls
// sound_new_voices.)
[[gnu::always_inline]] inline void sound_new_voices_in_line(Processor& p, std::size_t channel,
                                                            std::span<const Voice> voices,
                                                            const NoteSet& old_pitches,
                                                            std::int32_t offset, MidiBuffer& output,
                                                            bool voices_rise = false) {
    VoicingChannel& ch = p.channels[channel];
    const bool strum_keys = p.params.on(param::strumkeys);
    const bool hold_silently = strum_keys && p.params.on(param::strumhold);
    std::array<StrumPair, Voicing::CAPACITY> sounding; // only the collected ones are read
    std::size_t collected = 0;
    for (const Voice& v : voices) {
        const std::int32_t pitch = v.pitch;
        if (pitch < 0 || pitch > 127) continue;
        const auto k = static_cast<std::size_t>(pitch);
        sound_voice(p, ch, k, v.velocity, old_pitches.has(k), hold_silently, sounding, collected);
    }
    if (collected == 0) return;
    p.strum_notes(channel, {sounding.data(), collected}, offset, output, strum_keys ? 1 : 2,
                  voices_rise);
}
inline void sound_new_voices(Processor& p, std::size_t channel, std::span<const Voice> voices,
                             const NoteSet& old_pitches, std::int32_t offset, MidiBuffer& output,
                             bool voices_rise = false) {
    sound_new_voices_in_line(p, channel, voices, old_pitches, offset, output, voices_rise);
}

// The fresh voicing of held keys that no scale snaps, under a per-note style,
// into `result` (replaced), as Processor::fresh_voicing_into makes it: the
// keys arranged as they are given, sorted unless they rise. False, with
// `result` untouched, for a snapping scale or a whole-chord style. (In line:
// a lock's every render voices its held keys so.)
[[gnu::always_inline]] inline bool voice_unsnapped_afresh(const Processor::ChordReading& reading,
                                                          const arrange::PlayedKeys& keys,
                                                          Voicing& result) {
    if (scale::snaps(reading.qscale) || style::is_whole_chord_style(reading.settings.style))
        return false;
    VoicingSettings s = reading.settings;
    s.sort_keys = !keys.rising;
    arrange::voice_afresh(result, keys, keys, s, reading.qroot, reading.qscale);
    return true;
}

} // namespace processor
