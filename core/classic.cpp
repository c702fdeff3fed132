// The classic per-note path: every played key is voiced by itself into up to
// three output pitches, and every output pitch carries a use count so keys that
// share a pitch never cut each other off. Runs on the audio thread under the
// engine lock; all lists are fixed arrays and the only growth is of the output
// buffer (and of note_buffer beyond its reserved room).

#include "processor.h"
#include "processor_detail.h"
#include "scale.h"
#include "style.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <new>

using processor::holds_pitch;
using processor::key_of;
using processor::saturating_decrement;
using processor::saturating_increment;

namespace {

std::uint8_t velocity_of(const MidiMessage& m) {
    return std::min<std::uint8_t>(m.data_bytes[2], 127);
}

// Channel index 0..15 kept for a pitch; a stored 0 reads as channel 1.
std::uint8_t stored_channel_index(std::uint8_t stored) {
    return static_cast<std::uint8_t>(std::clamp<int>(stored, 1, 16) - 1);
}

// Removes one event from a buffer: the others are copied aside and added back
// in order, which keeps their order without a removal operation on the buffer.
void remove_event(MidiBuffer& buffer, std::size_t index, MidiBuffer& scratch) {
    scratch.clear();
    for (std::size_t i = 0; i < buffer.size(); ++i)
        if (i != index) scratch.add(buffer[i].message, buffer[i].offset);
    buffer.clear();
    for (const MidiEvent& e : scratch)
        buffer.add(e.message, e.offset);
    scratch.clear();
}

constexpr std::int32_t OCTAVE = 12;

// Marks the key in classic_moved_class when its latest press sounds in
// another class than the key, `note` being that press's note (on the
// keyboard); unmarks it when the key holds no press (`note` -1). To be called
// whenever the key's stack grows or shrinks.
inline void mark_moved_class(Processor& p, std::size_t key, std::int32_t note) {
    const std::uint64_t bit = std::uint64_t{1} << (key % 64);
    std::uint64_t& word = p.classic_moved_class.words[key / 64];
    const bool moved = note >= 0 && style::NOTE_CLASSES[static_cast<std::size_t>(note)] !=
                                        style::NOTE_CLASSES[key];
    word = moved ? word | bit : word & ~bit;
}

// The position a press takes in the chord: the one asked for, or for -1 the
// lowest free slot. The slot remembers the note that holds it, so that its
// release frees it.
std::int32_t take_position(ClassicSlots& slots, std::int32_t asked, std::int32_t note) {
    const std::int32_t position = asked == -1 ? slots.lowest_free() : asked;
    if (position >= 0 && position <= 15) slots.take(static_cast<std::size_t>(position), note);
    return position;
}

// The parameters a classic press is voiced with, each read once.
struct PressSettings {
    std::int32_t style;
    bool expand;
    std::int32_t regsplit;
    std::int32_t qroot;
    std::int32_t qscale;
    std::int32_t lo; // the output range: lownote and highnote in either order
    std::int32_t hi;
    std::int32_t maxlow;
    std::int32_t maxhigh;

