#pragma once
// Arranging voiced pitches into the output: the held keys become at most ten
// output voices inside the note range, under the voice ceilings on either side
// of the register split. Afterwards the played pitch classes can be kept
// audible and the chord can be fitted to a guitar.
//
// Everything here runs on the audio thread inside a processing call: the
// functions are pure, keep no state, allocate nothing and report nothing.
// What finds no place only sets `Voicing::truncated`.

#include "style.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

// One held key as the arrangement sees it.
struct KeyRecord {
    // Input pitch (key number plus the input transposition), 0..127, not yet
    // snapped to the scale.
    std::int32_t pitch = 0;
    // Identifies the key, 0..127: its key number, or on the incremental chord
    // path the index of its arrival record.
    std::int32_t key = 0;
    // Velocity of the key's note-on; 100 where none is known.
    std::int32_t velocity = 100;
    // The key's place in the chord for the per-note styles; -1 means the
    // record's index in the list.
    std::int32_t place = -1;

    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The settings of one arrangement, taken from the rounded parameter values.
// Defaults are those of the parameters.
struct VoicingSettings {
    std::int32_t style = 0;
    std::int32_t lownote = 21;   // lowest output note
    std::int32_t highnote = 108; // highest output note (reversed bounds act swapped)
    // Pitches below it are below the split; equal or higher are above it.
    std::int32_t regsplit = 60;
    std::int32_t maxlow = 3;  // ceiling of voices below the split
    std::int32_t maxhigh = 4; // ceiling of voices at or above the split
    // Chord root handed to the styles; ROOT_FROM_FIRST_KEY takes the pitch of
    // the first key record.
    std::int32_t root = ROOT_FROM_FIRST_KEY;
    bool expand = true;
    // Sort the key records by (pitch, key) before voicing.
    bool sort_keys = true;

    static constexpr std::int32_t ROOT_FROM_FIRST_KEY = -2;

    friend bool operator==(const VoicingSettings&, const VoicingSettings&) = default;
};

// A set of keys or pitches 0..127 as two plain words. The voicing steps
// build, test and walk such sets for every event; words kept in registers
// cost far less there than the bit set's one-bit-at-a-time interface.
struct NoteSet {
    std::array<std::uint64_t, 2> words{};

    static NoteSet of(const std::bitset<128>& bits) {
        const std::bitset<128> low{~std::uint64_t{0}};
        return {{(bits & low).to_ullong(), (bits >> 64).to_ullong()}};
    }
    std::bitset<128> bits() const {
        return std::bitset<128>(words[1]) << 64 | std::bitset<128>(words[0]);
    }

    // `n` is 0..127.
    void add(std::size_t n) { words[n / 64] |= std::uint64_t{1} << (n % 64); }
    // The members of both sets; of this one and not the other; whether the
    // two share one.
    NoteSet operator&(const NoteSet& o) const {
        return {{words[0] & o.words[0], words[1] & o.words[1]}};
    }
    NoteSet without(const NoteSet& o) const {
        return {{words[0] & ~o.words[0], words[1] & ~o.words[1]}};
    }
    bool meets(const NoteSet& o) const {
        return ((words[0] & o.words[0]) | (words[1] & o.words[1])) != 0;
    }
    bool has(std::size_t n) const { return (words[n / 64] >> (n % 64) & 1u) != 0; }
    // The lowest and the highest member; -1 for an empty set.
    int lowest() const {
        return words[0] != 0   ? std::countr_zero(words[0])
               : words[1] != 0 ? 64 + std::countr_zero(words[1])
                               : -1;
    }
    int highest() const {
        return words[1] != 0   ? 127 - std::countl_zero(words[1])
               : words[0] != 0 ? 63 - std::countl_zero(words[0])
                               : -1;
    }

