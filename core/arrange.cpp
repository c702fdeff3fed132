#include "arrange.h"

#include "scale.h"
#include "style.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace {

// sort_voices_by_pitch, in line where a voicing is made: mostly its voices
// are in order, or nearly, and the call cost a good part of the sort.
[[gnu::always_inline]] inline void sort_in_pitch_order(std::span<Voice> voices) {
    for (std::size_t i = 1; i < voices.size(); ++i) {
        // Mostly the voices are in order already: one comparison, no copy.
        if (voices[i - 1].pitch <= voices[i].pitch) continue;
        // The voice moving down is held field by field in registers (a
        // whole copy on the stack is read back across the seam of its
        // halves, which stalls), and the higher ones each move up one slot:
        // half the memory traffic of swapping it down step by step.
        const std::bitset<128> sources = voices[i].sources;
        const std::int32_t pitch = voices[i].pitch;
        const std::int32_t key = voices[i].key;
        const std::int32_t velocity = voices[i].velocity;
        std::size_t j = i;
        do {
            copy_voice(voices[j], voices[j - 1]);
            --j;
        } while (j > 0 && voices[j - 1].pitch > pitch);
        Voice& placed = voices[j];
        placed.sources = sources;
        placed.pitch = pitch;
        placed.key = key;
        placed.velocity = velocity;
    }
}

} // namespace

void sort_voices_by_pitch(std::span<Voice> voices) {
    sort_in_pitch_order(voices);
}

namespace arrange {
namespace {

constexpr std::size_t MAX_KEYS = 128;
constexpr std::int32_t OCTAVE = 12;

// The output range; reversed bounds act as if swapped.
struct Range {
    std::int32_t low;
    std::int32_t high;
};

Range output_range(std::int32_t lownote, std::int32_t highnote) {
    return {std::max(std::min(lownote, highnote), 0), std::min(std::max(lownote, highnote), 127)};
}

// Raises p by octaves while it is below `floor`. Computed in one step so that
// an absurd pitch costs no time; the result equals the octave-by-octave walk.
std::int32_t raise_to(std::int32_t p, std::int32_t floor) {
    if (p >= floor) return p;
    const std::int64_t steps = (std::int64_t{floor} - p + OCTAVE - 1) / OCTAVE;
    return static_cast<std::int32_t>(p + steps * OCTAVE);
}

// Lowers p by octaves while it is above `ceiling`.
std::int32_t lower_to(std::int32_t p, std::int32_t ceiling) {
    if (p <= ceiling) return p;
    const std::int64_t steps = (std::int64_t{p} - ceiling + OCTAVE - 1) / OCTAVE;
    return static_cast<std::int32_t>(p - steps * OCTAVE);
}

// Up by octaves while below low, then down while above high. The result is
// below low only when no octave of p lies in the range.
std::int32_t fold_into(std::int32_t p, Range r) {
    return lower_to(raise_to(p, r.low), r.high);
}

std::bitset<128> key_bit(std::int32_t key) {
    std::bitset<128> bits;
    if (key >= 0 && key < 128) bits.set(static_cast<std::size_t>(key));
    return bits;
}

Voice* find_pitch(Voicing& v, std::int32_t pitch) {
    for (std::size_t i = 0; i < v.count; ++i)
        if (v.voices[i].pitch == pitch) return &v.voices[i];
    return nullptr;
}

// Field by field: a whole Voice assembled aside is read back across the
// seams of its parts right after they were written, which stalls the
// processor.
void append_voice(Voicing& v, const std::bitset<128>& sources, std::int32_t pitch, std::int32_t key,
                  std::int32_t velocity) {
    Voice& voice = v.voices[v.count++];
    voice.sources = sources;
    voice.pitch = pitch;
    voice.key = key;
    voice.velocity = velocity;
}

// The pitches of a whole-chord arrangement as a Placer fills them. Each voice
// of such a chord sounds for its pitch class (its keys, key and velocity come
// from the class), so placing only decides which pitches sound; the voices
// are written once at the end. Pitches placed lie within 0..127.
struct PitchSet {
    NoteSet set;
    std::size_t size = 0;

    std::size_t count() const { return size; }
    bool join(std::int32_t p) const { return set.has(static_cast<std::size_t>(p)); }
    void add(std::int32_t p) {
        set.add(static_cast<std::size_t>(p));
        ++size;
    }
};

// Placement state of a whole-chord arrangement: its running voice counts on
// either side of the register split. The pitches themselves (a PitchSet) are
// handed to each step.
struct Placer {
    const VoicingSettings& s;
    Range range;
    std::int32_t below = 0;
    std::int32_t above = 0;

    bool is_below(std::int32_t p) const { return p < s.regsplit; }

    bool side_has_room(std::int32_t p) const {
        return is_below(p) ? below < s.maxlow : above < s.maxhigh;
    }

    template <class Voices> void add_voice(std::int32_t p, Voices& voices) {
        voices.add(p);
        (is_below(p) ? below : above) += 1;
    }

    // Joins the voice of pitch p, or adds one where the limits allow.
    template <class Voices> bool place(std::int32_t p, Voices& voices) {
        if (voices.join(p)) return true;
        if (voices.count() < Voicing::CAPACITY && side_has_room(p)) {
            add_voice(p, voices);
            return true;
        }
        return false;
    }

    // A pitch with no room above the split tries its octaves below it: the
    // first octave below the split when a voice may be added there, otherwise
    // only an existing voice of one of those octaves.
    template <class Voices> bool move_down(std::int32_t p, Voices& voices) {
        const bool room = below < s.maxlow && voices.count() < Voicing::CAPACITY;
        for (std::int32_t q = p - OCTAVE; q >= range.low; q -= OCTAVE) {
            if (!is_below(q)) continue;
            if (voices.join(q)) return true;
            if (room) {
                add_voice(q, voices);
                return true;
            }
        }
        return false;
    }