    explicit PressSettings(const Params& params)
        : style(params.get_int(param::style)), expand(params.on(param::expand)),
          regsplit(params.get_int(param::regsplit)), qroot(params.get_int(param::qroot)),
          qscale(params.get_int(param::qscale)), lo(params.get_int(param::lownote)),
          hi(params.get_int(param::highnote)), maxlow(params.get_int(param::maxlow)),
          maxhigh(params.get_int(param::maxhigh)) {
        if (lo > hi) std::swap(lo, hi);
    }
};

// A press's pitches at that place in the chord, snapped to the scale and
// moved by octaves into the output range. In a range narrower than an octave
// a pitch may have no octave inside it: it is left out. (A pitch that two
// style pitches end on is there once.) The style's pitches are looked up for
// the styles that move every note by the same steps, worked out for the
// others.
NoteSet press_pitches(const PressSettings& s, std::int32_t place, std::int32_t note,
                      std::int32_t root) {
    NoteSet in_range;
    auto add = [&](std::int32_t p) {
        if (s.qscale != 0) p = scale::quantize_note(p, s.qroot, s.qscale);
        if (p < s.lo) p += (s.lo - p + 11) / OCTAVE * OCTAVE;
        if (p > s.hi) p -= (p - s.hi + 11) / OCTAVE * OCTAVE;
        if (p >= s.lo) in_range.add(static_cast<std::size_t>(p)); // lo..hi lie in 0..127
    };
    const style::NoteSteps& steps = style::note_steps(s.style, place, s.expand);
    if (steps.fixed) {
        for (std::size_t i = 0; i < steps.count; ++i)
            add(note + steps.steps[i]);
    } else {
        // Held by name: the loop would otherwise outlive the list it walks.
        const auto pitches = style::style_pitches(s.style, place, note, s.expand, s.regsplit, root);
        for (const std::int32_t p : pitches.view())
            add(p);
    }
    return in_range;
}

// Calls `f` with every member of the set, highest first.
template <typename F> void for_each_descending(const NoteSet& set, F&& f) {
    for (std::size_t w = set.words.size(); w-- > 0;)
        for (std::uint64_t rest = set.words[w]; rest != 0;) {
            const int top = 63 - std::countl_zero(rest);
            rest &= ~(std::uint64_t{1} << top);
            f(static_cast<std::int32_t>(w * 64) + top);
        }
}

// Chooses which of a press's pitches sound under the two voice ceilings of
// the register split. Every pitch that sounds already, whatever key started
// it, fills its side; a press may join such a pitch without using room. All
// pitches here lie in the output range, inside 0..127; each candidate gives
// at most one chosen pitch.
class CeilingChoice {
  public:
    CeilingChoice(const PressSettings& s, const KeyValues<std::int32_t>& use_counts)
        : sounding_(use_counts.above_zero()), split_(s.regsplit), lo_(s.lo), hi_(s.hi) {
        const NoteSet lower = processor::below(sounding_, split_);
        const NoteSet upper = sounding_.without(lower);
        const auto below = static_cast<std::int32_t>(processor::count(lower));
        const auto above = static_cast<std::int32_t>(processor::count(upper));
        room_below_ = std::max(s.maxlow - below, 0);
        room_above_ = std::max(s.maxhigh - above, 0);
    }

    // The chosen pitches.
    NoteSet choose(const NoteSet& candidates) {
        const NoteSet lower = processor::below(candidates, split_);
        const NoteSet upper = candidates.without(lower);

        // Below the split the pitches nearest the split win, above it the
        // lowest; what finds no room tries an octave across the split, from
        // the lowest overflowing pitch up on either side.
        NoteSet lower_overflow, upper_overflow;
        for_each_descending(
            lower, [&](std::int32_t p) { take_or_overflow(p, room_below_, lower_overflow); });
        upper.for_each([&](std::size_t p) {
            take_or_overflow(static_cast<std::int32_t>(p), room_above_, upper_overflow);
        });
        upper_overflow.for_each([&](std::size_t p) {
            cross_split(static_cast<std::int32_t>(p), -OCTAVE, room_below_);
        });
        lower_overflow.for_each(
            [&](std::size_t p) { cross_split(static_cast<std::int32_t>(p), OCTAVE, room_above_); });
        return chosen_;
    }

  private:
    bool sounds(std::int32_t p) const { return sounding_.has(static_cast<std::size_t>(p)); }
    bool chosen(std::int32_t p) const { return chosen_.has(static_cast<std::size_t>(p)); }

    // Takes a pitch not chosen yet, using room on its side unless it sounds.
    void take(std::int32_t p, std::int32_t& room) {
        if (chosen(p)) return;
        if (!sounds(p)) --room;
        chosen_.add(static_cast<std::size_t>(p));
    }

    void take_or_overflow(std::int32_t p, std::int32_t& room, NoteSet& overflow) {
        if (chosen(p)) return;
        if (sounds(p)) {
            chosen_.add(static_cast<std::size_t>(p));
        } else if (room > 0) {
            --room;
            chosen_.add(static_cast<std::size_t>(p));
        } else {
            overflow.add(static_cast<std::size_t>(p));
        }
    }

    // An octave of p across the split (`step` -12 goes down, 12 up), within
    // the range: the first one there while that side has room, otherwise the
    // nearest one that sounds already, looking no further than a pitch that
    // is chosen already.
    void cross_split(std::int32_t p, std::int32_t step, std::int32_t& room) {
        const bool down = step < 0;
        auto in_range = [&](std::int32_t q) { return down ? q >= lo_ : q <= hi_; };
        // The nearest octave across: p lies on the other side of the split
        // (at or above it going down, below it going up).
        const std::int32_t octaves = down ? (p - split_) / OCTAVE + 1 : (split_ - p + 11) / OCTAVE;
        std::int32_t q = p + octaves * step;
        if (!in_range(q)) return;
        if (room > 0) {
            take(q, room);
            return;
        }
        for (; in_range(q); q += step) {
            if (chosen(q)) return;
            if (sounds(q)) {
                take(q, room);
                return;
            }
        }
    }

    const NoteSet& sounding_;
    std::int32_t split_;
    std::int32_t lo_;
    std::int32_t hi_;
    std::int32_t room_below_ = 0;
    std::int32_t room_above_ = 0;
    NoteSet chosen_;
};

} // namespace