    // The pitch classes of the members, as bits 0..11: each word folded onto
    // its lowest octave, a few shifts rather than a step per member. (Bit j
    // of the upper word is pitch 64 + j, of class (j + 4) mod 12.)
    std::uint32_t classes() const {
        const auto fold = [](std::uint64_t w) {
            w |= w >> 12;
            w |= w >> 24;
            w |= w >> 48;
            return static_cast<std::uint32_t>(w) & 0xFFFu;
        };
        const std::uint32_t high = fold(words[1]);
        return fold(words[0]) | ((high << 4 | high >> 8) & 0xFFFu);
    }

    // Calls `f` with every member, lowest first (of the set as it was when
    // called).
    template <typename F> void for_each(F&& f) const {
        for (std::size_t w = 0; w < words.size(); ++w)
            for (std::uint64_t rest = words[w]; rest != 0; rest &= rest - 1)
                f(w * 64 + static_cast<std::size_t>(std::countr_zero(rest)));
    }
};

// One output voice.
struct Voice {
    // The keys that produce this pitch: bit k for the key record whose `key`
    // is k.
    std::bitset<128> sources{};
    std::int32_t pitch = 0;
    // Key and velocity of the record that created the voice.
    std::int32_t key = 0;
    std::int32_t velocity = 100;

    friend bool operator==(const Voice&, const Voice&) = default;
};

// The result of one arrangement: at most ten voices, ascending by pitch.
struct Voicing {
    static constexpr std::size_t CAPACITY = 10;

    std::array<Voice, CAPACITY> voices{};
    std::size_t count = 0;
    // Some pitch found no place within the range, the ceilings or the
    // ten-voice limit.
    bool truncated = false;

    std::span<Voice> view() { return {voices.data(), count}; }
    std::span<const Voice> view() const { return {voices.data(), count}; }
    const Voice* begin() const { return voices.data(); }
    const Voice* end() const { return voices.data() + count; }

    // Equal when the voices in use and the flag are; unused slots do not count.
    friend bool operator==(const Voicing& a, const Voicing& b) {
        if (a.count != b.count || a.truncated != b.truncated) return false;
        for (std::size_t i = 0; i < a.count && i < CAPACITY; ++i)
            if (!(a.voices[i] == b.voices[i])) return false;
        return true;
    }
};

// The pitches of the voicing that are on the keyboard (0..127).
inline NoteSet pitch_set(const Voicing& v) {
    NoteSet set;
    for (const Voice& voice : v)
        if (voice.pitch >= 0 && voice.pitch <= 127) set.add(static_cast<std::size_t>(voice.pitch));
    return set;
}

// Gives the slots from `v`'s count up to `was` (the count it had before it
// was refilled) their defaults back.
inline void reset_unused_voices(Voicing& v, std::size_t was) {
    for (std::size_t i = std::min(v.count, Voicing::CAPACITY); i < was; ++i)
        v.voices[i] = Voice{};
}

// Copies a voice field by field. A voice just written field by field and
// then read whole is read across the seam of its halves, which stalls the
// processor; so is one copied whole through memory.
inline void copy_voice(Voice& to, const Voice& from) {
    to.sources = from.sources;
    to.pitch = from.pitch;
    to.key = from.key;
    to.velocity = from.velocity;
}

// Takes the voices of `goes` (bit i for voice i) out of the first `n`, those
// that stay moving down in their order, and gives the slots left over their
// defaults back. Answers how many stay, which is the voicing's new count.
[[gnu::always_inline]] inline std::size_t remove_voices(Voicing& v, std::size_t n,
                                                        std::uint32_t goes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((goes >> i & 1u) != 0) continue;
        if (kept != i) copy_voice(v.voices[kept], v.voices[i]);
        ++kept;
    }
    for (std::size_t i = kept; i < n; ++i)
        v.voices[i] = Voice{};
    v.count = kept;
    return kept;
}

// `to = from` for the voices in use: a channel's voicing is replaced at every
// change of its chord, and a whole copy moves all ten slots. The slots `to`
// used beyond `from`'s count are reset, so unused slots stay default as after
// a whole copy.
inline void assign_voicing(Voicing& to, const Voicing& from) {
    const std::size_t used = std::min(from.count, Voicing::CAPACITY);
    const std::size_t was = std::min(to.count, Voicing::CAPACITY);
    // Field by field: a few voices cost less so than through a call to copy
    // memory.
    for (std::size_t i = 0; i < used; ++i)
        copy_voice(to.voices[i], from.voices[i]);
    to.count = from.count;
    to.truncated = from.truncated;
    reset_unused_voices(to, was);
}

