#pragma once
// The block processor: the real-time voicing engine of one plug-in instance.
// Each block of input MIDI becomes a block of voiced output MIDI, either note
// by note (the classic path) or chord by chord per input channel (the chord
// path, used for locks, strumming, Strum Keys and the whole-chord styles).
//
// Threading contract
// - A Processor has no lock, thread or timer of its own. It lives inside the
//   instance's Engine, and every member is used only while the caller holds
//   that engine's mutex: the host's audio thread (process_block_into and what
//   it calls, reset), the host's main thread (prepare_to_play,
//   release_resources, state loads, the learn functions, set_keyswitches) and
//   the editor's timer (the snapshots, learn_mailbox, the keyswitch layout).
//   Nothing is atomic; nothing here ever waits for another thread.
// - Audio thread: no allocation, no I/O, no exceptions. Every table is sized
//   when the processor is created (the 16 channels, note_buffer with room for
//   32, scratch_events with room for 4096). The only growth allowed is of an
//   output MidiBuffer beyond its reserved room, of note_buffer beyond 32
//   collected note-ons and of scratch_events. Sorts on this path are stable
//   insertion sorts over fixed lists.
// - Main thread only: midi_links (a std::map), changed only there and under
//   the lock, and read there with or without it (the audio thread uses
//   cc_cache). The key snapshots fill fixed storage, so the editor takes them
//   under the lock without allocating; their list forms allocate and are for
//   tests and tools.
//
// Shared routing, used by both per-event loops (see the "Routing shared by
// both loops" block below): event classification (processor::is_note_on ...),
// Processor::count_input_key, Processor::apply_learned_controller,
// Processor::on_pass_side and Processor::keyswitch_position. Bypass is tested
// before any note routing on both paths: while `bypass` is on every note event
// passes through unchanged and keyswitches do not act. The small helpers the
// processor's own files share (key reads, transposing, the saturating display
// counts, strum-queue and voicing queries, settings from the parameters) are
// in processor_detail.h.

#include "arrange.h"
#include "midi.h"
#include "params.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// One value per key or pitch (0..127), kept together with the set of those
// above zero, so that what the engine looks for after every event (the
// pitches that sound, the keys that hold classic presses) is found by
// walking that set rather than all 128 values. Read like an array; every
// write goes through the set, also from code that assigns, increments or
// decrements an element.
template <typename T> class KeyValues {
  public:
    class Ref {
      public:
        operator T() const { return values_.values_[key_]; }
        Ref& operator=(T v) {
            values_.set(key_, v);
            return *this;
        }
        Ref& operator++() {
            values_.step(key_, 1);
            return *this;
        }
        Ref& operator--() {
            values_.step(key_, -1);
            return *this;
        }
        T operator++(int) {
            const T was = *this;
            ++*this;
            return was;
        }
        T operator--(int) {
            const T was = *this;
            --*this;
            return was;
        }

      private:
        friend class KeyValues;
        Ref(KeyValues& values, std::size_t key) : values_(values), key_(key) {}
        KeyValues& values_;
        std::size_t key_;
    };

    T operator[](std::size_t key) const { return values_[key]; }
    Ref operator[](std::size_t key) { return Ref(*this, key); }
    void set(std::size_t key, T v) {
        values_[key] = v;
        const std::uint64_t bit = std::uint64_t{1} << (key % 64);
        if (v > 0)
            above_.words[key / 64] |= bit;
        else
            above_.words[key / 64] &= ~bit;
    }
    // The value moved by one (`by` is 1 or -1). A signed value crosses zero
    // only from 0 up or from 1 down, and only then does its key change sides.
    void step(std::size_t key, int by) {
        const T was = values_[key];
        const auto v = static_cast<T>(was + by);
        if constexpr (!std::is_signed_v<T>) {
            set(key, v);
        } else {
            values_[key] = v;
            const std::uint64_t bit = std::uint64_t{1} << (key % 64);
            if (by > 0) {
                if (was == 0) above_.words[key / 64] |= bit;
            } else if (was == 1) {
                above_.words[key / 64] &= ~bit;
            }
        }
    }
    void fill(T v) {
        values_.fill(v);
        const std::uint64_t all = v > 0 ? ~std::uint64_t{0} : 0;
        above_.words = {all, all};
    }
    // The keys whose value is above zero.
    const NoteSet& above_zero() const { return above_; }
    bool none_above_zero() const { return (above_.words[0] | above_.words[1]) == 0; }

    static constexpr std::size_t size() { return 128; }
    const T* begin() const { return values_.data(); }
    const T* end() const { return values_.data() + 128; }
    const std::array<T, 128>& array() const { return values_; }

    friend bool operator==(const KeyValues& a, const KeyValues& b) {
        return a.values_ == b.values_;
    }

  private:
    std::array<T, 128> values_{};
    NoteSet above_{};
};

// Learn target of one controller number, resolved from `midi_links` so the
// audio thread never touches the map.
struct CcLink {
    bool valid = false;
    std::uint32_t target = 0;
};

// One held press of a chord key.
struct ArrivalRecord {
    std::uint64_t stamp = 0;
    std::int32_t key = -1; // -1: the record is free
    std::int32_t velocity = 100;
    std::int32_t slot = -1;
    bool voiced = false;

    friend bool operator==(const ArrivalRecord&, const ArrivalRecord&) = default;
};