void Processor::voice_press(MidiMessage message, std::size_t key, std::int32_t offset,
                            std::int32_t index, MidiBuffer& output) {
    ClassicKey& stack = classic_played[key];
    const std::int32_t note =
        processor::transposed(static_cast<std::int32_t>(key), params.get_int(param::intrans));
    const std::int32_t position = take_position(classic_slots, index, note);
    const PressSettings settings(params);
    // The key at the first position is the root the power chords judge their
    // later notes by.
    if (position == 0 && style::uses_root(settings.style)) classic_root = note;
    CeilingChoice ceilings(settings, output_note_counts);
    const NoteSet chosen = ceilings.choose(press_pitches(settings, position, note, classic_root));

    // A pitch another key sounds already is only counted once more. The
    // press is recorded so that its release stops exactly these pitches,
    // ascending. (The entries above a stack's depth are always default: a
    // release clears the entry it pops, so this one need not be cleared.)
    ClassicVoice& entry = stack.entries[stack.depth++];
    const std::uint8_t channel = static_cast<std::uint8_t>(processor::channel_index(message));
    std::size_t count = 0; // (counted here: the buffer's growth may not touch it)
    chosen.for_each([&](std::size_t k) {
        entry.pitches[count++] = static_cast<std::int32_t>(k);
        const bool sounding = output_note_counts[k] != 0;
        ++output_note_counts[k];
        if (sounding) return;
        output.add(MidiMessage(static_cast<std::uint8_t>(0x90 | channel),
                               static_cast<std::uint8_t>(k), velocity_of(message)),
                   offset);
        output_note_channel[k] = static_cast<std::uint8_t>(channel + 1);
        saturating_increment(voiced_output_keys[k]);
    });
    entry.pitch_count = count;
    entry.slot = position;
    entry.note = note;
    entry.velocity = message.data_bytes[2];
    classic_key_active[key] = 1;
    mark_moved_class(*this, key, note);
}

void Processor::classic_release(MidiMessage message, std::int32_t offset, MidiBuffer& output) {
    const std::size_t key = key_of(message);
    ClassicKey& stack = classic_played[key];
    if (classic_unrecorded[key] > 0) {
        // The latest press was never played (its stack was full).
        --classic_unrecorded[key];
        return;
    }
    if (stack.depth == 0) return;

    const ClassicVoice entry = stack.entries[--stack.depth];
    stack.entries[stack.depth] = ClassicVoice{};
    if (entry.slot >= 0 && entry.slot <= 15 &&
        classic_slots[static_cast<std::size_t>(entry.slot)] == entry.note)
        classic_slots.free(static_cast<std::size_t>(entry.slot));
    const std::int32_t style = params.get_int(param::style);
    if (entry.slot == 0 && style::uses_root(style) && stack.depth == 0) classic_root = -1;

    const std::uint8_t velocity = velocity_of(message);
    for (std::size_t i = 0; i < entry.pitch_count && i < ClassicVoice::CAPACITY; ++i) {
        const std::int32_t p = entry.pitches[i];
        if (p < 0 || p > 127) continue;
        const auto k = static_cast<std::size_t>(p);
        const std::int32_t before = output_note_counts[k]--;
        if (before >= 2) continue;
        output_note_counts[k] = 0;
        output.add(MidiMessage(static_cast<std::uint8_t>(
                                   0x80 | stored_channel_index(output_note_channel[k])),
                               static_cast<std::uint8_t>(p), velocity),
                   offset);
        saturating_decrement(voiced_output_keys[k]);
    }
    if (stack.depth == 0) classic_key_active[key] = 0;
    mark_moved_class(
        *this, key,
        stack.depth == 0 ? -1 : processor::clamp_pitch(stack.entries[stack.depth - 1].note));
}

void Processor::flush_note_buffer(std::int32_t offset, MidiBuffer& output) {
    // Stable insertion sort by key; equal keys keep their arrival order.
    for (std::size_t i = 1; i < note_buffer.size(); ++i) {
        MidiMessage m = note_buffer[i];
        std::size_t j = i;
        for (; j > 0 && note_buffer[j - 1].data_bytes[1] > m.data_bytes[1]; --j)
            note_buffer[j] = note_buffer[j - 1];
        note_buffer[j] = m;
    }
    for (std::size_t i = 0; i < note_buffer.size(); ++i)
        assign_and_play(note_buffer[i], offset,
                        static_cast<std::int32_t>(std::min<std::size_t>(i, 0x7FFFFFFF)), output);
    if (!note_buffer.empty()) {
        const MidiMessage& first = note_buffer.front();
        const std::int32_t channel = first.status() >= 0xF0 ? 0 : (first.status() & 0x0F) + 1;
        classic_keep_played(channel, offset, output);
    }
    note_buffer.clear();
    buffer_open = false;
}