// The empty voicing, made once.
inline constexpr Voicing NO_VOICES{};

// `v = Voicing{}`, resetting only the slots in use.
inline void clear_voicing(Voicing& v) {
    assign_voicing(v, NO_VOICES);
}

// Stable insertion sort by pitch, ascending; equal pitches keep their order.
void sort_voices_by_pitch(std::span<Voice> voices);

// Whether the voices are in pitch order already (as voicings are made).
inline bool in_pitch_order(std::span<const Voice> voices) {
    for (std::size_t i = 1; i < voices.size(); ++i)
        if (voices[i - 1].pitch > voices[i].pitch) return false;
    return true;
}

namespace arrange {

// Which side of the register split a lock holds fixed; keep_played then only
// touches the other side.
using LockSide = std::uint8_t;
inline constexpr LockSide LOCK_NONE = 0;
inline constexpr LockSide LOCK_TOP = 1;    // only below the split may change
inline constexpr LockSide LOCK_BOTTOM = 2; // only at or above the split may change

// Voices the keys with a per-note style and adds them to `start` (the empty
// Voicing for a fresh voicing). Only the first 128 keys are used.
Voicing arrange(std::span<const KeyRecord> keys, const VoicingSettings& settings,
                std::int32_t qroot, std::int32_t qscale, const Voicing& start);
// The same in place: the keys are voiced into `out`, which is the start. A
// chord built press by press is not copied out and back for every press.
void arrange_into(Voicing& out, std::span<const KeyRecord> keys, const VoicingSettings& settings,
                  std::int32_t qroot, std::int32_t qscale);

// Voices the keys with a whole-chord style into a fresh Voicing.
Voicing arrange_whole(std::span<const KeyRecord> keys, const VoicingSettings& settings,
                      std::int32_t qroot, std::int32_t qscale);
// The pitch classes of a whole-chord arrangement, as bits 0..11: those its
// voices sound, and those of the keys' snapped pitches (not clamped to the
// keyboard). Both are empty when no key is held.
struct ChordClasses {
    std::uint32_t sounding = 0;
    std::uint32_t held = 0;
    // The voices' pitches, as a set (they all lie on the keyboard).
    NoteSet pitches;
};
// The pitches whole-chord arrangements placed lately, by all that decides
// them: the chord's distinct snapped pitches, the style and Expand, the range,
// the register split and the ceilings. Music repeats its chords (and tracks
// double each other's), so the same pitches come back again and again; the
// keys, velocities and classes that go with them are worked out anew every
// time. A table of fixed size, each chord in the set of two entries its
// pitches and settings lead to, a new chord taking over the one used less
// lately; made with its owner, so nothing here allocates.
class WholeChordMemo {
  public:
    struct Placed {
        NoteSet pitches;
        bool truncated = false;
        // The same pitches ascending, as a list, and their classes (bits
        // 0..11): the voices are written from them for every chord.
        std::uint8_t count = 0;
        std::array<std::uint8_t, 10> list{};
        std::uint16_t classes = 0;
        // The classes of the chord's notes, which every arrangement of them
        // asks whether the voices sound.
        std::uint16_t note_classes = 0;
    };

    // The part of a look-up's key that the settings make, with its hash: a
    // caller that places many chords under the same settings makes it once.
    struct Setting {
        std::array<std::uint64_t, 4> words{};
        std::uint64_t hash = 0;
    };
    static Setting setting_of(const VoicingSettings& s) {
        Setting setting{{pair(s.lownote, s.highnote), pair(s.regsplit, s.maxlow),
                         pair(s.maxhigh, s.style), s.expand ? 1u : 0u}};
        for (std::uint64_t w : setting.words)
            setting.hash = mix(setting.hash, w);
        return setting;
    }