// One pending strum note-on.
struct StrumNote {
    std::int32_t pitch = 0;
    std::uint32_t velocity = 0; // only the low byte is used, capped at 127 when played
    std::int64_t due = 0;

    friend bool operator==(const StrumNote&, const StrumNote&) = default;
};

// A note handed to the strummer. No default values: the lists of them are
// filled as far as they are read, and a list cleared first for every chord
// would cost more than the notes it holds.
struct StrumPair {
    std::int32_t pitch;
    std::int32_t velocity;
};

// Lowest set bit, or -1 for an empty set.
inline std::int32_t lowest_bit(const std::bitset<128>& bits) {
#if defined(__GLIBCXX__)
    const std::size_t i = bits._Find_first(); // a word at a time
    return i < bits.size() ? static_cast<std::int32_t>(i) : -1;
#else
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits.test(i)) return static_cast<std::int32_t>(i);
    return -1;
#endif
}

// Chord-path state of one input channel.
struct VoicingChannel {
    static constexpr std::int64_t LONG_AGO = static_cast<std::int64_t>(0xC000000000000000ull);
    static constexpr std::int64_t NO_STRUM_DUE = INT64_MAX;

    VoicingChannel();

    std::array<std::uint8_t, 128> silent{};
    std::array<ArrivalRecord, 128> arrivals{};
    Voicing voicing{};
    // The pitches of `voicing` on the keyboard, set wherever it is: a chord
    // change compares the new pitches with them.
    NoteSet voicing_pitches{};
    Voicing computed_voicing{};
    Voicing locked_voicing{};
    std::array<std::int32_t, 128> key_slots{};
    std::array<std::int32_t, 128> held_counts{};
    // Bit k is set exactly while held_counts[k] is above zero: the voicing
    // steps and the released tests ask for the held keys several times per
    // event, and two words answer that faster than 128 counts.
    std::bitset<128> held_keys{};
    std::array<std::int32_t, 128> key_velocity{};
    std::array<std::int32_t, 128> passthrough_counts{};
    std::array<std::int32_t, 128> overflow_counts{};
    std::array<std::int32_t, 16> slot_records{};
    std::array<StrumNote, 16> strum_queue{};
    // No queued strum note is due before this time (it may be earlier than
    // the earliest due, never later): while a strum rolls out, most blocks
    // and events have none due, and the flushes then leave the queue alone.
    std::int64_t strum_next_due = NO_STRUM_DUE;
    std::array<std::uint8_t, 128> strum_key_of_pitch{};
    std::uint64_t arrival_counter = 0;
    // The arrival counter when the presses were last voiced. Every press
    // recorded since counts on from it, and a voicing leaves no press
    // unvoiced, so while the two agree (and no change of the settings asks
    // for every press again) no press waits: the renders of a chord change
    // under a lock mostly find none and need not look.
    std::uint64_t voiced_through = 0;
    std::int64_t render_due = -1;
    std::uint64_t strum_count = 0;
    std::int64_t lock_captured_at = 0;
    std::int64_t lock_hold_at = LONG_AGO;
    std::int64_t release_due = -1;
    std::int32_t root_key = -1;
    std::int32_t lock_in_force = 0;
    bool settings_changed = false;
    bool strum_up_next = true;
    bool lock_pending = true;
    bool sustain = false;
    // `voicing` rises strictly and lies on the keyboard, so that the set of
    // its pitches tells them in its order. A voicing made from a set of
    // pitches does; taking voices out keeps it so; any other change clears it.
    bool voicing_rises = false;
    // Every record from this index on is free (records are taken lowest
    // first), so the searches over `arrivals` made for each event stop here
    // rather than walk all 128.
    std::uint32_t arrival_end = 0;
    // How many records below arrival_end are free: mostly none, and a press
    // then takes the record at the end without looking for one.
    std::uint32_t arrival_holes = 0;

    // Every change of a held count goes through here, so held_keys follows.
    void set_held_count(std::size_t key, std::int32_t count) {
        held_counts[key] = count;
        held_keys.set(key, count > 0);
    }

    // The lock's capture goes: a later lock starts from the chord played
    // under it. (Only the slots in use are reset: the rest are at their
    // defaults.)
    void drop_capture() {
        clear_voicing(locked_voicing);
        lock_in_force = 0;
        lock_pending = true;
    }

    // The steps the chord built so far (computed_voicing) has yet to take,
    // waiting in Processor::lags (see LaggingSteps there).
    std::uint32_t lag_count = 0;

    // Takes a freed press out of the chord built so far, whose voices name
    // arrival records (not keys): a voice that only it produced goes, and
    // each other is named after the lowest record still producing it.
    void remove_press(std::int32_t record_index) {
        Voicing& built = computed_voicing;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < built.count; ++i) {
            Voice& v = built.voices[i];
            v.sources.reset(static_cast<std::size_t>(record_index));
            if (v.sources.none()) continue;
            v.key = lowest_bit(v.sources);
            if (kept != i) built.voices[kept] = v;
            ++kept;
        }
        for (std::size_t i = kept; i < built.count; ++i)
            built.voices[i] = Voice{};
        built.count = kept;
    }
};

// One voiced press of a key on the classic path.
struct ClassicVoice {
    static constexpr std::size_t CAPACITY = 8;

    std::array<std::int32_t, CAPACITY> pitches{}; // ascending as voiced; unused entries 0
    std::uint64_t pitch_count = 0;
    std::int32_t slot = -1;
    std::int32_t note = -1; // the transposed key
    std::uint8_t velocity = 100;