namespace {

// The pitches that sound, ascending; a voicing holds at most ten of them.
struct SoundingPitches {
    std::array<std::int32_t, Voicing::CAPACITY> items{};
    std::size_t count = 0;

    std::span<const std::int32_t> view() const { return {items.data(), count}; }
    bool has(std::int32_t p) const {
        return std::find(view().begin(), view().end(), p) != view().end();
    }
};

// Lists the pitches whose use count is above zero; false when more than ten
// sound.
bool find_sounding(const KeyValues<std::int32_t>& use_counts, SoundingPitches& out) {
    const NoteSet& sounding = use_counts.above_zero();
    if (processor::count(sounding) > out.items.size()) return false;
    sounding.for_each(
        [&](std::size_t k) { out.items[out.count++] = static_cast<std::int32_t>(k); });
    return true;
}

// What sounds as a voicing: one voice per pitch, owned by no key.
void voice_each_pitch(const SoundingPitches& sounding, Voicing& out) {
    for (const std::int32_t p : sounding.view()) {
        Voice& v = out.voices[out.count++];
        v.pitch = p;
        v.key = p;
        v.velocity = 100;
    }
}

// One record per key that holds classic entries, ascending by key: the note
// and velocity of its latest press, the note snapped to the scale. Written
// into `room`.
std::span<const KeyRecord> held_classic_keys(const Processor& p, std::array<KeyRecord, 128>& room) {
    const std::int32_t qroot = p.params.get_int(param::qroot);
    const std::int32_t qscale = p.params.get_int(param::qscale);
    std::size_t n = 0;
    // A key's flag is set exactly while its stack holds entries: 128 bytes to
    // look at rather than every stack, after each voiced press.
    p.classic_key_active.above_zero().for_each([&](std::size_t k) {
        const ClassicKey& stack = p.classic_played[k];
        if (stack.depth == 0) return;
        const ClassicVoice& top = stack.entries[stack.depth - 1];
        KeyRecord& r = room[n++];
        r.pitch = processor::clamp_pitch(scale::quantize_note(top.note, qroot, qscale));
        r.key = static_cast<std::int32_t>(k);
        r.velocity = top.velocity;
        r.place = -1;
    });
    return {room.data(), n};
}

// The pitch classes of the keys held_classic_keys lists, as bits 0..11.
std::uint32_t held_classic_classes(const Processor& p) {
    const std::int32_t qroot = p.params.get_int(param::qroot);
    const std::int32_t qscale = p.params.get_int(param::qscale);
    std::uint32_t classes = 0;
    const NoteSet& active = p.classic_key_active.above_zero();
    if (!scale::snaps(qscale)) {
        // With no scale chosen a key's note is its own snapped pitch, and a
        // note moved by whole octaves keeps its key's class: only the keys
        // the transpose clamped are looked up one by one. (A recorded note is
        // a transposed key, on the keyboard already: its class is looked up
        // without clamping it first.)
        const NoteSet& moved = p.classic_moved_class;
        classes = active.without(moved).classes();
        (active & moved).for_each([&](std::size_t k) {
            const ClassicKey& stack = p.classic_played[k];
            if (stack.depth == 0) return;
            const std::int32_t note = stack.entries[stack.depth - 1].note;
            const std::int32_t pc = static_cast<std::uint32_t>(note) < style::NOTE_CLASSES.size()
                                        ? style::NOTE_CLASSES[static_cast<std::size_t>(note)]
                                        : style::pitch_class(processor::clamp_pitch(note));
            classes |= 1u << pc;
        });
        return classes;
    }
    active.for_each([&](std::size_t k) {
        const ClassicKey& stack = p.classic_played[k];
        if (stack.depth == 0) return;
        const ClassicVoice& top = stack.entries[stack.depth - 1];
        classes |= 1u << style::pitch_class(
                       processor::clamp_pitch(scale::quantize_note(top.note, qroot, qscale)));
    });
    return classes;
}

// Takes the pitch out of every recorded press, so that no release stops it
// again.
void forget_pitch(Processor& p, std::int32_t pitch) {
    p.classic_key_active.above_zero().for_each([&](std::size_t key) {
        ClassicKey& stack = p.classic_played[key];
        for (std::size_t e = 0; e < stack.depth; ++e) {
            ClassicVoice& entry = stack.entries[e];
            const std::size_t n =
                std::min<std::uint64_t>(entry.pitch_count, ClassicVoice::CAPACITY);
            auto* end = entry.pitches.begin() + n;
            auto* at = std::find(entry.pitches.begin(), end, pitch);
            if (at == end) continue;
            std::copy(at + 1, end, at);
            entry.pitches[n - 1] = 0;
            entry.pitch_count = n - 1;
        }
    });
}

// Stops a sounding pitch that the voicing gave up, whoever plays it. A
// note-on sent for it at this very offset is withdrawn before it ever sounds.
void stop_pitch(Processor& p, std::int32_t pitch, std::int32_t offset, MidiBuffer& output) {
    const auto k = static_cast<std::size_t>(pitch);
    forget_pitch(p, pitch);
    p.output_note_counts[k] = 0;
    saturating_decrement(p.voiced_output_keys[k]);

    const std::uint8_t ch = stored_channel_index(p.output_note_channel[k]);
    for (std::size_t i = output.size(); i-- > 0;) {
        const MidiEvent& e = output[i];
        if (e.offset == offset && e.message.status() == (0x90 | ch) &&
            e.message.data_bytes[1] == pitch && e.message.data_bytes[2] != 0) {
            remove_event(output, i, p.scratch_events);
            return;
        }
    }
    output.add(
        MidiMessage(static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(pitch), 0),
        offset);
}

// Sounds a pitch the voicing added, as part of the latest press of the key
// that the voice names (channel 1..16). A voice of a key without entries is
// left silent: only what is recorded is played, so every note-on has its
// release.
void start_pitch(Processor& p, const Voice& v, std::int32_t channel, std::int32_t offset,
                 MidiBuffer& output) {
    const auto k = static_cast<std::size_t>(v.pitch);
    if (p.output_note_counts[k] > 0) return; // the same pitch twice in the voicing
    if (v.key < 0 || v.key > 127) return;
    ClassicKey& stack = p.classic_played[static_cast<std::size_t>(v.key)];
    if (stack.depth == 0) return;
    ClassicVoice& top = stack.entries[stack.depth - 1];
    if (top.pitch_count >= ClassicVoice::CAPACITY) return;
    top.pitches[top.pitch_count++] = v.pitch;
    ++p.output_note_counts[k];
    output.add(MidiMessage(static_cast<std::uint8_t>(0x90 | (channel - 1)),
                           static_cast<std::uint8_t>(v.pitch),
                           static_cast<std::uint8_t>(std::clamp(v.velocity, 0, 127))),
               offset);
    p.output_note_channel[k] = static_cast<std::uint8_t>(channel);
    saturating_increment(p.voiced_output_keys[k]);
}

// The voicing of what sounds, with every held pitch class kept in it, unless
// every held class sounds already. Out of line, behind the test that
// classic_keep_played makes after every voiced press, which mostly ends
// there.
[[gnu::noinline]] void keep_every_class(Processor& p, std::int32_t channel, std::int32_t offset,
                                        MidiBuffer& output) {
    // The classes are told (from the set of sounding pitches as it stands)
    // first, before the sounding pitches are counted, any setting read, any
    // pitch listed or key record made. (Each test here only ever leaves
    // everything as it is, so their order does not matter.)
    const NoteSet& sounding_set = p.output_note_counts.above_zero();
    if ((held_classic_classes(p) & ~sounding_set.classes()) == 0) return;
    // More than ten sounding pitches make no voicing: they are left alone.
    if (processor::count(sounding_set) > Voicing::CAPACITY) return;
    const VoicingSettings settings = processor::chord_settings(
        p.params, VoicingSettings::ROOT_FROM_FIRST_KEY, p.params.get_int(param::mode) == 0);
    if (style::leaves_out_chord_tones(settings.style)) return; // nothing to keep

    SoundingPitches sounding;
    find_sounding(p.output_note_counts, sounding);
    const std::span<const KeyRecord> keys = held_classic_keys(p, p.held_records);

    // What sounds, with every held pitch class kept in it.
    Voicing next;
    voice_each_pitch(sounding, next);
    arrange::keep_played(next, keys, settings, arrange::LOCK_NONE);

    // The difference goes out: what the voicing gave up stops, what it
    // added sounds.
    for (const std::int32_t pitch : sounding.view())
        if (!holds_pitch(next, pitch)) stop_pitch(p, pitch, offset, output);
    const std::int32_t stored_channel = std::clamp(channel, 1, 16);
    for (const Voice& v : next)
        if (v.pitch >= 0 && v.pitch <= 127 && !sounding.has(v.pitch))
            start_pitch(p, v, stored_channel, offset, output);
}

} // namespace