    // What `place` (which places `notes` under the settings) answers, from
    // the table when it holds the answer; it stands there until the next
    // look-up.
    template <typename Place>
    const Placed& placed(const NoteSet& notes, const Setting& setting, Place&& place) {
        return *placed_by_keys(
            notes, setting, [] { return true; }, place);
    }
    template <typename Place>
    const Placed& placed(const NoteSet& notes, const VoicingSettings& s, Place&& place) {
        return placed(notes, setting_of(s), place);
    }

    // The table's key for chords looked up by the keys that sound them
    // (each moved by `shift` semitones) rather than by their pitches: the
    // move is part of the setting, and a mark keeps such a key from ever
    // matching one of pitches. (The hash is the plain setting's: without a
    // transposition keys and pitches are the same, and a chord then takes
    // the entry it takes looked up by its pitches.)
    static Setting keys_setting_of(const VoicingSettings& s, std::int32_t shift) {
        Setting setting = setting_of(s);
        setting.words[3] |= KEYED_BY_KEYS | std::uint64_t{static_cast<std::uint32_t>(shift)} << 32;
        return setting;
    }
    // What `place` answers for `keys` under `setting` (mostly one of
    // keys_setting_of), from the table when it holds it; nullptr, with
    // nothing placed or kept, when it does not and `takes()` says the keys
    // cannot be placed so. (An entry is only ever made for keys that
    // `takes()` accepted.)
    template <typename Takes, typename Place>
    const Placed* placed_by_keys(const NoteSet& keys, const Setting& setting, Takes&& takes,
                                 Place&& place) {
        Entry* const ways = &entries_[set_of(keys, setting) * WAYS];
        if (ways[0].key.matches(keys, setting)) return &ways[0].placed;
        // The set's chord used last stands first, where it is asked for
        // first: mostly it is the one.
        if (ways[1].key.matches(keys, setting)) {
            std::swap(ways[0], ways[1]);
            return &ways[0].placed;
        }
        if (!takes()) return nullptr;
        // A new chord takes the place of the one used less lately.
        ways[1] = ways[0];
        ways[0].key = Key{keys.words, setting.words};
        ways[0].placed = place();
        return &ways[0].placed;
    }

  private:
    struct Key {
        // No chord is empty, so an entry that was never written never matches.
        std::array<std::uint64_t, 2> notes{};
        std::array<std::uint64_t, 4> setting{};
        // Word by word, without a call to compare memory.
        bool matches(const NoteSet& n, const Setting& s) const {
            std::uint64_t differ = (notes[0] ^ n.words[0]) | (notes[1] ^ n.words[1]);
            for (std::size_t i = 0; i < setting.size(); ++i)
                differ |= setting[i] ^ s.words[i];
            return differ == 0;
        }
    };
    struct Entry {
        Key key;
        Placed placed;
    };
    // The mark of a setting whose chords are looked up by their keys (the
    // plain settings' last word is 0 or 1).
    static constexpr std::uint64_t KEYED_BY_KEYS = 2;
    // Room for the chords of all sixteen channels several times over, in
    // sets of two: two chords that meet in one set (as one in a hundred do)
    // both stay, rather than each pushing the other out in turn.
    static constexpr std::size_t SLOTS = 256;
    static constexpr std::size_t WAYS = 2;
    static constexpr std::size_t SETS = SLOTS / WAYS;
    static_assert(std::has_single_bit(SETS));

    static std::uint64_t pair(std::int32_t a, std::int32_t b) {
        return static_cast<std::uint32_t>(a) | std::uint64_t{static_cast<std::uint32_t>(b)} << 32;
    }
    static std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
        return (h ^ w) * 0x9E3779B97F4A7C15ull;
    }
    // The notes' words, then the settings' hash (as uniform over the slots
    // as a hash of all six words).
    static std::size_t set_of(const NoteSet& notes, const Setting& setting) {
        const std::uint64_t h = mix(mix(mix(0, notes.words[0]), notes.words[1]), setting.hash);
        return static_cast<std::size_t>(h >> (64 - std::countr_zero(SETS)));
    }