    // The mirror of move_down for a pitch with no room below the split.
    template <class Voices> bool move_up(std::int32_t p, Voices& voices) {
        const bool room = above < s.maxhigh && voices.count() < Voicing::CAPACITY;
        for (std::int32_t q = p + OCTAVE; q <= range.high; q += OCTAVE) {
            if (is_below(q)) continue;
            if (voices.join(q)) return true;
            if (room) {
                add_voice(q, voices);
                return true;
            }
        }
        return false;
    }
};

// A short list of pitches in fixed storage; only the first `length` items
// are ever written or read.
template <std::size_t N> struct SmallList {
    std::array<std::int32_t, N> items;
    std::size_t length = 0;

    void push(std::int32_t p) {
        if (length < N) items[length++] = p;
    }
    bool contains(std::int32_t p) const {
        for (std::size_t i = 0; i < length; ++i)
            if (items[i] == p) return true;
        return false;
    }
    std::span<std::int32_t> view() { return {items.data(), length}; }
};

void clamp_count(Voicing& v) {
    v.count = std::min(v.count, Voicing::CAPACITY);
}

} // namespace

Voicing arrange(std::span<const KeyRecord> keys, const VoicingSettings& settings,
                std::int32_t qroot, std::int32_t qscale, const Voicing& start) {
    Voicing out = start;
    arrange_into(out, keys, settings, qroot, qscale);
    return out;
}

namespace {

// The voices of a per-note arrangement as the keys are placed: each placed
// pitch is found by a look-up of the index of its voice by pitch, rather
// than by a search of the voices; the running counts on either side of the
// split are kept beside them.
class NoteVoices {
  public:
    NoteVoices(Voicing& out, const VoicingSettings& s, Range range)
        : out_(out), split_(s.regsplit), maxlow_(s.maxlow), maxhigh_(s.maxhigh), range_(range),
          pivot_(std::clamp(s.regsplit, -OCTAVE, 128 + OCTAVE)) {
        highest_below_.fill(-1);
        lowest_above_.fill(128);
        at_.fill(SILENT);
        for (std::size_t i = 0; i < out.count; ++i) {
            const std::int32_t p = out.voices[i].pitch;
            (p < split_ ? below_ : above_) += 1;
            // A pitch is found at its first voice, as a search would find it.
            if (p < 0 || p > 127 || sounds(p)) continue;
            at_[static_cast<std::size_t>(p)] = static_cast<Slot>(i);
            if (p < split_)
                note_below(p);
            else
                note_above(p);
        }
        count_room();
    }

    // The key being placed: what its pitches sound for. (Its key set is
    // made as two words in registers: one bit set in a fresh set in memory
    // and read back whole soon after stalls the processor.)
    void claim(std::int32_t key, std::int32_t velocity) {
        key_ = key;
        velocity_ = velocity;
        // (Each word chosen by a test rather than indexed by the key, which
        // would put the set in memory after all.)
        const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::uint32_t>(key) % 64);
        const bool on = key >= 0 && key < 128;
        keys_ = NoteSet{{on && key < 64 ? bit : 0, on && key >= 64 ? bit : 0}}.bits();
    }

    // Whether no voice may be added on either side.
    bool full() const { return room_ == 0; }

    // Whether the first n of `pitches` (within 0..127, below the split) all
    // find a voice below it: those that sound not yet fit under the side's
    // ceiling and the ten voices in all.
    bool fits_below(const std::array<std::int32_t, 3>& pitches, std::size_t n) const {
        std::int32_t added = 0;
        for (std::size_t j = 0; j < n; ++j)
            added += sounds(pitches[j]) ? 0 : 1;
        return below_ + added <= maxlow_ &&
               out_.count + static_cast<std::size_t>(added) <= Voicing::CAPACITY;
    }

    // Joins the voice of pitch p (within 0..127, below the split when
    // `below`), or adds one where the limits allow. (The caller knows the
    // side, which then need not be told again.)
    template <bool below> bool place(std::int32_t p) {
        if (join(p)) return true;
        if ((room_ & (below ? ROOM_BELOW : ROOM_ABOVE)) != 0) {
            add_on<below>(p);
            return true;
        }
        return false;
    }

    // A pitch with no room above the split (p, in the range, at or above
    // it) tries its octaves below it: the first octave below the split when
    // a voice may be added there (told by the pitch's class, the octaves
    // below the split being all those of its class there, rather than by
    // walking the octaves or dividing by the octave), otherwise the voice
    // join_across finds.
    bool move_down(std::int32_t p) {
        if ((room_ & ROOM_BELOW) == 0) return join_across(p);
        const std::int32_t q = pivot_ - OCTAVE + style::pitch_class(p - pivot_);
        if (q < range_.low) return false;
        if (!join(q)) add_on<true>(q);
        return true;
    }

    // The mirror of move_down for a pitch with no room below the split (p,
    // in the range, below it).
    bool move_up(std::int32_t p) {
        if ((room_ & ROOM_ABOVE) == 0) return join_across(p);
        const std::int32_t q = pivot_ + (OCTAVE - 1) - style::pitch_class(pivot_ - 1 - p);
        if (q > range_.high) return false;
        if (!join(q)) add_on<false>(q);
        return true;
    }

    // Where no voice may be added across the split from p (in the range):
    // joins the existing voice of p's class across it nearest to the split
    // and within the range. One of the pitch's own octaves there would lie
    // between that voice and the split, so the voice alone tells whether
    // any fits.
    bool join_across(std::int32_t p) {
        const std::int32_t found = across(p);
        if (found < 0) return false;
        join_sounding(found);
        return true;
    }

    // Once no voice may be added on either side: every one of `keys` (a set
    // of key numbers) sounding its key moved by `shift` plus each of the
    // steps joins as join_any joins it. Only joins are left, which do not
    // change the voices' pitches and give the same voices in any order, so
    // the keys are taken from their set without a record each. False when
    // some pitch found no voice.
    bool join_keys(const NoteSet& keys, std::int32_t shift, const style::NoteSteps& steps) {
        bool all = true;
        for (std::size_t j = 0; j < steps.count; ++j) {
            const std::int32_t by = shift + steps.steps[j];
            keys.for_each([&](std::size_t k) {
                std::int32_t p = static_cast<std::int32_t>(k) + by;
                if (p < range_.low || p > range_.high) {
                    p = fold_into(p, range_);
                    if (p < range_.low) return;
                }
                if (!sounds(p)) p = across(p);
                if (p < 0) {
                    all = false;
                    return;
                }
                out_.voices[static_cast<std::size_t>(at_[static_cast<std::size_t>(p)])].sources[k] =
                    true;
            });
        }
        return all;
    }

    // Once no voice may be added on either side: joins the voice of p (in
    // the range), or the one join_across finds.
    bool join_any(std::int32_t p) {
        if (sounds(p)) {
            join_sounding(p);
            return true;
        }
        return join_across(p);
    }