bool Processor::classic_keep_played(std::int32_t channel, std::int32_t offset, MidiBuffer& output) {
    // Mostly every held pitch class sounds already, and nothing changes.
    // Where no scale is chosen and no key's latest press sounds in another
    // class than the key (nearly always), the held classes are those of the
    // keys that hold presses, and that is told here without a call.
    const NoteSet& active = classic_key_active.above_zero();
    const NoteSet& moved = classic_moved_class;
    if (!scale::snaps(params.get_int(param::qscale)) && !active.meets(moved) &&
        (active.classes() & ~output_note_counts.above_zero().classes()) == 0)
        return true;
    keep_every_class(*this, channel, offset, output);
    return false;
}

namespace {

// Stream mode marks, per key, which of the key's note-ons the first pass
// counted and which of its note-offs it deferred, by their number among the
// key's note-ons (note-offs) in the block, so the second pass acts on exactly
// those events whatever happened to bypass or the keyswitch range in between.
// They are made for every Stream-mode block, so a key's marks are set up at
// its first use only: the whole table would be some 9 KB to clear.
class StreamMarks {
  public:
    static constexpr std::uint32_t LIMIT = 255;

    struct Key {
        std::uint16_t ons_seen = 0;
        std::uint16_t offs_seen = 0;
        std::uint8_t counted = 0;  // note-ons counted for the second pass
        std::uint8_t deferred = 0; // note-offs deferred behind them
        std::bitset<LIMIT> counted_on;
        std::bitset<LIMIT> deferred_off;
    };