    friend bool operator==(const ClassicVoice&, const ClassicVoice&) = default;
};

// The sixteen positions of the classic chord, each holding the transposed
// key of the press that took it or -1 while free. The taken ones are kept as
// a set beside them, so a press finds the lowest free position at once
// rather than by looking at each.
class ClassicSlots {
  public:
    ClassicSlots() { notes_.fill(-1); }

    std::int32_t operator[](std::size_t slot) const { return notes_[slot]; }
    const std::int32_t* begin() const { return notes_.data(); }
    const std::int32_t* end() const { return notes_.data() + notes_.size(); }

    void take(std::size_t slot, std::int32_t note) {
        notes_[slot] = note;
        taken_ |= 1u << slot;
    }
    void free(std::size_t slot) {
        notes_[slot] = -1;
        taken_ &= ~(1u << slot);
    }
    // The lowest free one of the first fifteen, or 15 when all of them are
    // taken (the sixteenth and later presses share the last).
    std::int32_t lowest_free() const { return std::countr_one(taken_ & 0x7FFFu); }

  private:
    std::array<std::int32_t, 16> notes_;
    std::uint32_t taken_ = 0;
};

// The voiced presses of one input key, last in first out.
struct ClassicKey {
    static constexpr std::size_t CAPACITY = 4;

    std::array<ClassicVoice, CAPACITY> entries{};
    std::uint64_t depth = 0;

    bool empty() const { return depth == 0; }
    friend bool operator==(const ClassicKey&, const ClassicKey&) = default;
};

// Event classification shared by both loops.
namespace processor {
inline bool is_note_event(const MidiMessage& m) {
    return (m.data_bytes[0] & 0xE0) == 0x80;
}
inline bool is_note_on(const MidiMessage& m) {
    return (m.data_bytes[0] & 0xF0) == 0x90 && m.data_bytes[2] != 0;
}
inline bool is_note_off(const MidiMessage& m) {
    return is_note_event(m) && !is_note_on(m);
}
inline bool is_controller(const MidiMessage& m) {
    return (m.data_bytes[0] & 0xF0) == 0xB0;
}
// Channel index 0..15 of an event; system messages count as channel 0.
inline std::int32_t channel_index(const MidiMessage& m) {
    return m.data_bytes[0] >= 0xF0 ? 0 : (m.data_bytes[0] & 0x0F);
}
// Data bytes are seven bits; anything above would index past the key tables.
inline std::size_t key_of(const MidiMessage& m) {
    return m.data_bytes[1] & 0x7F;
}
// The display counts stop at their ends rather than wrap.
inline void saturating_increment(std::uint16_t& n) {
    if (n < 65535) ++n;
}
inline void saturating_decrement(std::uint16_t& n) {
    if (n > 0) --n;
}
// A chord-path note-on on the channel (0..15): the low byte of the velocity,
// at most 127.
inline MidiMessage strum_note_on(std::size_t channel, std::int32_t pitch, std::uint32_t velocity) {
    const auto vel = static_cast<std::uint8_t>(std::min<std::uint32_t>(velocity & 0xFF, 127));
    return MidiMessage(static_cast<std::uint8_t>(0x90 + std::min<std::size_t>(channel, 15)),
                       static_cast<std::uint8_t>(pitch & 0x7F), vel);
}
// The order notes sound in without a strum: by pitch, then by velocity.
inline bool sounds_before(const StrumPair& a, const StrumPair& b) {
    return a.pitch < b.pitch || (a.pitch == b.pitch && a.velocity < b.velocity);
}
} // namespace processor

// The chords a settled lock made lately, each by all it was made from: the
// chord reading it was made under (the settings, the transposition and the
// scale), the lock and the split, the held keys with their velocities, and
// the captured side. A player who keeps one side locked goes back and forth
// between a few shapes on the other, and each is then combined and completed
// once rather than at every change. Fixed storage, made with its owner; the
// oldest entry is taken over.
class SettledChords {
  public:
    // Chords of more held keys are made every time.
    static constexpr std::size_t MOST_KEYS = 16;

    struct Made {
        // The parameters' change count the chord reading was taken at: no
        // other set of values ever has the same.
        std::uint64_t reading = 0;
        std::int32_t lock = 0;
        std::int32_t split = 0;
        NoteSet keys; // held, by key number
    };

    // The chord kept for `made` with these velocities (by key number) and
    // this captured side, or nullptr.
    const Voicing* find(const Made& made, const std::array<std::int32_t, 128>& velocities,
                        const Voicing& captured) const {
        for (std::size_t i = 0; i < ENTRIES; ++i) {
            if (!same(made_[i], made)) continue;
            const Entry& e = entries_[i];
            if (velocities_of(made.keys, velocities) == e.velocities && e.captured == captured)
                return &e.chord;
        }
        return nullptr;
    }
    void keep(const Made& made, const std::array<std::int32_t, 128>& velocities,
              const Voicing& captured, const Voicing& chord) {
        const std::size_t i = next_;
        next_ = (next_ + 1) % ENTRIES;
        made_[i] = made;
        Entry& e = entries_[i];
        e.velocities = velocities_of(made.keys, velocities);
        assign_voicing(e.captured, captured);
        assign_voicing(e.chord, chord);
    }
    // Whether a chord of these keys is kept at all.
    static bool keeps(const NoteSet& keys) {
        return !arrange::whole_keys::more_than(keys, MOST_KEYS);
    }