  private:
    // Whether a voice may be added on either side: the side's ceiling and
    // the ten voices in all, told for the voices the arrangement starts
    // from (add_on keeps it since).
    void count_room() {
        const bool any = out_.count < Voicing::CAPACITY;
        room_ = (below_ < maxlow_ && any ? ROOM_BELOW : 0u) |
                (above_ < maxhigh_ && any ? ROOM_ABOVE : 0u);
    }
    // A sounding pitch p (0..127) below the split, and one at or above it,
    // as the nearest voice of its class there that join_across would find.
    void note_below(std::int32_t p) {
        std::int16_t& h = highest_below_[style::NOTE_CLASSES[static_cast<std::size_t>(p)]];
        h = static_cast<std::int16_t>(std::max<std::int32_t>(h, p));
    }
    void note_above(std::int32_t p) {
        std::int16_t& l = lowest_above_[style::NOTE_CLASSES[static_cast<std::size_t>(p)]];
        l = static_cast<std::int16_t>(std::min<std::int32_t>(l, p));
    }
    // The voice join_across finds for p (in the range): its pitch, or -1
    // where there is none.
    std::int32_t across(std::int32_t p) const {
        const std::size_t c = style::NOTE_CLASSES[static_cast<std::size_t>(p)];
        if (p < split_) {
            const std::int32_t found = lowest_above_[c];
            return found > range_.high ? -1 : found;
        }
        const std::int32_t found = highest_below_[c];
        return found < range_.low ? -1 : found;
    }
    // Whether a voice of pitch p (0..127) sounds.
    bool sounds(std::int32_t p) const { return at_[static_cast<std::size_t>(p)] != SILENT; }
    bool join(std::int32_t p) {
        if (!sounds(p)) return false;
        join_sounding(p);
        return true;
    }
    void join_sounding(std::int32_t p) {
        out_.voices[static_cast<std::size_t>(at_[static_cast<std::size_t>(p)])].sources |= keys_;
    }
    // Adds a voice of pitch p on its side of the split (below it when
    // `below`). Only that side's ceiling and the ten voices in all can have
    // run out, and only those are told.
    template <bool below> void add_on(std::int32_t p) {
        at_[static_cast<std::size_t>(p)] = static_cast<Slot>(out_.count);
        append_voice(out_, keys_, p, key_, velocity_);
        if (below) {
            note_below(p);
            if (++below_ >= maxlow_) room_ &= ~ROOM_BELOW;
        } else {
            note_above(p);
            if (++above_ >= maxhigh_) room_ &= ~ROOM_ABOVE;
        }
        if (out_.count >= Voicing::CAPACITY) room_ = 0;
    }

    Voicing& out_;
    std::int32_t split_, maxlow_, maxhigh_;
    Range range_;
    // The split for working out octaves, kept near the keyboard: a split far
    // off it finds no octave either way, as the split itself would, and the
    // sums cannot overflow.
    std::int32_t pivot_;
    // By class, the highest sounding pitch below the split (-1: none) and
    // the lowest at or above it (128: none): where a pitch with no room on
    // its own side joins a voice across the split. Kept as voices are added,
    // for a search of the sounding pitches costs more than keeping them.
    std::array<std::int16_t, 12> highest_below_, lowest_above_;
    std::int32_t below_ = 0, above_ = 0;
    // The sides that may take a voice, as bits.
    static constexpr std::uint32_t ROOM_BELOW = 1, ROOM_ABOVE = 2;
    std::uint32_t room_ = 0;
    // The index of each pitch's voice, SILENT where none sounds: one look
    // tells both. (Not a plain byte: a store through one may change
    // anything in memory as far as the compiler knows, and every voice
    // added would read the voicing's count and the running counts back.)
    enum class Slot : std::uint8_t {};
    static constexpr Slot SILENT{0xFF};
    static_assert(Voicing::CAPACITY < 0xFF, "SILENT is no voice's index");
    std::array<Slot, 128> at_;
    std::bitset<128> keys_;
    std::int32_t key_ = 0, velocity_ = 100;
};

// Sorts at most three pitches ascending.
void sort_three(std::array<std::int32_t, 3>& f, std::size_t m) {
    if (m >= 2 && f[1] < f[0]) std::swap(f[0], f[1]);
    if (m == 3) {
        if (f[2] < f[1]) std::swap(f[1], f[2]);
        if (f[1] < f[0]) std::swap(f[0], f[1]);
    }
}

} // namespace

namespace {

// The keys voiced into `out`: `each(f, rest)` calls f(i, record) with every
// key in the order they are voiced (i counting them from 0), `first_pitch` is
// the first one's pitch. (Made for each way the keys come: a list of records,
// sorted or as given, or a set of keys whose records are made as they are
// reached.) Keys from a set also ask rest(i, keys, shift) before each key,
// with a call that makes the keys from it on as a set (only once they are
// asked for) and their shift to pitches: true when those were all voiced at
// once, and no more are to be given.
//
// The arrangement itself, in line: a set of held keys (which every render
// under a lock voices) takes it so, as the call cost more there than a copy
// of the code; the lists of records take it through arrange_keys, one copy
// each.
template <typename Each>
[[gnu::always_inline]] inline void
arrange_keys_in_line(Voicing& out, Each&& each, std::int32_t first_pitch,
                     const VoicingSettings& settings, std::int32_t qroot, std::int32_t qscale) {
    clamp_count(out);
    const Range range = output_range(settings.lownote, settings.highnote);
    const std::int32_t split = settings.regsplit;
    NoteVoices voices(out, settings, range);
    const std::int32_t root =
        settings.root == VoicingSettings::ROOT_FROM_FIRST_KEY ? first_pitch : settings.root;
    // (Without a scale every pitch snaps to itself.)

    // A key's steps depend on its place only as the first, the second or
    // any later one: the three are looked up once for all the keys.
    const std::array<const style::NoteSteps*, 3> steps_at{
        &style::note_steps(settings.style, 0, settings.expand),
        &style::note_steps(settings.style, 1, settings.expand),
        &style::note_steps(settings.style, 2, settings.expand)};
    // The keys in turn. (Made with or without a scale: the test would
    // otherwise be made for every key.)
    const auto place_keys = [&](auto snaps) {
        constexpr bool SNAPS = decltype(snaps)::value;
        // Once no voice may be added, the keys from the third on that the
        // style moves by the same steps need only join the voices: they are
        // joined from their set.
        const auto rest = [&](std::size_t i, auto&& keys, std::int32_t shift) {
            if (SNAPS || i < 2 || !voices.full() || !steps_at[2]->fixed) return false;
            if (!voices.join_keys(keys(), shift, *steps_at[2])) out.truncated = true;
            return true;
        };
        each(
            [&](std::size_t i, const KeyRecord& r) {
                const std::int32_t place = r.place >= 0 ? r.place : static_cast<std::int32_t>(i);
                const style::NoteSteps& steps =
                    *steps_at[static_cast<std::size_t>(std::clamp(place, 0, 2))];
                std::array<std::int32_t, 3> pitches;
                std::size_t count = steps.count;
                if (steps.fixed) {
                    // (All three made: a loop over the steps costs more than the
                    // one or two unused.)
                    pitches = {r.pitch + steps.steps[0], r.pitch + steps.steps[1],
                               r.pitch + steps.steps[2]};
                } else {
                    const StylePitches answer = style::style_pitches(settings.style, place, r.pitch,
                                                                     settings.expand, split, root);
                    pitches = answer.pitches;
                    count = static_cast<std::size_t>(answer.count);
                }

                voices.claim(r.key, r.velocity);
                if (voices.full()) {
                // No voice can be added any more: each pitch only joins a voice,
                // its own or one of its octaves across the split, and joining
                // in any order gives the same voices. (Unrolled, as below: a
                // key has at most three pitches, which then stay in registers.)
#pragma GCC unroll 3
                    for (std::size_t j = 0; j < count; ++j) {
                        std::int32_t p = pitches[j];
                        if constexpr (SNAPS) p = scale::quantize_note(p, qroot, qscale);
                        if (p < range.low || p > range.high) p = fold_into(p, range);
                        if (p < range.low) continue;
                        if (!voices.join_any(p)) out.truncated = true;
                    }
                    return;
                }

                // The key's distinct pitches in the range, ascending. No octave of a
                // pitch fits the range: not a loss the player can hear. (Unrolled:
                // a loop over the three pitches in memory costs more than the work
                // on each.)
                std::array<std::int32_t, 3> f;
                std::size_t m = 0;
#pragma GCC unroll 3
                for (std::size_t j = 0; j < count; ++j) {
                    std::int32_t p = pitches[j];
                    if constexpr (SNAPS) p = scale::quantize_note(p, qroot, qscale);
                    if (p < range.low || p > range.high) p = fold_into(p, range);
                    if (p < range.low || (m > 0 && f[0] == p) || (m > 1 && f[1] == p)) continue;
                    f[m++] = p;
                }
                sort_three(f, m);
                std::size_t split_at = 0; // the pitches before it lie below the split
                while (split_at < m && f[split_at] < split)
                    ++split_at;

                // Below the split the pitches nearest the split win, above it the
                // lowest ones; what finds no place then tries the other side.
                std::array<std::int32_t, 3> rejected_below, rejected_above;
                std::size_t n_below = 0, n_above = 0;
                // Where the side has room for all of them, which wins does not
                // matter: they are placed rising, so that voices added key by key
                // mostly come in pitch order and the sort at the end has nothing
                // to move.
                if (split_at >= 2 && voices.fits_below(f, split_at))
                    for (std::size_t j = 0; j < split_at; ++j)
                        voices.place<true>(f[j]);
                else
                    for (std::size_t j = split_at; j-- > 0;)
                        if (!voices.place<true>(f[j])) rejected_below[n_below++] = f[j];
                for (std::size_t j = split_at; j < m; ++j)
                    if (!voices.place<false>(f[j])) rejected_above[n_above++] = f[j];
                for (std::size_t j = 0; j < n_above; ++j)
                    if (!voices.move_down(rejected_above[j])) out.truncated = true;
                for (std::size_t j = 0; j < n_below; ++j)
                    if (!voices.move_up(rejected_below[j])) out.truncated = true;
            },
            rest);
    };
    if (scale::snaps(qscale))
        place_keys(std::true_type{});
    else
        place_keys(std::false_type{});

    if (out.count >= 2) sort_in_pitch_order(out.view());
}

template <typename Each>
void arrange_keys(Voicing& out, Each&& each, std::int32_t first_pitch,
                  const VoicingSettings& settings, std::int32_t qroot, std::int32_t qscale) {
    arrange_keys_in_line(out, each, first_pitch, settings, qroot, qscale);
}

} // namespace