    StreamMarks() {}

    // A note-on of the key waits for the second pass, not yet matched by a
    // deferred note-off.
    bool waits(std::size_t key) const {
        return touched_.test(key) && keys_[key].counted > keys_[key].deferred;
    }
    void reset_ordinals() {
        NoteSet::of(touched_).for_each([&](std::size_t k) {
            keys_[k].ons_seen = 0;
            keys_[k].offs_seen = 0;
        });
    }
    // Number of this note-on (note-off) among the key's in the block; LIMIT
    // and above cannot be marked. The first pass numbers every note event
    // before it marks one, so a key is set up here and only here.
    std::uint32_t next_on(std::size_t key) { return next(touch(key).ons_seen); }
    std::uint32_t next_off(std::size_t key) { return next(touch(key).offs_seen); }

    // Marks the key's note-on of that number for the second pass.
    void count_on(std::size_t key, std::uint32_t ordinal) {
        if (ordinal >= LIMIT) return;
        Key& k = keys_[key];
        k.counted_on.set(ordinal);
        if (k.counted < 255) ++k.counted;
    }
    // Defers the key's note-off of that number (below LIMIT) behind its
    // counted note-on.
    void defer_off(std::size_t key, std::uint32_t ordinal) {
        Key& k = keys_[key];
        k.deferred_off.set(ordinal);
        ++k.deferred;
    }

    // The second pass, after reset_ordinals, over the events the first pass
    // numbered: whether the key's next note-on was counted (next note-off
    // deferred).
    bool next_on_counted(std::size_t key) {
        Key& k = keys_[key];
        const std::uint32_t ordinal = next(k.ons_seen);
        return ordinal < LIMIT && k.counted_on.test(ordinal);
    }
    bool next_off_deferred(std::size_t key) {
        Key& k = keys_[key];
        const std::uint32_t ordinal = next(k.offs_seen);
        return ordinal < LIMIT && k.deferred_off.test(ordinal);
    }

  private:
    Key& touch(std::size_t key) {
        if (!touched_.test(key)) {
            new (&keys_[key]) Key{};
            touched_.set(key);
        }
        return keys_[key];
    }
    static std::uint32_t next(std::uint16_t& seen) {
        const std::uint32_t n = seen;
        if (n < 0xFFFF) ++seen;
        return n;
    }

    std::bitset<128> touched_;
    union {
        Key keys_[128];
    };
};

using processor::is_controller;
using processor::is_note_event;
using processor::is_note_on;

// One call of the classic loop. What the call starts with (the engine mode,
// the buffer window, the input split, bypass) holds for all of it, even when
// a learned controller changes it inside the block; only the per-event
// bypass test reads the current value.
class ClassicBlock {
  public:
    ClassicBlock(Processor& p, MidiBuffer& output)
        : p_(p), output_(output),
          window_(params::saturate_to_i32(p.sample_rate / 1000.0 *
                                          static_cast<double>(p.params.raw(param::buffer)))),
          stream_(p.params.get_int(param::mode) == 1),
          buffered_(p.params.get_int(param::mode) == 0),
          bypassed_at_start_(p.params.on(param::bypass)), split_(p.params.get_int(param::insplit)),
          invert_(p.params.on(param::ininvert)) {}

    bool stream() const { return stream_; }