  private:
    static constexpr std::size_t ENTRIES = 16;
    // The held keys' velocities, lowest key first, the rest 0.
    using Velocities = std::array<std::int32_t, MOST_KEYS>;
    struct Entry {
        Velocities velocities{};
        Voicing captured;
        Voicing chord;
    };
    static bool same(const Made& a, const Made& b) {
        return a.reading == b.reading && a.keys.words == b.keys.words && a.lock == b.lock &&
               a.split == b.split;
    }
    static Velocities velocities_of(const NoteSet& keys,
                                    const std::array<std::int32_t, 128>& velocities) {
        Velocities out{};
        std::size_t n = 0;
        keys.for_each([&](std::size_t k) {
            if (n < MOST_KEYS) out[n++] = velocities[k];
        });
        return out;
    }

    // An entry never written has no keys, and a chord kept always has some,
    // so it matches nothing.
    std::array<Made, ENTRIES> made_{};
    std::array<Entry, ENTRIES> entries_{};
    std::size_t next_ = 0;
};

struct Processor {
    Processor();

    // ---- State, in this order -------------------------------------------
    std::array<CcLink, 128> cc_cache{};
    std::vector<MidiMessage> note_buffer;
    // Lent to kill_all_notes for a learned bypass change inside the chord loop,
    // and to the classic voice keeping to withdraw a note-on from the output.
    MidiBuffer scratch_events;
    KeyValues<std::uint8_t> classic_key_active{};
    std::vector<VoicingChannel> channels; // 16, allocated once
    Params params;
    std::map<std::int32_t, std::string> midi_links;
    KeyValues<std::int32_t> output_note_counts{};
    std::array<std::uint16_t, 128> held_input_keys{};
    std::array<std::uint16_t, 128> voiced_output_keys{};
    std::array<ClassicKey, 128> classic_played{};
    ClassicSlots classic_slots;
    std::array<std::uint8_t, 128> output_note_channel{};
    std::array<std::uint16_t, 128> passthrough_masks{};
    double sample_rate = 44100.0;
    std::uint64_t sample_clock = 0;
    std::array<std::int32_t, 12> keyswitch_styles{};
    std::int32_t saved_lownote = -1;
    std::int32_t saved_highnote = -1;
    std::uint64_t block_start = 0;
    std::uint64_t rng_state = 0x9e3779b97f4a7c15ull;
    std::int32_t learn_mailbox = -1;
    std::uint32_t state_load_counter = 0;
    std::int32_t classic_root = -1;
    std::int32_t buffer_elapsed = 0;
    std::int32_t keyswitch_count = 12;
    std::int32_t saved_style = -1;
    std::int32_t seen_state_load = -1;
    std::array<std::int32_t, 11> last_voicing_settings{};
    std::int32_t last_lock = 0;
    bool buffer_open = false;
    bool panic_latch = false;
    bool was_bypassed = false;
    bool chord_path_active = false;
    bool strum_keys_was_on = false;
    bool was_playing = false;
    bool last_settings_valid = false;
    // The last block that went through the block-wide steps left nothing for
    // them to do (no path switch waiting for an idle path) with the parameters
    // at `settled_changes` and the transport at `settled_playing`: while all
    // of that holds and no event comes, a block needs only its events' loop.
    bool block_settled = false;
    std::uint8_t settled_playing = 2;
    std::uint64_t settled_changes = 0;