    std::array<Entry, SLOTS> entries_{};
};

// The same, replacing what `out` holds: a voicing kept for reuse is not
// cleared whole for every chord, only in the slots it used. Tells the
// classes on the way, so that a caller can see whether keep_played would
// find a held class missing. With `memo`, pitches placed before are looked
// up rather than placed again.
ChordClasses arrange_whole_into(Voicing& out, std::span<const KeyRecord> keys,
                                const VoicingSettings& settings, std::int32_t qroot,
                                std::int32_t qscale, WholeChordMemo* memo = nullptr);

// The pitches the style voices the chord's distinct pitches (`notes`, not
// empty, ascending) with, placed in the range under the ceilings.
WholeChordMemo::Placed place_whole_chord(std::span<const std::int32_t> notes,
                                         const VoicingSettings& settings);

// What arrange_whole_keys_into (below) works with.
namespace whole_keys {

// For each number 0..127, the numbers of its class, as a set: the pitches
// of a pitch's class on the keyboard, or the keys of its class. (By number
// rather than by class: a voice is written from its pitch, without looking
// up its class first.)
inline constexpr std::array<NoteSet, 128> CLASS_MEMBERS_OF = [] {
    std::array<NoteSet, 128> sets{};
    for (std::size_t n = 0; n < 128; ++n)
        for (std::size_t p = n % 12; p < 128; p += 12)
            sets[n].words[p / 64] |= std::uint64_t{1} << (p % 64);
    return sets;
}();

// Whether the set has more than n members. Counted in a few steps whatever
// the members, rather than a step per member: pairs of bits, then fours,
// then bytes (each byte's count at most 8, the two words' sum at most 16),
// whose sum the multiplication gathers in the top byte.
inline bool more_than(const NoteSet& set, std::size_t n) {
    const auto bytes = [](std::uint64_t w) {
        w -= (w >> 1) & 0x5555555555555555ull;
        w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
        return (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    };
    const std::uint64_t sum = bytes(set.words[0]) + bytes(set.words[1]);
    return static_cast<std::size_t>((sum * 0x0101010101010101ull) >> 56) > n;
}

// The set moved up (or down, for a negative `by`) by `by` semitones, by
// less than 64; members moved off either end are lost.
inline NoteSet moved(const NoteSet& set, std::int32_t by) {
    const std::uint64_t lo = set.words[0], hi = set.words[1];
    if (by > 0) {
        const auto n = static_cast<unsigned>(by);
        return {{lo << n, hi << n | lo >> (64 - n)}};
    }
    if (by < 0) {
        const auto n = static_cast<unsigned>(-by);
        return {{lo >> n | hi << (64 - n), hi >> n}};
    }
    return set;
}

} // namespace whole_keys

namespace whole_keys {

// Whether the held keys (not empty) moved by `shift` semitones are simply
// their pitches: no pitch would leave the keyboard, and no more keys are
// held than a chord lists pitches.
[[gnu::always_inline]] inline bool keys_are_pitches(const NoteSet& keys, std::int32_t shift) {
    const std::int32_t lowest = keys.lowest();
    const std::int32_t highest = keys.highest();
    // (Keys within two octaves are never too many.)
    return !(shift <= -64 || shift >= 64 || lowest + shift < 0 || highest + shift > 127 ||
             (highest - lowest >= static_cast<std::int32_t>(Pitches::CAPACITY) &&
              more_than(keys, Pitches::CAPACITY)));
}

// The whole chord of the pitches `notes` (not empty, at most a chord's
// count) placed anew.
[[gnu::always_inline]] inline WholeChordMemo::Placed place_notes(const NoteSet& notes,
                                                                 const VoicingSettings& settings) {
    std::array<std::int32_t, Pitches::CAPACITY> room;
    std::size_t n = 0;
    notes.for_each([&](std::size_t p) { room[n++] = static_cast<std::int32_t>(p); });
    return place_whole_chord({room.data(), n}, settings);
}

// The placed chord of the keys (not empty, simply their pitches moved by
// `shift`) from the table, placed now if it is not there. It stands there
// until the next look-up.
[[gnu::always_inline]] inline const WholeChordMemo::Placed&
placed_chord(const NoteSet& keys, std::int32_t shift, const VoicingSettings& settings,
             WholeChordMemo& memo, const WholeChordMemo::Setting& setting) {
    const NoteSet notes = moved(keys, shift);
    return memo.placed(notes, setting, [&] { return place_notes(notes, settings); });
}

// The same looked up by the keys themselves, under `keys_setting` (made by
// WholeChordMemo::keys_setting_of for the settings and the shift): a chord
// in the table needs neither moving nor its keys' checking. Null, with
// nothing placed, when the keys are not simply their pitches.
[[gnu::always_inline]] inline const WholeChordMemo::Placed*
placed_chord_of_keys(const NoteSet& keys, std::int32_t shift, const VoicingSettings& settings,
                     WholeChordMemo& memo, const WholeChordMemo::Setting& keys_setting) {
    return memo.placed_by_keys(
        keys, keys_setting, [&] { return keys_are_pitches(keys, shift); },
        [&] { return place_notes(moved(keys, shift), settings); });
}

// Writes the voices of the placed chord of the keys (not empty) into `out`
// from its first slot, rising, and answers how many; `on_voice(v)` sees
// each voice once it is written.
//
// A key and its pitch share their class, the keys moving by whole octaves:
// a class's keys are the held keys of that class, its owner the lowest of
// them, and a class no key has is the lowest key's alone.
template <typename OnVoice>
[[gnu::always_inline]] inline std::size_t
write_voices(Voicing& out, const WholeChordMemo::Placed& placed, const NoteSet& keys,
             const std::array<std::int32_t, 128>& velocities, OnVoice&& on_voice) {
    const std::uint64_t low_keys = keys.words[0], high_keys = keys.words[1];
    // (The count in a local: the voices' stores could otherwise stand for
    // writes to it.)
    const std::size_t placed_count = placed.count;
    const auto write = [&](std::size_t i, std::size_t n, std::uint64_t low, std::uint64_t high) {
        const auto owner = static_cast<std::size_t>(low != 0 ? std::countr_zero(low)
                                                             : 64 + std::countr_zero(high));
        Voice& v = out.voices[i];
        v.sources = NoteSet{{low, high}}.bits();
        v.pitch = static_cast<std::int32_t>(n);
        v.key = static_cast<std::int32_t>(owner);
        v.velocity = velocities[owner];
        on_voice(v);
    };
    // Mostly every class the chord sounds is a held key's (the styles add
    // none): no voice then falls to the lowest key alone.
    if ((placed.classes & ~placed.note_classes) == 0) {
        for (std::size_t i = 0; i < placed_count; ++i) {
            const std::size_t n = placed.list[i];
            write(i, n, low_keys & CLASS_MEMBERS_OF[n].words[0],
                  high_keys & CLASS_MEMBERS_OF[n].words[1]);
        }
        return placed_count;
    }
    // The lowest key alone, as a set (its lowest member is that key).
    const std::uint64_t alone_low = low_keys & (~low_keys + 1);
    const std::uint64_t alone_high = low_keys != 0 ? 0 : high_keys & (~high_keys + 1);
    for (std::size_t i = 0; i < placed_count; ++i) {
        const std::size_t n = placed.list[i];
        std::uint64_t low = low_keys & CLASS_MEMBERS_OF[n].words[0];
        std::uint64_t high = high_keys & CLASS_MEMBERS_OF[n].words[1];
        if ((low | high) == 0) {
            low = alone_low;
            high = alone_high;
        }
        write(i, n, low, high);
    }
    return placed_count;
}

} // namespace whole_keys

// The same for held keys given as a set, each sounding its key moved by
// `octaves` octaves, with its velocity from `velocities` (by key) and no
// scale to snap it: the keys need no records, and what a record list would
// have to find (each class's keys and its lowest key, the chord's pitches)
// the set tells at once. False, with nothing done, when the keys are not
// simply their pitches so (a pitch would leave the keyboard, or more keys are
// held than a chord lists pitches): the record form voices those. (In line:
// every Stream press of a whole-chord chord comes here, mostly to find its
// pitches in the table, and the call cost more than that.) `setting` is the
// table's key for `settings`, made once by the caller.
[[gnu::always_inline]] inline bool
arrange_whole_keys_into(Voicing& out, ChordClasses& classes, const NoteSet& keys,
                        std::int32_t octaves, const std::array<std::int32_t, 128>& velocities,
                        const VoicingSettings& settings, WholeChordMemo& memo,
                        const WholeChordMemo::Setting& setting) {
    const bool empty = (keys.words[0] | keys.words[1]) == 0;
    const std::int32_t shift = 12 * octaves;
    if (!empty && !whole_keys::keys_are_pitches(keys, shift)) return false;

    const std::size_t was = std::min(out.count, Voicing::CAPACITY);
    std::size_t count = 0;
    ChordClasses found;
    bool truncated = false;
    if (!empty) {
        // (Read in the table rather than copied out of it.)
        const WholeChordMemo::Placed& placed =
            whole_keys::placed_chord(keys, shift, settings, memo, setting);
        count = whole_keys::write_voices(out, placed, keys, velocities, [](const Voice&) {});
        truncated = placed.truncated;
        found.pitches = placed.pitches;
        // (The notes are the keys moved by whole octaves: they share their
        // classes.)
        found.held = placed.note_classes;
        found.sounding = placed.classes;
    }
    out.count = count;
    out.truncated = truncated;
    classes = found;
    reset_unused_voices(out, was);
    return true;
}

// Makes every held pitch class heard: adds a voice for a missing class, or
// re-pitches a doubled voice when no voice may be added. `keys` carry pitches
// already snapped to the scale.
void keep_played(Voicing& voicing, std::span<const KeyRecord> keys, const VoicingSettings& settings,
                 LockSide side);

// What keep_played reads of the keys besides the keys themselves, gathered
// in one pass: their classes, and the keys of each class. A caller that keeps
// the same keys played in more than one voicing gathers it once.
struct PlayedKeys {
    // The keys as records; empty when they are given as a set.
    std::span<const KeyRecord> keys;
    std::uint32_t classes = 0; // of the first 128 keys, bits 0..11
    // Of the first 128 keys, as indices (see record): the melody (the first
    // key of the highest pitch), the bass (the last key of the lowest
    // pitch), and, of the records, each class's highest key (the first of
    // equal pitch), valid for `classes` (first_of_class tells it for both
    // forms).
    std::size_t top = 0;
    std::size_t bass = 0;
    std::array<std::uint8_t, 12> first_of;
    // The keys of each class, as words of a key set; valid for the classes
    // any key has.
    std::array<std::array<std::uint64_t, 2>, 12> class_keys;
    // The keys rise strictly by pitch (at most 128 of them): they are then
    // in (pitch, key) order already, and an arrangement of these same keys
    // need not sort them (VoicingSettings::sort_keys off gives the same).
    bool rising = false;
    // Gathered from a set of held keys (the second constructor): then no
    // record is written until one is asked for, a key is named by its key
    // number (the index record takes), and neither `first_of` nor
    // `class_keys` is filled, for the set tells each class's keys with two
    // masks. The keys rise strictly by pitch.
    bool from_set = false;
    NoteSet held_set;
    // The set form's octave shift from key to pitch, and its velocities by
    // key.
    std::int32_t shift = 0;
    const std::array<std::int32_t, 128>* velocities = nullptr;