    // A chord collected in Buffered mode, left when the mode changed to
    // Stream, is played at once (dropped under bypass).
    void play_buffer_left_over() {
        if (!stream_ || p_.note_buffer.empty()) return;
        if (bypassed_at_start_) {
            p_.note_buffer.clear();
            p_.buffer_open = false;
        } else {
            p_.flush_note_buffer(0, output_);
        }
    }

    // The first pass: routes one input event.
    void route(const MidiEvent& input_event) {
        // A copy: the stores to the key tables below could otherwise stand
        // for writes to the event's bytes, and have them read again.
        const MidiEvent event = input_event;
        const MidiMessage& m = event.message;
        const std::size_t key = key_of(m);
        p_.count_input_key(m);
        // Its number among the key's note-ons (note-offs) of the block, by
        // which the second pass finds it again.
        std::uint32_t ordinal = 0;
        if (stream_ && is_note_event(m))
            ordinal = is_note_on(m) ? marks_.next_on(key) : marks_.next_off(key);

        if (is_controller(m)) {
            controller(event);
            return;
        }
        // Bypass comes first: every note passes through unchanged and
        // keyswitches rest, so nothing played under bypass is misread later.
        if (p_.params.on(param::bypass) || !is_note_event(m)) {
            pass(event);
            return;
        }
        if (takes_as_keyswitch(m, key)) return;
        const bool pass_side =
            Processor::key_passes(static_cast<std::int32_t>(key), split_, invert_);
        if (passes_through(event, key, pass_side)) return;
        if (is_note_on(m))
            voiced_note_on(event, key, ordinal, pass_side);
        else
            voiced_note_off(event, key, ordinal);
    }

    // The second pass, in Stream mode: every counted note-on is played after
    // the other events of the block, at its own offset, and a note-off
    // deferred behind it follows it. (Out of line: with the presses' test for
    // a full stack in it, it would crowd the first pass's loop, which then
    // routed each event at a higher cost.)
    [[gnu::noinline]] void play_counted(const MidiBuffer& input) {
        marks_.reset_ordinals();
        for (const MidiEvent& event : input) {
            const MidiMessage m = event.message; // (a copy, as in route)
            if (!is_note_event(m)) continue;
            const std::size_t key = key_of(m);
            if (is_note_on(m)) {
                if (!marks_.next_on_counted(key)) continue;
                // A press changes the keys that hold presses only when its
                // key held none, and the pitches that sound only by starting
                // one, which sends its note-on.
                const bool held = p_.classic_key_active[key] != 0;
                const std::size_t sent = output_.size();
                p_.assign_and_play(m, event.offset, -1, output_);
                keep_played(held && output_.size() == sent, processor::channel_index(m) + 1,
                            event.offset);
            } else {
                if (!marks_.next_off_deferred(key)) continue;
                if (has_entries(key)) p_.classic_release(m, event.offset, output_);
                all_held_sound_ = false;
            }
        }
    }