    // Presses of a key that found its classic stack full: they were neither
    // played nor recorded, so their releases are swallowed first.
    std::array<std::uint16_t, 128> classic_unrecorded{};
    // The keys whose latest classic press sounds in another pitch class than
    // the key itself, which happens only where the input transpose ran into
    // the end of the keyboard. Every other key that holds presses lends its
    // own class, so the classes held are mostly read off classic_key_active
    // at once rather than from each key's stack.
    NoteSet classic_moved_class{};
    // Room for the key records that the voicing steps hand to the
    // arrangement: three lists, which may be in use at the same time. Made
    // with the processor, so the audio thread never clears 128 records per
    // step.
    std::array<KeyRecord, 128> held_records{};
    std::array<KeyRecord, 128> kept_records{};
    std::array<KeyRecord, 128> snapped_records{}; // the held keys snapped to the scale
    // A learned controller moved `bypass` inside a classic-path block. Keys
    // released while it was on left their voices behind, so the next block
    // silences everything even when `bypass` is back where it started by then
    // (switched back in the same block, or by the host before the next one).
    bool bypass_moved = false;
    // The host reset, activated or deactivated the instance while notes
    // sounded: the next block starts with the all-notes-off burst.
    bool silence_pending = false;
    // Output pitches that sounded when activation or deactivation dropped the
    // performance: the burst that silence_pending asks for ends them too.
    std::bitset<128> dropped_pitches{};
    // Per channel and key (channel * 128 + key), the note-ons passed through
    // under the host's bypass and not yet ended there by a note-off of the
    // same channel and key. Their note-offs would reach the engine once
    // bypass is off, which never voiced them, so the first block after
    // bypass ends them with the burst, as the engine's own bypass switch
    // does. `bypassed_open` counts the entries above zero.
    std::array<std::uint16_t, 16 * 128> bypassed_notes{};
    std::uint32_t bypassed_open = 0;
    // Bit c is set whenever channel c may have strum notes queued or a render
    // or lock re-evaluation due; the flushes, which run before every input
    // event, visit only those channels. Set (mark_deferred) wherever such work is scheduled
    // and cleared by the flushes once the channel has none left, so it never
    // misses a channel (a reset may leave a bit set for nothing).
    std::uint16_t deferred_channels = 0;
    // No deferred work falls due before this sample time, so the flushes
    // need not run for an earlier one (a strum note waits most blocks of its
    // strum). Lowered by mark_deferred, set again by settle_deferred_due
    // after a block's last flush; a render waiting keeps it at the lowest,
    // for in Stream mode a render is due at once.
    std::int64_t deferred_due = INT64_MIN;
    // Work on `channel` that falls due at `due` at the earliest.
    void mark_deferred(std::size_t channel, std::int64_t due) {
        deferred_channels |= static_cast<std::uint16_t>(1u << std::min<std::size_t>(channel, 15));
        deferred_due = std::min(deferred_due, due);
    }
    // Nothing waits on `channel` any more: the walks over the deferring
    // channels leave it out.
    void unmark_deferred(std::size_t channel) {
        deferred_channels &=
            static_cast<std::uint16_t>(~(1u << std::min<std::size_t>(channel, 15)));
    }
    // Whether a flush through sample time `t` may find anything due.
    bool deferred_by(std::int64_t t) const { return deferred_channels != 0 && deferred_due <= t; }
    // The voicing a render under Strum Keys or a lock builds before it is
    // sent, kept between renders so that each one clears only the voice slots
    // the last one used.
    Voicing rendered{};
    // Likewise the reduced voicing a key release sends.
    Voicing reduced{};
    // The fresh voicing a render under a lock takes its free side from,
    // kept so that a render clears only the slots the last one used rather
    // than making a whole voicing anew.
    Voicing lock_fresh{};
    // The pitches of the whole-chord chords voiced lately.
    arrange::WholeChordMemo whole_chord_memo{};
    // The chords a settled lock made lately.
    SettledChords settled_chords{};
    // What a voicing on the chord path reads from the parameters, as it was
    // at the parameters' change count `chord_reading_at` (meaningful while
    // chord_reading_valid is set): every render of a burst reads the same
    // values, and every store of a value moves the count.
    struct ChordReading {
        // Root from the first key; the keys sorted outside Stream mode.
        VoicingSettings settings;
        bool stream = false; // Stream mode: each press is voiced as it comes
        std::int32_t intrans = 0;
        std::int32_t qroot = 0;
        std::int32_t qscale = 0;
        // A whole-chord style with no scale to snap the keys: mostly voiced
        // straight from the set of held keys.
        bool whole_from_keys = false;
        // The chord table's key for the settings.
        arrange::WholeChordMemo::Setting whole_chord_setting{};
        // The same for chords looked up by their keys, moved by the
        // transposition.
        arrange::WholeChordMemo::Setting whole_keys_setting{};
    };
    ChordReading chord_reading_taken{};
    std::uint64_t chord_reading_at = 0;
    bool chord_reading_valid = false;
    // The reading for the parameters as they are now.
    const ChordReading& chord_reading() {
        if (!chord_reading_valid || chord_reading_at != params.changes()) take_chord_reading();
        return chord_reading_taken;
    }
    void take_chord_reading();
    // The parameters' change count when refresh_held_voicing last read them
    // (meaningful while last_settings_valid is set): while none has moved,
    // neither have the settings nor the lock it compares.
    std::uint64_t refreshed_changes = 0;

    // ---- Life cycle, resets and what the editor reads ----------------------
    // Activation and deactivation drop the performance state; notes that
    // sounded are ended by the next block's all-notes-off burst.
    void prepare_to_play(double rate);
    void release_resources();
    // Host reset: drops the performance state, or, while notes sound, leaves
    // it to the next block to silence them and drop it.
    void reset();
    // Drops the performance state without sending anything.
    void reset_matrix_state();
    bool any_note_sounding() const;
    std::vector<std::uint32_t> active_input_snapshot() const;
    std::vector<std::uint32_t> voiced_output_snapshot() const;
    std::vector<std::uint32_t> active_output_snapshot() const;
    // The same three key sets without allocating, for a reader that copies
    // them under the engine lock and builds its lists after releasing it.
    std::bitset<128> held_input_set() const;
    std::bitset<128> voiced_output_set() const;
    std::bitset<128> sounding_output_set() const;

    // ---- Block driver ----------------------------------------------------
    void process_block_into(const MidiBuffer& input, std::uint32_t frames, std::uint8_t playing,
                            MidiBuffer& output);
    // What acts on a block as a whole before its events: the panic, kills on
    // bypass changes, transport stops and state loads, the Strum Keys switch
    // and the choice of voicing path. Kept out of line, for the blocks that
    // skip it.
    [[gnu::noinline]] void settle_block(const MidiBuffer& input, std::uint8_t playing,
                                        MidiBuffer& output);
    void kill_all_notes(MidiBuffer& output);
    // A block under the host's bypass: the input is copied to the output,
    // after the all-notes-off burst when the engine's notes still sound, so
    // that nothing it voiced is left hanging and leaving bypass starts clean;
    // what waits to be voiced is dropped.
    void bypass_block_into(const MidiBuffer& input, MidiBuffer& output);
    void set_keyswitches(std::span<const std::int32_t> styles, std::int32_t count);