    bool empty() const {
        return from_set ? (held_set.words[0] | held_set.words[1]) == 0 : keys.empty();
    }

    // The key an index names: the record at that index, or in the set form
    // the key of that number, made as it is asked for.
    KeyRecord record(std::size_t index) const {
        if (!from_set) return keys[index];
        const auto k = static_cast<std::int32_t>(index);
        return {k + shift, k, (*velocities)[index], -1};
    }
    std::int32_t pitch_of(std::size_t index) const {
        return from_set ? static_cast<std::int32_t>(index) + shift : keys[index].pitch;
    }

    // The keys of class pc (0..11), as words of a key set.
    std::array<std::uint64_t, 2> keys_of(std::int32_t pc) const {
        if (!from_set) return class_keys[static_cast<std::size_t>(pc)];
        // Every twelfth bit from the class's first member in either word
        // (key 64 is of class 4).
        constexpr std::uint64_t EVERY_TWELFTH = 0x1001001001001001ull;
        const auto c = static_cast<std::uint32_t>(pc);
        return {held_set.words[0] & (EVERY_TWELFTH << c),
                held_set.words[1] & (EVERY_TWELFTH << ((c + 8) % 12))};
    }
    // The highest key of class pc (one of `classes`), as an index: in the
    // set form the class's highest key, its pitch the highest of the class
    // as the keys rise.
    std::size_t first_of_class(std::int32_t pc) const {
        if (!from_set) return first_of[static_cast<std::size_t>(pc)];
        return static_cast<std::size_t>(NoteSet{keys_of(pc)}.highest());
    }