void arrange_into(Voicing& out, std::span<const KeyRecord> keys, const VoicingSettings& settings,
                  std::int32_t qroot, std::int32_t qscale) {
    if (keys.empty()) return;
    const std::size_t n = std::min(keys.size(), MAX_KEYS);

    // The keys in the order they are voiced, by (pitch, key) when asked. Held
    // keys mostly come in that order already, and are then taken as they are.
    const auto before = [&](const KeyRecord& a, const KeyRecord& b) {
        return a.pitch < b.pitch || (a.pitch == b.pitch && a.key < b.key);
    };
    bool as_given = true;
    for (std::size_t i = 1; i < n && settings.sort_keys && as_given; ++i)
        as_given = !before(keys[i], keys[i - 1]);
    if (as_given) {
        const auto given = [&](auto&& f, auto&&) {
            for (std::size_t i = 0; i < n; ++i)
                f(i, keys[i]);
        };
        arrange_keys(out, given, keys[0].pitch, settings, qroot, qscale);
        return;
    }
    std::array<std::uint8_t, MAX_KEYS> order;
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<std::uint8_t>(i);
        std::size_t j = i;
        for (; j > 0 && before(keys[r], keys[order[j - 1]]); --j)
            order[j] = order[j - 1];
        order[j] = r;
    }
    const auto sorted = [&](auto&& f, auto&&) {
        for (std::size_t i = 0; i < n; ++i)
            f(i, keys[order[i]]);
    };
    arrange_keys(out, sorted, keys[order[0]].pitch, settings, qroot, qscale);
}

void arrange_into(Voicing& out, const PlayedKeys& keys, const VoicingSettings& settings,
                  std::int32_t qroot, std::int32_t qscale) {
    if (!keys.from_set) {
        arrange_into(out, keys.keys, settings, qroot, qscale);
        return;
    }
    if (keys.empty()) return;
    // The set's keys ascending, which is their (pitch, key) order; each
    // record made as it is reached.
    const auto ascending = [&](auto&& f, auto&& rest) {
        std::size_t i = 0;
        const std::array<std::uint64_t, 2> words = keys.held_set.words;
        for (std::size_t w = 0; w < words.size(); ++w)
            for (std::uint64_t left = words[w]; left != 0; left &= left - 1) {
                // The keys from this one on (made only where they are
                // asked for).
                const auto from = [&] {
                    return NoteSet{{w == 0 ? left : 0, w == 0 ? words[1] : left}};
                };
                if (rest(i, from, keys.shift)) return;
                const auto key = static_cast<std::int32_t>(w * 64) + std::countr_zero(left);
                f(i++, KeyRecord{key + keys.shift, key,
                                 (*keys.velocities)[static_cast<std::size_t>(key)], -1});
            }
    };
    arrange_keys_in_line(out, ascending, keys.held_set.lowest() + keys.shift, settings, qroot,
                         qscale);
}

namespace {

// What a whole-chord arrangement needs from the held keys, gathered in one
// pass that snaps each key's pitch once: the chord's distinct pitches for the
// style, and for each pitch class the keys a voice of that class sounds for
// (every key whose snapped pitch has the class) and its owner (the lowest of
// them). A class no key has is credited to the lowest key alone. Per-class
// entries are written on the class's first key, so a few held keys cost no
// more than a few entries.
class HeldChord {
  public:
    // `keys` is not empty.
    HeldChord(std::span<const KeyRecord> keys, std::int32_t qroot, std::int32_t qscale)
        : keys_(keys) {
        // The first 24 distinct pitches (clamped to 0..127), as a set. The
        // running values are kept in locals, which the stores into the
        // entries cannot be taken to change.
        NoteSet chord;
        std::size_t distinct = 0;
        std::uint32_t matched = 0;
        std::size_t lowest = 0;
        std::int32_t lowest_pitch = keys[0].pitch;
        // Without a scale every pitch snaps to itself.
        const bool snaps = scale::snaps(qscale);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const KeyRecord& r = keys[i];
            const std::int32_t pitch = r.pitch;
            const std::int32_t snapped = snaps ? scale::quantize_note(pitch, qroot, qscale) : pitch;

            const auto p = static_cast<std::size_t>(std::clamp(snapped, 0, 127));
            if (!chord.has(p) && distinct < Pitches::CAPACITY) {
                chord.add(p);
                ++distinct;
            }

            if (pitch < lowest_pitch) {
                lowest = i;
                lowest_pitch = pitch;
            }
            const std::int32_t pc = style::pitch_class(snapped);
            ClassKeys& c = by_class_[static_cast<std::size_t>(pc)];
            if ((matched >> pc & 1u) == 0) {
                matched |= 1u << pc;
                c.owner = i;
                c.owner_pitch = pitch;
                c.keys = {0, 0};
            } else if (pitch < c.owner_pitch) {
                c.owner = i;
                c.owner_pitch = pitch;
            }
            if (r.key >= 0 && r.key < 128)
                c.keys[static_cast<std::size_t>(r.key) / 64] |= std::uint64_t{1} << (r.key % 64);
        }
        chord_ = chord;
        matched_ = matched;
        lowest_ = lowest;
    }