    // ---- Event loops -----------------------------------------------------
    // Runs the chord path loop or, when the chord path is not active, the
    // classic path loop. Both inline, down to the chord path's look at a
    // quiet block: most blocks end there, without a call.
    void process_voicing_midi(const MidiBuffer& input, MidiBuffer& output,
                              std::uint64_t block_start_time, std::int32_t frames);
    void process_chord_midi(const MidiBuffer& input, MidiBuffer& output,
                            std::uint64_t block_start_time, std::int32_t frames);
    // The chord path loop for a block that has events or a moved setting.
    void process_chord_events(const MidiBuffer& input, MidiBuffer& output,
                              std::uint64_t block_start_time, std::int32_t frames);
    // The same for a block without either, in which deferred work falls due
    // (mostly a strum's next note): apart from the loop, whose frame and
    // steps for events such a block has no use for, nor for the refresh of
    // the held voicings, with no setting moved.
    void flush_quiet_block(std::uint64_t block_start_time, std::int32_t frames, MidiBuffer& output);
    // What falls due by the block's last frame, at its end.
    void flush_block_end(std::uint64_t block_start_time, std::int32_t frames, MidiBuffer& output) {
        const std::int64_t last = static_cast<std::int64_t>(block_start_time) + frames - 1;
        if (frames <= 0 || !deferred_by(last)) return;
        // (The first look in line: at a block's end it mostly finds no work.)
        if (work_due_by(last)) flush_due_work(frames - 1, block_start_time, output);
        // Mostly no render waits, and the last flush's time stands.
        if (flush_strums(block_start_time,
                         block_start_time + static_cast<std::uint64_t>(frames - 1), output))
            settle_deferred_due();
    }
    void process_classic_midi(const MidiBuffer& input, MidiBuffer& output,
                              std::uint64_t block_start_time, std::int32_t frames);
    // A classic block that brings no event while no chord waits in the
    // buffer has nothing to play, route or count: it only notes its start.
    bool classic_block_quiet(const MidiBuffer& input) const {
        return input.empty() && note_buffer.empty() && !buffer_open;
    }

    // ---- Routing shared by both loops ------------------------------------
    // Adds a note-on to / takes a note-off from the input key counts.
    void count_input_key(const MidiMessage& message);
    // For a controller event: stores its number in learn_mailbox and, when it
    // is linked, sets the linked value. True when linked: the event is then
    // consumed, on either path and whatever `bypass` says.
    bool apply_learned_controller(const MidiMessage& message);
    // The input split: true when the key passes through unvoiced. The classic
    // loop fixes split and invert for a whole call and uses the static form.
    bool on_pass_side(std::int32_t key) const;
    static bool key_passes(std::int32_t key, std::int32_t split, bool invert) {
        return invert == (key < split);
    }
    // Position 0..11 of the key in the keyswitch range, or -1 outside it.
    std::int32_t keyswitch_position(std::int32_t key) const;

    // ---- Strumming -------------------------------------------------------
    // Sounds the notes (at most a voicing's worth) as a strum, or without a
    // strum to spread them (Strum Keys always rolls a little) at once in
    // pitch order. `in_order`: the caller knows their pitches rise strictly,
    // as those of a voicing made from a set of pitches do.
    void strum_notes(std::size_t channel, std::span<const StrumPair> notes, std::int32_t offset,
                     MidiBuffer& output, std::uint8_t direction, bool in_order = false);
    // strum_notes for two or more notes that a strum spreads or that must be
    // put in order.
    void roll_notes(std::size_t channel, std::span<const StrumPair> notes, std::int32_t offset,
                    MidiBuffer& output, std::uint8_t direction);
    // Sends the strum notes due by `until` and leaves in deferred_due when
    // deferred work next falls due under the mode as it is. True when a
    // render waits on some channel: only then may a change of the mode
    // move that time (see settle_deferred_due).
    bool flush_strums(std::uint64_t block_start_time, std::uint64_t until, MidiBuffer& output);
    // Does the renders and re-evaluations due by the offset, in the order of
    // their times, each after the strum notes due before it.
    void flush_through(std::int32_t offset, std::uint64_t block_start_time, MidiBuffer& output);
    // What flush_through does once its first look found work due: apart, so
    // that the look, which mostly finds none while a strum's notes fall due,
    // pays no more than itself.
    void flush_due_work(std::int32_t offset, std::uint64_t block_start_time, MidiBuffer& output);
    // The channels with deferred work that exist, as bits. A walk that
    // schedules nothing while it runs goes over these, lowest first, a bit at
    // a time; one that may schedule work reads the mask afresh before each
    // look for the next channel.
    std::uint32_t deferring_channels() const {
        return channels.size() >= 16 ? deferred_channels
                                     : deferred_channels & ((1u << channels.size()) - 1);
    }
    // flush_through's first look: whether a render waits or a re-evaluation
    // is due by `now` on some channel. While a strum rolls out, its notes
    // (which flush_strums sends) mostly fall due with neither.
    bool work_due_by(std::int64_t now) const {
        for (std::uint32_t rest = deferring_channels(); rest != 0; rest &= rest - 1) {
            const VoicingChannel& ch = channels[static_cast<std::size_t>(std::countr_zero(rest))];
            if (ch.render_due >= 0 || (ch.release_due >= 0 && now >= ch.release_due)) return true;
        }
        return false;
    }
    // deferred_due := the earliest time the deferring channels' work falls due.
    void settle_deferred_due();