    // Buffered mode: the window counts whole blocks from the block of the
    // last collected note-on; the chord is played when it has run out.
    void close_window(std::int32_t frames) {
        if (!buffered_ || bypassed_at_start_ || !p_.buffer_open) return;
        p_.buffer_elapsed = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{p_.buffer_elapsed} + std::max(frames, 0), 0x7FFFFFFF));
        // A chord whose window closes in the block of its last note-on comes
        // out at that note-on, never before the keys were pressed.
        if (p_.buffer_elapsed >= window_)
            p_.flush_note_buffer(std::max(last_buffered_offset_, 0), output_);
    }

  private:
    void pass(const MidiEvent& e) { output_.add(e.message, e.offset); }

    // classic_keep_played after a counted press. Mostly a press of a burst
    // changes neither the keys that hold presses nor the pitches that sound
    // (its key is held already, the voices are all taken), and the press
    // before it found every held class sounding: then it would find so
    // again, and is not asked. Nothing in this pass changes the scale.
    void keep_played(bool unchanged, std::int32_t channel, std::int32_t offset) {
        const NoteSet& active = p_.classic_key_active.above_zero();
        const NoteSet& moved = p_.classic_moved_class;
        if (unchanged && all_held_sound_ && !active.meets(moved)) return;
        all_held_sound_ = p_.classic_keep_played(channel, offset, output_);
    }

    bool has_entries(std::size_t key) const { return p_.classic_played[key].depth > 0; }

    bool waits_in_buffer(std::size_t key) const {
        return std::any_of(p_.note_buffer.begin(), p_.note_buffer.end(),
                           [&](const MidiMessage& m) { return key_of(m) == key; });
    }

    // A learned controller sets its value and is consumed; any other passes.
    // No sustain or all-notes-off logic on this path; a learned bypass change
    // is answered by the next block.
    void controller(const MidiEvent& event) {
        const bool bypassed_before = p_.params.on(param::bypass);
        if (!p_.apply_learned_controller(event.message)) pass(event);
        if (p_.params.on(param::bypass) != bypassed_before) p_.bypass_moved = true;
    }

    // A note-on in the keyswitch range selects a style (what sounds keeps its
    // voicing) and its note-off is dropped, unless the key still has a press
    // to release.
    bool takes_as_keyswitch(const MidiMessage& m, std::size_t key) {
        const std::int32_t position = p_.keyswitch_position(static_cast<std::int32_t>(key));
        if (position < 0) return false;
        if (is_note_on(m)) {
            p_.params.set_plain(
                param::style,
                static_cast<float>(p_.keyswitch_styles[static_cast<std::size_t>(position)]));
            return true;
        }
        // A key pressed earlier in this block, before a learned controller
        // moved the keyswitch range over it, waits for the second pass: its
        // release is still a release.
        const bool waits_for_second_pass = stream_ && marks_.waits(key);
        return !has_entries(key) && p_.passthrough_masks[key] == 0 && !waits_in_buffer(key) &&
               !waits_for_second_pass;
    }

    // Notes of the input split's pass side go out unvoiced, and each
    // channel's bit in the key's mask remembers the note-on, so that its
    // note-off follows it even after the split moved. A pass-side key that
    // still has voiced presses, or whose press waits in the buffer, is voiced.
    bool passes_through(const MidiEvent& event, std::size_t key, bool pass_side) {
        const MidiMessage& m = event.message;
        const bool on = is_note_on(m);
        const auto channel_bit = static_cast<std::uint16_t>(1u << processor::channel_index(m));
        std::uint16_t& mask = p_.passthrough_masks[key];
        if (!on && (mask & channel_bit) != 0) {
            mask &= static_cast<std::uint16_t>(~channel_bit);
            pass(event);
            return true;
        }
        if (!pass_side || has_entries(key) || (!on && waits_in_buffer(key))) return false;
        if (on) {
            // One bit per channel can stand for one outstanding note only.
            if ((mask & channel_bit) != 0) return true;
            mask |= channel_bit;
        }
        pass(event);
        return true;
    }

    // Stream mode counts the note-on for the second pass (a pass-side key
    // that still sounds from before drops it); Buffered mode collects it and
    // starts the window again.
    void voiced_note_on(const MidiEvent& event, std::size_t key, std::uint32_t ordinal,
                        bool pass_side) {
        if (stream_) {
            if (!pass_side) marks_.count_on(key, ordinal);
        } else if (buffered_) {
            p_.note_buffer.push_back(event.message);
            p_.buffer_open = true;
            p_.buffer_elapsed = 0;
            last_buffered_offset_ = event.offset;
        }
    }

    void voiced_note_off(const MidiEvent& event, std::size_t key, std::uint32_t ordinal) {
        const MidiMessage& m = event.message;
        // A key that waits in the buffer was pressed last: its buffered press
        // is the one released (the chord is played first), never an earlier
        // press of the same key that is still held.
        if (buffered_ && p_.buffer_open && waits_in_buffer(key)) {
            p_.flush_note_buffer(event.offset, output_);
            p_.buffer_elapsed = 0;
            if (has_entries(key))
                p_.classic_release(m, event.offset, output_);
            else
                pass(event);
        } else if (has_entries(key)) {
            p_.classic_release(m, event.offset, output_);
        } else if (stream_ && marks_.waits(key) && ordinal < StreamMarks::LIMIT) {
            // Its note-on is played in the second pass; the release follows.
            marks_.defer_off(key, ordinal);
        } else {
            pass(event);
        }
    }

    Processor& p_;
    MidiBuffer& output_;
    const std::int32_t window_;
    const bool stream_;
    const bool buffered_;
    const bool bypassed_at_start_;
    const std::int32_t split_;
    const bool invert_;
    StreamMarks marks_;
    std::int32_t last_buffered_offset_ = -1;
    // classic_keep_played, last asked in this pass, found every held class
    // sounding, and no release came since.
    bool all_held_sound_ = false;
};

} // namespace

void Processor::process_classic_midi(const MidiBuffer& input, MidiBuffer& output,
                                     std::uint64_t block_start_time, std::int32_t frames) {
    block_start = block_start_time;
    // Mostly a block brings no event and no chord waits in the buffer: then
    // there is nothing to play, route or count.
    if (classic_block_quiet(input)) return;
    ClassicBlock block(*this, output);
    block.play_buffer_left_over();
    for (const MidiEvent& event : input)
        block.route(event);
    if (block.stream()) block.play_counted(input);
    block.close_window(frames);
}