    // The keys as records: `keys`, or in the set form written into `room`
    // ascending by key.
    std::span<const KeyRecord> records(std::span<KeyRecord, 128> room) const;

    explicit PlayedKeys(std::span<const KeyRecord> keys);
    // The held keys given as a set, each sounding its key moved by `shift`
    // semitones (whole octaves that keep every one on the keyboard), with
    // its velocity from `velocities` (by key, which must outlive this).
    // Their pitches rise strictly, and a key's class is its pitch's, so
    // nothing is gathered key by key.
    // (In line: a lock's every render gathers its held keys so.)
    PlayedKeys(const NoteSet& held, std::int32_t shift_by,
               const std::array<std::int32_t, 128>& by_key)
        : rising(true), from_set(true), held_set(held), shift(shift_by), velocities(&by_key) {
        // Each key sounds in its own class, moved by whole octaves.
        classes = held.classes();
        top = static_cast<std::size_t>(std::max(held.highest(), 0));
        bass = static_cast<std::size_t>(std::max(held.lowest(), 0));
    }
};
// The keys voiced in place as arrange_into voices them, taken from the set
// rather than from records where they are given as one (the set's keys are
// in (pitch, key) order, so whether the settings sort them makes no
// difference).
void arrange_into(Voicing& out, const PlayedKeys& keys, const VoicingSettings& settings,
                  std::int32_t qroot, std::int32_t qscale);
void keep_played(Voicing& voicing, const PlayedKeys& keys, const VoicingSettings& settings,
                 LockSide side);

// The keys voiced afresh with a per-note style into `out`, which is replaced:
// `keys` (their records, or the played keys themselves) arranged from no
// voices, every class of `played` kept heard. The slots the last voicing
// used are written over, and only those the new one leaves unused are
// cleared once it is made (nothing reads a slot beyond the count). (In
// line: a lock's render voices its held keys so every time.)
template <typename Keys>
inline void voice_afresh(Voicing& out, const Keys& keys, const PlayedKeys& played,
                         const VoicingSettings& settings, std::int32_t qroot, std::int32_t qscale) {
    const std::size_t was = std::min(out.count, Voicing::CAPACITY);
    out.count = 0;
    out.truncated = false;
    arrange_into(out, keys, settings, qroot, qscale);
    keep_played(out, played, settings, LOCK_NONE);
    reset_unused_voices(out, was);
}

// Reshapes a voicing so a six-string guitar could play it: inside E2..B5 (and
// the output range), nothing below the bass, at most six voices.
Voicing fit_to_guitar(const Voicing& voicing, std::int32_t lownote, std::int32_t highnote);

} // namespace arrange