    // ---- Locks -----------------------------------------------------------
    // The lock value the chord path obeys: 0 while Strum Keys is on (Strum Keys
    // ignores the lock), else `lock`.
    std::int32_t lock_in_effect() const;
    static Voicing lock_side(const Voicing& voicing, std::int32_t lock_value, std::int32_t split);
    // The same written over `out` (a channel's captured side), whose unused
    // slots are at their defaults; `out` may be `voicing` itself.
    static void lock_side_into(const Voicing& voicing, std::int32_t lock_value, std::int32_t split,
                               Voicing& out);
    Voicing apply_lock(std::size_t channel, const Voicing& computed, const Voicing& fresh,
                       std::int32_t split, std::int64_t now);
    // The same with the channel's fresh voicing, made only when the lock
    // combines it with the captured side (mostly it does not).
    Voicing apply_lock(std::size_t channel, const Voicing& computed, std::int32_t split,
                       std::int64_t now);
    // Whether a pending capture still takes notes: nothing is captured yet,
    // or the capture is at most 150 ms old (notes that follow the first chord
    // closely still join the locked side).
    bool capture_open(const VoicingChannel& ch, std::int64_t now) const {
        return ch.locked_voicing.count == 0 ||
               now - ch.lock_captured_at <= static_cast<std::int64_t>(0.15 * sample_rate);
    }
    // The channel's voicing under the lock in effect (not 0), its presses
    // followed on the way.
    Voicing locked_voicing(std::size_t channel, std::int32_t split, std::int64_t now);
    // The same into `out`, which is replaced.
    void locked_voicing_into(std::size_t channel, std::int32_t split, std::int64_t now,
                             Voicing& out);

    // ---- Chord path --------------------------------------------------------
    // The channel's voicing into `result`, which is replaced. Nothing in the
    // computation reads the channel's sounding voicing, so `result` may be
    // that voicing itself.
    void compute_voicing_into(std::size_t channel, Voicing& result);
    // Only the state compute_voicing keeps: the presses join the chord built
    // so far and the held keys take their slots; no voicing is made.
    void follow_presses(std::size_t channel);
    // The channel's held keys ascending by key, their pitches snapped to the
    // scale, in kept_records: the classes a voicing of them keeps audible.
    std::span<const KeyRecord> snapped_held_keys(std::size_t channel);
    // The held keys voiced from no chord, into `result`; `snapped` are its
    // snapped_held_keys.
    void fresh_voicing_into(std::size_t channel, const arrange::PlayedKeys& snapped,
                            Voicing& result);
    void render_voicing(std::size_t channel, std::int32_t offset, MidiBuffer& output);
    void emit_voicing(std::size_t channel, const Voicing& next, std::int32_t offset,
                      MidiBuffer& output);
    void clear_if_released(std::size_t channel, std::int32_t offset, MidiBuffer& output);
    // Inline: it runs at every block start and mostly finds nothing moved.
    void refresh_held_voicing(std::int32_t offset, MidiBuffer& output);
    // No parameter moved since the held voicings were last refreshed.
    bool settings_unmoved() const {
        return last_settings_valid && params.changes() == refreshed_changes;
    }
    // refresh_held_voicing once a parameter may have moved.
    void refresh_moved_settings(std::int32_t offset, MidiBuffer& output);
    // With no lock in effect nothing stays captured: run by the refresh that
    // finds a setting moved and no lock in effect.
    void drop_captures();

    // ---- Classic path ------------------------------------------------------
    // Voices a press and records it, at the position `index` (-1: the lowest
    // free one). Inline: a press on a key whose stack is full only counts.
    void assign_and_play(MidiMessage message, std::int32_t offset, std::int32_t index,
                         MidiBuffer& output);
    // The same for a press whose key's stack has room.
    void voice_press(MidiMessage message, std::size_t key, std::int32_t offset, std::int32_t index,
                     MidiBuffer& output);
    void classic_release(MidiMessage message, std::int32_t offset, MidiBuffer& output);
    void flush_note_buffer(std::int32_t offset, MidiBuffer& output);
    // Voices what sounds anew where a held pitch class went silent. True when
    // the quick test found every held class sounding and nothing changed:
    // then it finds so again as long as the keys that hold presses and the
    // pitches that sound stay as they are, none of those keys sounds in
    // another class than its own and the scale stays unchosen.
    bool classic_keep_played(std::int32_t channel, std::int32_t offset, MidiBuffer& output);

    // ---- MIDI learn (main thread, under the engine lock) -------------------
    std::int32_t cc_for_param(std::string_view id) const;
    void link_midi_cc(std::uint32_t cc, std::string_view id);
    void unlink_midi_cc(std::int32_t cc);
    void rebuild_midi_cc_param_cache();
    // The cache that `links` resolve to, without a processor.
    static std::array<CcLink, 128> cc_cache_of(const std::map<std::int32_t, std::string>& links);