    // The chord's distinct snapped pitches, as a set.
    const NoteSet& note_set() const { return chord_; }
    // The same ascending, straight from the set, in `room` (only asked for
    // by a chord that is placed anew).
    std::span<const std::int32_t> notes(std::array<std::int32_t, Pitches::CAPACITY>& room) const {
        std::size_t n = 0;
        chord_.for_each([&](std::size_t p) { room[n++] = static_cast<std::int32_t>(p); });
        return {room.data(), n};
    }

    const KeyRecord& owner(std::int32_t pc) const {
        return keys_[has_class(pc) ? by_class_[static_cast<std::size_t>(pc)].owner : lowest_];
    }

    std::bitset<128> credited_keys(std::int32_t pc) const {
        if (!has_class(pc)) return key_bit(keys_[lowest_].key);
        return NoteSet{by_class_[static_cast<std::size_t>(pc)].keys}.bits();
    }

    // The classes of the keys' snapped pitches, as bits 0..11.
    std::uint32_t classes() const { return matched_; }

  private:
    // Plain words rather than a NoteSet, whose zeroing would clear all
    // twelve entries for every chord.
    struct ClassKeys {
        std::size_t owner; // index into the keys
        std::int32_t owner_pitch;
        std::array<std::uint64_t, 2> keys;
    };

    bool has_class(std::int32_t pc) const { return (matched_ >> pc & 1u) != 0; }

    std::span<const KeyRecord> keys_;
    NoteSet chord_;
    std::array<ClassKeys, 12> by_class_; // an entry is valid once its bit in matched_ is set
    std::uint32_t matched_ = 0;
    std::size_t lowest_ = 0;
};

} // namespace

WholeChordMemo::Placed place_whole_chord(std::span<const std::int32_t> notes,
                                         const VoicingSettings& settings) {
    WholeChordMemo::Placed result;
    for (const std::int32_t n : notes)
        result.note_classes =
            static_cast<std::uint16_t>(result.note_classes | 1u << style::pitch_class(n));
    Pitches chord;
    style::whole_chord_ascending(chord, settings.style, notes, settings.expand);
    if (chord.length == 0) return result;

    Placer placer{settings, output_range(settings.lownote, settings.highnote)};
    PitchSet pitches;
    auto place_pitch = [&](std::int32_t p) {
        // Below the range only when no octave of p lies in it.
        const std::int32_t f = fold_into(p, placer.range);
        const bool placed =
            f >= placer.range.low &&
            (placer.place(f, pitches) ||
             (placer.is_below(f) ? placer.move_up(f, pitches) : placer.move_down(f, pitches)));
        if (!placed) result.truncated = true;
    };

    // Top and bottom first, so that they win when the limits are reached;
    // then the inner voices from the highest down.
    const std::size_t last = chord.length - 1;
    const std::int32_t top = chord.items[last];
    const std::int32_t bottom = chord.items[0];
    place_pitch(top);
    if (bottom != top) place_pitch(bottom);
    for (std::size_t j = last; j-- > 1;)
        if (chord.items[j] != top && chord.items[j] != bottom) place_pitch(chord.items[j]);
    result.pitches = pitches.set;
    pitches.set.for_each([&](std::size_t n) {
        if (result.count < result.list.size())
            result.list[result.count++] = static_cast<std::uint8_t>(n);
    });
    result.classes = static_cast<std::uint16_t>(pitches.set.classes());
    return result;
}

namespace {

// Arranges into an empty `out`.
ChordClasses arrange_whole_fresh(Voicing& out, std::span<const KeyRecord> keys,
                                 const VoicingSettings& settings, std::int32_t qroot,
                                 std::int32_t qscale, WholeChordMemo* memo) {
    ChordClasses classes;
    if (keys.empty()) return classes;

    const HeldChord held(keys, qroot, qscale);
    classes.held = held.classes();
    std::array<std::int32_t, Pitches::CAPACITY> room; // only the chord's notes are written
    const auto place = [&] { return place_whole_chord(held.notes(room), settings); };
    const WholeChordMemo::Placed placed =
        memo != nullptr ? memo->placed(held.note_set(), settings, place) : place();
    if (placed.truncated) out.truncated = true;
    classes.pitches = placed.pitches;

    // Ascending by pitch, straight from the set. Each voice, octave doublings
    // too, sounds for all the keys of its pitch class.
    placed.pitches.for_each([&](std::size_t n) {
        const auto p = static_cast<std::int32_t>(n);
        const std::int32_t pc = style::pitch_class(p);
        classes.sounding |= 1u << pc;
        const KeyRecord& owner = held.owner(pc);
        Voice& v = out.voices[out.count++];
        v.sources = held.credited_keys(pc);
        v.pitch = p;
        v.key = owner.key;
        v.velocity = owner.velocity;
    });
    return classes;
}

} // namespace

ChordClasses arrange_whole_into(Voicing& out, std::span<const KeyRecord> keys,
                                const VoicingSettings& settings, std::int32_t qroot,
                                std::int32_t qscale, WholeChordMemo* memo) {
    // Every voice placed is written whole, so only the slots left over from
    // before need their defaults back.
    const std::size_t was = std::min(out.count, Voicing::CAPACITY);
    out.count = 0;
    out.truncated = false;
    const ChordClasses classes = arrange_whole_fresh(out, keys, settings, qroot, qscale, memo);
    reset_unused_voices(out, was);
    return classes;
}

Voicing arrange_whole(std::span<const KeyRecord> keys, const VoicingSettings& settings,
                      std::int32_t qroot, std::int32_t qscale) {
    Voicing out;
    arrange_whole_fresh(out, keys, settings, qroot, qscale, nullptr);
    return out;
}

namespace {

bool side_allows(LockSide side, std::int32_t pitch, std::int32_t regsplit) {
    if (side == LOCK_TOP) return pitch < regsplit;
    if (side == LOCK_BOTTOM) return pitch >= regsplit;
    return true;
}

// The pitch classes the voicing sounds, as bits 0..11.
std::uint32_t sounding_classes(const Voicing& v) {
    std::uint32_t classes = 0;
    for (const Voice& voice : v.view())
        classes |= 1u << style::pitch_class(voice.pitch);
    return classes;
}

// The keys from the highest pitch to the lowest, keys of equal pitch in
// their given order, as indices into `keys` (n of them). The keys mostly
// come ascending by pitch: their order is then that of the runs of equal
// pitches taken from the end, without sorting.
void order_high_to_low(std::span<const KeyRecord> keys, std::size_t n,
                       std::array<std::uint8_t, MAX_KEYS>& order) {
    bool ascending = true;
    bool distinct = true;
    for (std::size_t i = 1; i < n && ascending; ++i) {
        ascending = keys[i - 1].pitch <= keys[i].pitch;
        distinct = distinct && keys[i - 1].pitch != keys[i].pitch;
    }
    // Rising pitches, no two alike (as held keys mostly are): every run is
    // one key long, and the order is simply from the end.
    if (ascending && distinct) {
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint8_t>(n - 1 - i);
        return;
    }
    if (ascending) {
        std::size_t at = 0;
        for (std::size_t end = n; end > 0;) {
            std::size_t start = end - 1;
            while (start > 0 && keys[start - 1].pitch == keys[end - 1].pitch)
                --start;
            for (std::size_t i = start; i < end; ++i)
                order[at++] = static_cast<std::uint8_t>(i);
            end = start;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<std::uint8_t>(i);
        std::size_t j = i;
        while (j > 0 && keys[order[j - 1]].pitch < keys[r].pitch) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = r;
    }
}

// The same for the keys keep_played is given, as the indices they are
// named by; answers how many there are. (The keys of a set rise strictly:
// their order is simply from the highest key down.)
std::size_t order_high_to_low(const PlayedKeys& played, std::array<std::uint8_t, MAX_KEYS>& order) {
    if (!played.from_set) {
        const std::size_t n = std::min(played.keys.size(), MAX_KEYS);
        order_high_to_low(played.keys, n, order);
        return n;
    }
    const auto n = static_cast<std::size_t>(std::popcount(played.held_set.words[0]) +
                                            std::popcount(played.held_set.words[1]));
    std::size_t i = n;
    played.held_set.for_each([&](std::size_t k) { order[--i] = static_cast<std::uint8_t>(k); });
    return n;
}

// What pick_doubling asks of a voicing: each voice's pitch class, the voices
// of each class and of either side of the split, and the bass (the lowest
// pitch; meaningful while there is a voice). Taken once per keep_played and
// kept as its voices are added or moved, rather than looked up again for
// every class kept.
struct Doublings {
    std::int32_t split;
    std::int32_t lowest = INT32_MAX;
    std::array<std::uint8_t, Voicing::CAPACITY> class_of;
    // The voices of each class, as bits by index: a moved voice hands its
    // keys to the others of its class without every voice being looked at.
    std::array<std::uint16_t, 12> members{};
    // The voices below the split and at or above it, as bits by index: a
    // doubling is only looked for on one side. (A voice moves within its
    // side.)
    std::array<std::uint32_t, 2> on_side{};

    explicit Doublings(std::int32_t regsplit) : split(regsplit) {}

    // Voice i, new, sounds `pitch`, of class pc.
    void add(std::size_t i, std::int32_t pitch, std::uint8_t pc) {
        add_class(i, pitch, pc);
        on_side[pitch < split ? 0 : 1] |= 1u << i;
    }
    void add(std::size_t i, std::int32_t pitch) {
        add(i, pitch, static_cast<std::uint8_t>(style::pitch_class(pitch)));
    }
    // Voice i moves to `pitch`, on its side of the split. A voice that moves
    // is never the bass (pick_doubling passes the bass over), so the bass
    // only changes where the new pitch lies below it.
    void move(std::size_t i, std::int32_t pitch) {
        std::uint16_t& m = members[class_of[i]];
        m = static_cast<std::uint16_t>(m & ~(1u << i));
        add_class(i, pitch, static_cast<std::uint8_t>(style::pitch_class(pitch)));
    }
    bool doubled(std::size_t i) const {
        const std::uint32_t m = members[class_of[i]];
        return (m & (m - 1)) != 0;
    }

  private:
    void add_class(std::size_t i, std::int32_t pitch, std::uint8_t pc) {
        class_of[i] = pc;
        members[pc] = static_cast<std::uint16_t>(members[pc] | 1u << i);
        lowest = std::min(lowest, pitch);
    }
};

// Among the voices that may give up their pitch for candidate c, the one
// nearest to c (the lower on equal distance); nullptr when there is none.
// A voice qualifies when it is on c's side of the split, the lock side allows
// it, it is not the bass, and its pitch class sounds in another voice too.
Voice* pick_doubling(Voicing& v, const Doublings& d, std::int32_t c, std::int32_t regsplit,
                     LockSide side) {
    // The lock side allows a voice on c's side when it allows c.
    if (!side_allows(side, c, regsplit)) return nullptr;
    Voice* best = nullptr;
    for (std::uint32_t rest = d.on_side[c < regsplit ? 0 : 1]; rest != 0; rest &= rest - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(rest));
        Voice& voice = v.voices[i];
        if (voice.pitch == d.lowest) continue;
        if (!d.doubled(i)) continue;
        if (best == nullptr) {
            best = &voice;
            continue;
        }
        const std::int64_t d = std::abs(std::int64_t{c} - voice.pitch);
        const std::int64_t best_d = std::abs(std::int64_t{c} - best->pitch);
        if (d < best_d || (d == best_d && voice.pitch < best->pitch)) best = &voice;
    }
    return best;
}

} // namespace

PlayedKeys::PlayedKeys(std::span<const KeyRecord> all) : keys(all) {
    // The key sets cleared as twelve plain stores: cleared as one block of
    // memory they cost a string operation's start-up for every gathering.
#pragma GCC unroll 12
    for (auto& set : class_keys)
        set = {0, 0};
    // The running values in locals: the stores into the tables cannot be
    // taken to change them.
    std::uint32_t held = 0;
    // Held keys mostly come with rising pitches: each class's highest key is
    // then its last, the melody the last key and the bass the first, and no
    // pitches need comparing on the way. They are gathered so at once; a
    // key found out of order starts the gathering again the long way.
    if (all.size() <= MAX_KEYS) {
        bool in_order = true;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const KeyRecord& r = all[i];
            if (i > 0 && all[i - 1].pitch >= r.pitch) {
                in_order = false;
                break;
            }
            const std::int32_t pc = style::pitch_class(r.pitch);
            if (r.key >= 0 && r.key < 128)
                class_keys[static_cast<std::size_t>(pc)][static_cast<std::size_t>(r.key) / 64] |=
                    std::uint64_t{1} << (r.key % 64);
            first_of[static_cast<std::size_t>(pc)] = static_cast<std::uint8_t>(i);
            held |= 1u << pc;
        }
        if (in_order) {
            classes = held;
            top = all.empty() ? 0 : all.size() - 1;
            bass = 0;
            rising = true;
            return;
        }
        // The key sets gathered so far hold keys the long way adds again.
        held = 0;
    }
    std::size_t highest = 0, lowest = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const KeyRecord& r = all[i];
        const std::int32_t pc = style::pitch_class(r.pitch);
        if (r.key >= 0 && r.key < 128)
            class_keys[static_cast<std::size_t>(pc)][static_cast<std::size_t>(r.key) / 64] |=
                std::uint64_t{1} << (r.key % 64);
        if (i >= MAX_KEYS) continue;
        if (r.pitch > all[highest].pitch) highest = i;
        if (r.pitch <= all[lowest].pitch) lowest = i;
        std::uint8_t& first = first_of[static_cast<std::size_t>(pc)];
        if ((held >> pc & 1u) == 0 || r.pitch > all[first].pitch)
            first = static_cast<std::uint8_t>(i);
        held |= 1u << pc;
    }
    classes = held;
    top = highest;
    bass = lowest;
}