    // While a lock builds what sounds, a channel's chord built press by
    // press (computed_voicing) goes unheard, and mostly every key is up
    // again before anything reads it, when it is empty whatever it was. So
    // there a Buffered press only takes its slot, and what it and the
    // releases after it would do to that chord waits here, to be done in
    // order once the chord is read with a key still held (see
    // chord_path.cpp). The channel's lag_count tells how many steps wait;
    // kept out of the channels, which a reset copies whole.
    struct LaggingStep {
        static constexpr std::uint8_t PRESS = 0;
        static constexpr std::uint8_t RELEASE = 1;         // of a voiced press
        static constexpr std::uint8_t RELEASE_WAITING = 2; // of a press not voiced yet
        std::uint8_t kind;
        std::uint8_t record;
        std::uint8_t key;
        std::uint8_t velocity; // the record's, 0..255 as it came
        std::int8_t slot;
        std::uint8_t pitch; // a press: its key transposed
        std::int16_t root;  // a press: the chord's root once it took its slot
    };
    struct LaggingSteps {
        static constexpr std::size_t CAPACITY = 32;
        std::array<LaggingStep, CAPACITY> steps;
        // What the waiting presses are voiced with, read at the parameters'
        // change count `changes` (a step waits only under the same count).
        std::uint64_t changes;
        VoicingSettings settings;
        std::int32_t intrans;
        std::int32_t qroot;
        std::int32_t qscale;
    };
    std::array<LaggingSteps, 16> lags{};
    // The channel's press in arrival record `record` (not freed yet) is
    // released while steps wait: true when the release waits after them;
    // false when, with no room left, they were all taken and the caller
    // takes the press out of the chord at once.
    bool release_from_chord(std::size_t channel, std::int32_t record);
};

// Asked for every event: defined here so they inline.
inline void Processor::assign_and_play(MidiMessage message, std::int32_t offset, std::int32_t index,
                                       MidiBuffer& output) {
    const std::size_t key = processor::key_of(message);
    // A press that cannot be recorded could never be released: it is not played
    // at all, and its release is swallowed instead (classic_release).
    if (classic_played[key].depth >= ClassicKey::CAPACITY) {
        processor::saturating_increment(classic_unrecorded[key]);
        classic_key_active[key] = 1;
        return;
    }
    voice_press(message, key, offset, index, output);
}

// In line: every chord change without a strum sends its notes here, mostly
// already in pitch order, as a voicing's are, and so straight out.
inline void Processor::strum_notes(std::size_t channel, std::span<const StrumPair> notes,
                                   std::int32_t offset, MidiBuffer& output, std::uint8_t direction,
                                   bool in_order) {
    const std::size_t n = std::min(notes.size(), Voicing::CAPACITY);
    if (n > 1 && (params.get_int(param::strum) > 0 || params.on(param::strumkeys) ||
                  !(in_order ||
                    std::is_sorted(notes.begin(), notes.begin() + n, processor::sounds_before)))) {
        roll_notes(channel, notes.first(n), offset, output, direction);
        return;
    }
    output.add_each(n, offset, [&](std::size_t i) {
        return processor::strum_note_on(channel, notes[i].pitch,
                                        static_cast<std::uint32_t>(notes[i].velocity));
    });
}

inline void Processor::count_input_key(const MidiMessage& message) {
    if (!processor::is_note_event(message)) return;
    std::uint16_t& n = held_input_keys[processor::key_of(message)];
    if (processor::is_note_on(message))
        processor::saturating_increment(n);
    else
        processor::saturating_decrement(n);
}

inline bool Processor::on_pass_side(std::int32_t key) const {
    return key_passes(key, params.get_int(param::insplit), params.on(param::ininvert));
}

inline std::int32_t Processor::keyswitch_position(std::int32_t key) const {
    const std::int32_t n = std::min(std::max(keyswitch_count, 0), 12);
    const std::int64_t d = static_cast<std::int64_t>(key) - params.get_int(param::ksstart);
    return d >= 0 && d < n ? static_cast<std::int32_t>(d) : -1;
}

inline std::int32_t Processor::lock_in_effect() const {
    return params.on(param::strumkeys) ? 0 : params.get_int(param::lock);
}

inline void Processor::refresh_held_voicing(std::int32_t offset, MidiBuffer& output) {
    // Mostly no parameter has moved since the last call, and then neither
    // the settings nor the lock have. Nor is there a capture to drop: the
    // refresh that saw the lock leave effect dropped them all, and none is
    // made while no lock is in effect (the block tests check both).
    if (settings_unmoved()) return;
    refresh_moved_settings(offset, output);
}

inline void Processor::process_chord_midi(const MidiBuffer& input, MidiBuffer& output,
                                          std::uint64_t block_start_time, std::int32_t frames) {
    // Mostly a block brings no event, nothing falls due in it and no setting
    // moved: then nothing is left to refresh (see refresh_held_voicing) and
    // the block only notes its start.
    if (input.empty() && settings_unmoved()) {
        // (The block's last frame is worked out only while work is deferred.)
        if (deferred_channels != 0 &&
            deferred_by(static_cast<std::int64_t>(block_start_time) + std::max(frames - 1, 0))) {
            flush_quiet_block(block_start_time, frames, output);
            return;
        }
        block_start = block_start_time;
        return;
    }
    process_chord_events(input, output, block_start_time, frames);
}

inline void Processor::process_voicing_midi(const MidiBuffer& input, MidiBuffer& output,
                                            std::uint64_t block_start_time, std::int32_t frames) {
    if (chord_path_active)
        process_chord_midi(input, output, block_start_time, frames);
    else if (classic_block_quiet(input))
        block_start = block_start_time; // all that the classic loop does then
    else
        process_classic_midi(input, output, block_start_time, frames);
}