std::span<const KeyRecord> PlayedKeys::records(std::span<KeyRecord, 128> room) const {
    if (!from_set) return keys;
    std::size_t n = 0;
    held_set.for_each([&](std::size_t k) { room[n++] = record(k); });
    return {room.data(), n};
}

void keep_played(Voicing& voicing, std::span<const KeyRecord> keys, const VoicingSettings& settings,
                 LockSide side) {
    if (keys.empty() || style::leaves_out_chord_tones(settings.style)) return;
    // Mostly every held class sounds already: that is told before the keys
    // are gathered.
    clamp_count(voicing);
    std::uint32_t held = 0;
    for (std::size_t i = 0; i < std::min(keys.size(), MAX_KEYS); ++i)
        held |= 1u << style::pitch_class(keys[i].pitch);
    if ((held & ~sounding_classes(voicing)) == 0) return;
    keep_played(voicing, PlayedKeys(keys), settings, side);
}

void keep_played(Voicing& voicing, const PlayedKeys& played, const VoicingSettings& settings,
                 LockSide side) {
    if (played.empty() || style::leaves_out_chord_tones(settings.style)) return;
    clamp_count(voicing);

    // Mostly every held class sounds already and nothing below would change:
    // two twelve-bit class sets tell so before any ordering is done. (The
    // voices' classes are kept for the doublings below.)
    std::array<std::uint8_t, Voicing::CAPACITY> class_of;
    std::uint32_t sounding = 0;
    for (std::size_t i = 0; i < voicing.count; ++i) {
        class_of[i] = static_cast<std::uint8_t>(style::pitch_class(voicing.voices[i].pitch));
        sounding |= 1u << class_of[i];
    }
    if ((played.classes & ~sounding) == 0) return;

    const Range range = output_range(settings.lownote, settings.highnote);
    const std::int32_t split = settings.regsplit;
    // The pitches the lock side allows, within the range.
    const std::int32_t allowed_low = side == LOCK_BOTTOM ? std::max(range.low, split) : range.low;
    const std::int32_t allowed_high =
        side == LOCK_TOP
            ? static_cast<std::int32_t>(std::min<std::int64_t>(range.high, std::int64_t{split} - 1))
            : range.high;

    // The voices on either side of the split: a voice is added to one side
    // and a doubling moves within its side, so they are counted once, in the
    // pass that gathers the doublings.
    std::int32_t below = 0, above = 0;
    Doublings doublings(split);
    for (std::size_t i = 0; i < voicing.count; ++i) {
        const std::int32_t p = voicing.voices[i].pitch;
        (p < split ? below : above) += 1;
        doublings.add(i, p, class_of[i]);
    }

    // Nothing below reads the voices' order (a doubling is picked by its
    // distance, then its pitch), so they are put in order once, at the end.
    bool placing = false;
    // Makes class pc heard for the key. False when the class found no place
    // although it has octaves to go to: once the voices change, a later key
    // of it might.
    // (The settings it reads are held in it, not reached through references;
    // in line at both its calls, where the rest it reads stays in registers.)
    const auto keep_class = [&, allowed_low, allowed_high, split, side, maxlow = settings.maxlow,
                             maxhigh = settings.maxhigh](const KeyRecord& key, std::int32_t pc)
                                  __attribute__((always_inline)) {
        const std::array<std::uint64_t, 2> words = played.keys_of(pc);
        const std::bitset<128> classes = NoteSet{words}.bits();

        // The allowed octaves of the class, first + i octaves for i below
        // `octaves`, are taken nearest to the key first (the lower on equal
        // distance). Only the nearest on each side of the split is ever
        // used: whether a side may take a voice, or has a doubling to give
        // up, does not depend on which of its octaves asks. So those two are
        // found directly rather than every octave listed in order.
        // (Moved up by eleven octaves, the difference mostly stays within the
        // keyboard, whose classes are looked up rather than worked out.)
        const std::int32_t first = allowed_low + style::pitch_class(pc + 132 - allowed_low);
        if (first > allowed_high) {
            voicing.truncated = true;
            return true;
        }
        const std::int64_t octaves = (std::int64_t{allowed_high} - first) / OCTAVE + 1;
        // The octaves below the split are the first `split_at`.
        const std::int64_t split_at =
            std::int64_t{split} - 1 < first
                ? 0
                : std::min(octaves, (std::int64_t{split} - 1 - first) / OCTAVE + 1);
        // The octave at or below the key (-1 when the key lies below them).
        const std::int64_t at_key =
            key.pitch < first ? -1 : (std::int64_t{key.pitch} - first) / OCTAVE;
        // The nearest of octaves a..b (a <= b): the one at or below the key
        // or the next above it, each kept within a..b.
        const auto nearest = [&](std::int64_t a, std::int64_t b) {
            const std::int64_t lo = first + OCTAVE * std::clamp(at_key, a, b);
            const std::int64_t hi = first + OCTAVE * std::clamp(at_key + 1, a, b);
            return static_cast<std::int32_t>(hi - key.pitch < key.pitch - lo ? hi : lo);
        };
        const bool has_below = split_at > 0;
        const bool has_above = split_at < octaves;

        bool kept = false;
        // Whether a side may take a voice does not change until one is
        // added: the nearest octave on a side with room is the one.
        const bool room_below = below < maxlow && has_below;
        const bool room_above = above < maxhigh && has_above;
        if (voicing.count < Voicing::CAPACITY && (room_below || room_above)) {
            const std::int32_t c =
                nearest(room_below ? 0 : split_at, room_above ? octaves - 1 : split_at - 1);
            append_voice(voicing, classes, c, key.key, key.velocity);
            (c < split ? below : above) += 1;
            doublings.add(voicing.count - 1, c);
            kept = true;
        }
        // The nearest octave on either side, the nearer of them asked first.
        std::array<std::int32_t, 2> sides{};
        std::size_t n_sides = 0;
        if (!kept && voicing.count != 0) {
            const std::int32_t low_c = has_below ? nearest(0, split_at - 1) : 0;
            const std::int32_t high_c = has_above ? nearest(split_at, octaves - 1) : 0;
            if (has_below && has_above) {
                const bool low_first =
                    std::int64_t{key.pitch} - low_c <= std::int64_t{high_c} - key.pitch;
                sides = low_first ? std::array{low_c, high_c} : std::array{high_c, low_c};
                n_sides = 2;
            } else {
                sides[0] = has_below ? low_c : high_c;
                n_sides = 1;
            }
        }
        for (std::size_t i = 0; i < n_sides && !kept; ++i) {
            const std::int32_t c = sides[i];
            Voice* v = pick_doubling(voicing, doublings, c, split, side);
            if (v == nullptr) continue;
            const std::size_t moved = static_cast<std::size_t>(v - voicing.voices.data());
            const std::bitset<128> old_sources = v->sources;
            const std::uint8_t old_pc = doublings.class_of[moved];
            v->sources = classes;
            v->pitch = c;
            v->key = key.key;
            v->velocity = key.velocity;
            // The doublings that stay take over the keys of the moved voice.
            for (std::uint32_t stay = doublings.members[old_pc] & ~(1u << moved); stay != 0;
                 stay &= stay - 1)
                voicing.voices[static_cast<std::size_t>(std::countr_zero(stay))].sources |=
                    old_sources;
            doublings.move(moved, c);
            kept = true;
        }
        placing = true;
        // A voice moved off a doubled class leaves that class sounding.
        if (kept)
            sounding |= 1u << pc;
        else
            voicing.truncated = true;
        return kept;
    };

    // Until a class finds no place, only the first key of each missing class
    // in the order does anything: a class once heard stays heard. So the
    // missing classes are taken once each, from their first keys, in the
    // order of those keys, and the order itself is not made. Its first key
    // is the melody (the first key of the highest pitch), then the bass (the
    // last key of the lowest pitch), then the rest from high to low, keys of
    // equal pitch in their given order.
    const std::size_t top = played.top;
    const std::size_t bass = played.bass;
    const std::uint32_t missing_classes = played.classes & ~sounding;
    const std::int32_t top_class = style::pitch_class(played.pitch_of(top));
    const std::int32_t bass_class = style::pitch_class(played.pitch_of(bass));
    // The keys of the missing classes, in the order.
    std::array<std::size_t, 12> firsts;
    std::size_t count = 0;
    const auto before = [&](std::size_t a, std::size_t b) {
        if (a == top || b == top) return a == top && b != top;
        if (a == bass || b == bass) return a == bass && b != bass;
        const std::int32_t pa = played.pitch_of(a), pb = played.pitch_of(b);
        return pa > pb || (pa == pb && a < b);
    };
    for (std::uint32_t left = missing_classes; left != 0; left &= left - 1) {
        const auto pc = static_cast<std::int32_t>(std::countr_zero(left));
        const std::size_t index = pc == top_class    ? top
                                  : pc == bass_class ? bass
                                                     : played.first_of_class(pc);
        std::size_t j = count++;
        for (; j > 0 && before(index, firsts[j - 1]); --j)
            firsts[j] = firsts[j - 1];
        firsts[j] = index;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const KeyRecord key = played.record(firsts[i]);
        if (keep_class(key, style::pitch_class(key.pitch))) continue;
        // A class that found no place tries again at each later key of it,
        // where the voices changed since: from here on every key in the
        // order is taken, as it comes.
        std::array<std::uint8_t, MAX_KEYS> order;
        const std::size_t n = order_high_to_low(played, order);
        if (n >= 3) std::rotate(order.begin() + 1, order.begin() + (n - 1), order.begin() + n);
        std::size_t k = 0;
        while (order[k] != firsts[i])
            ++k;
        // Once every held class sounds, no key is left to place.
        for (++k; k < n && (played.classes & ~sounding) != 0; ++k) {
            const KeyRecord later = played.record(order[k]);
            const std::int32_t pc = style::pitch_class(later.pitch);
            if ((sounding >> pc & 1u) == 0) keep_class(later, pc);
        }
        break;
    }
    if (placing && voicing.count >= 2) sort_in_pitch_order(voicing.view());
}

namespace {

constexpr std::size_t GUITAR_STRINGS = 6;

// How much a voice is worth keeping, by its interval above the bass (index
// 1..11): fifths go first, thirds and sevenths last.
constexpr std::array<std::int32_t, 12> REMOVAL_WEIGHTS = {0,    2400, 2000, 2800, 2800, 1800,
                                                          2400, 1400, 2400, 2200, 2600, 2600};

void remove_voice(Voicing& v, std::size_t index) {
    for (std::size_t i = index + 1; i < v.count; ++i)
        v.voices[i - 1] = v.voices[i];
    --v.count;
    v.voices[v.count] = Voice{};
}

} // namespace

Voicing fit_to_guitar(const Voicing& voicing, std::int32_t lownote, std::int32_t highnote) {
    Voicing out;
    out.truncated = voicing.truncated;

    const std::int32_t lo = std::clamp(std::min(lownote, highnote), 0, 127);
    const std::int32_t hi = std::max({lownote, highnote, 0});
    Range range{std::max(lo, style::GUITAR_LOWEST), std::min(hi, style::GUITAR_HIGHEST)};
    // A guitar range without a full octave could not hold every pitch class.
    if (range.high - range.low < 11) range = {lo, std::min(hi, 127)};

    Voicing sorted = voicing;
    clamp_count(sorted);
    sort_voices_by_pitch(sorted.view());

    // Nothing may sound below the bass: once the first voice is placed, its
    // pitch is the floor of every later one. The floor comes from the first
    // voice that actually found a place, so a dropped low voice does not push
    // the later ones out of the range as well.
    for (const Voice& v : sorted.view()) {
        const std::int32_t floor = out.count == 0 ? range.low : out.voices[0].pitch;
        std::int32_t p = raise_to(v.pitch, floor);
        if (p > range.high) {
            // Down to the lowest octave still at or above the floor.
            const std::int32_t down = lower_to(p, range.high);
            if (down >= floor) p = down;
        }
        if (p > range.high) {
            out.truncated = true;
            continue;
        }
        if (Voice* same = find_pitch(out, p)) {
            same->sources |= v.sources;
        } else {
            append_voice(out, v.sources, p, v.key, v.velocity);
        }
    }
    sort_voices_by_pitch(out.view());

    while (out.count > GUITAR_STRINGS) {
        const std::int32_t bass = out.voices[0].pitch;
        std::size_t cheapest = 1;
        std::int64_t cheapest_cost = 0;
        for (std::size_t i = 1; i + 1 < out.count; ++i) {
            const std::int32_t p = out.voices[i].pitch;
            bool doubled = false;
            for (std::size_t j = 0; j < out.count && !doubled; ++j)
                doubled =
                    j != i && style::pitch_class(out.voices[j].pitch) == style::pitch_class(p);
            const std::int64_t cost =
                doubled ? p : std::int64_t{p} + REMOVAL_WEIGHTS[style::pitch_class(p - bass)];
            if (i == 1 || cost < cheapest_cost) {
                cheapest = i;
                cheapest_cost = cost;
            }
        }
        remove_voice(out, cheapest);
        out.truncated = true;
    }
    return out;
}

} // namespace arrange
