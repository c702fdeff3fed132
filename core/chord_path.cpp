// The chord voicing path: the presses held on one input channel are voiced as
// one chord, and every change of that chord goes out as the difference from
// what sounds. Audio thread, under the engine lock; the key lists, pending
// presses and voicings live in fixed storage and are sorted by insertion.

#include "processor.h"
#include "processor_detail.h"
#include "scale.h"
#include "style.h"

#include <algorithm>

using processor::any_key_held;
using processor::chord_settings;
using processor::clamp_pitch;
using processor::end_leaving_pitch;
using processor::sound_new_voices;
using processor::transposed;

namespace {

constexpr std::size_t KEYS = 128;

// Key records of the held keys, at most one per key, in room for 128 that
// the processor lends (held_records or kept_records).
struct HeldKeys {
    KeyRecord* items;
    std::size_t count = 0;

    std::span<const KeyRecord> view() const { return {items, count}; }
};

// One record per held key, ascending by key, with unsnapped pitches.
// In line: a render asks for the records every time, and a call costs more
// than the few keys of a chord.
[[gnu::always_inline]] inline void held_key_records(const Processor& p, const VoicingChannel& ch,
                                                    HeldKeys& out) {
    const std::int32_t intrans = p.params.get_int(param::intrans);
    const NoteSet keys = NoteSet::of(ch.held_keys);
    std::size_t n = 0;
    auto fill = [&](auto pitch_of) {
        for (std::size_t w = 0; w < keys.words.size(); ++w)
            for (std::uint64_t rest = keys.words[w]; rest != 0; rest &= rest - 1) {
                const auto k = static_cast<std::int32_t>(w * 64) + std::countr_zero(rest);
                out.items[n++] =
                    KeyRecord{pitch_of(k), k, ch.key_velocity[static_cast<std::size_t>(k)], -1};
            }
    };
    // Mostly the transposition keeps every held key on the keyboard, and
    // then no pitch needs keeping there.
    const std::int64_t shift = 12 * std::int64_t{intrans};
    if (keys.lowest() + shift >= 0 && keys.highest() + shift <= 127)
        fill([shift = static_cast<std::int32_t>(shift)](std::int32_t k) { return k + shift; });
    else
        fill([intrans](std::int32_t k) { return transposed(k, intrans); });
    out.count = n;
}

// Stable insertion sort of index lists by a "less" predicate.
template <typename Less> void insertion_sort(std::span<std::int32_t> items, Less less) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::int32_t v = items[i];
        std::size_t j = i;
        for (; j > 0 && less(v, items[j - 1]); --j)
            items[j] = items[j - 1];
        items[j] = v;
    }
}

} // namespace

namespace {

// What one computation of a channel's voicing reads from the parameters
// besides its settings.
struct ChordParams {
    bool stream; // Stream mode: each press is voiced as it comes
    std::int32_t intrans;
    std::int32_t qroot;
    std::int32_t qscale;

    explicit ChordParams(const Processor::ChordReading& r)
        : stream(r.stream), intrans(r.intrans), qroot(r.qroot), qscale(r.qscale) {}

    std::int32_t snapped(std::int32_t pitch) const {
        return clamp_pitch(scale::quantize_note(pitch, qroot, qscale));
    }
    // Whether snapping may move a pitch: with no scale chosen every pitch
    // on the keyboard snaps to itself.
    bool snaps() const { return scale::snaps(qscale); }
};

// The held keys take their places from their slots (the places they had so
// far). On the way, the same keys snapped to the scale go to `snapped` in
// key order, for keeping their pitch classes audible at the end.
std::span<const KeyRecord> place_and_snap(HeldKeys& held, const VoicingChannel& ch,
                                          const ChordParams& cp,
                                          std::array<KeyRecord, KEYS>& snapped) {
    for (std::size_t i = 0; i < held.count; ++i) {
        KeyRecord& r = held.items[i];
        snapped[i] = r;
        snapped[i].pitch = cp.snapped(r.pitch);
        r.place = ch.key_slots[static_cast<std::size_t>(r.key)];
    }
    return {snapped.data(), held.count};
}

// The held keys (ascending by key) snapped to the scale, into `snapped`.
std::span<const KeyRecord> snap(const HeldKeys& held, const ChordParams& cp,
                                std::array<KeyRecord, KEYS>& snapped) {
    for (std::size_t i = 0; i < held.count; ++i) {
        snapped[i] = held.items[i];
        snapped[i].pitch = cp.snapped(held.items[i].pitch);
    }
    return {snapped.data(), held.count};
}

// Whether a whole-chord style voices the held keys alike in any order: it
// reads them only for their pitches, each class's lowest key and the chord's
// first 24 distinct pitches, and none of that depends on the order while no
// two keys share a pitch (only the transposition's clamping at either end of
// the keyboard makes them share one) and no more than 24 are held. The keys
// come ascending by key, so their pitches rise and only the two ends need
// looking at.
bool order_free(const HeldKeys& held) {
    const std::size_t n = held.count;
    return n <= Pitches::CAPACITY &&
           (n < 2 || (held.items[0].pitch != held.items[1].pitch &&
                      held.items[n - 2].pitch != held.items[n - 1].pitch));
}

// In Stream mode the keys are voiced by their place in the chord (the order
// in which they took their slots), then by key.
void order_by_place(HeldKeys& held) {
    for (std::size_t i = 1; i < held.count; ++i) {
        const KeyRecord r = held.items[i];
        std::size_t j = i;
        for (; j > 0 && (r.place < held.items[j - 1].place ||
                         (r.place == held.items[j - 1].place && r.key < held.items[j - 1].key));
             --j)
            held.items[j] = held.items[j - 1];
        held.items[j] = r;
    }
}

// After a change of the voicing settings every held press is voiced again,
// from an empty chord and without a root.
void forget_voiced_presses(VoicingChannel& ch) {
    clear_voicing(ch.computed_voicing);
    ch.lag_count = 0;
    ch.root_key = -1;
    for (std::size_t i = 0; i < ch.arrival_end; ++i)
        ch.arrivals[i].voiced = false;
}

// Orders the pending presses (indices into the arrivals) as they are voiced:
// Buffered mode by key (a chord from low to high, as the window collected
// it), Stream mode as they arrived, or by slot when all are voiced again.
// (In line: mostly a single press waits, and a call would cost more than
// ordering it.)
[[gnu::always_inline]] inline void order_pending(const VoicingChannel& ch, bool stream, bool again,
                                                 std::span<std::int32_t> pending) {
    if (pending.size() < 2) return;
    auto at = [&](std::int32_t i) -> const ArrivalRecord& {
        return ch.arrivals[static_cast<std::size_t>(i)];
    };
    if (!stream)
        insertion_sort(pending, [&](std::int32_t a, std::int32_t b) {
            return at(a).key < at(b).key || (at(a).key == at(b).key && at(a).stamp < at(b).stamp);
        });
    else if (again)
        insertion_sort(pending, [&](std::int32_t a, std::int32_t b) {
            return at(a).slot < at(b).slot ||
                   (at(a).slot == at(b).slot && at(a).stamp < at(b).stamp);
        });
    else
        insertion_sort(pending,
                       [&](std::int32_t a, std::int32_t b) { return at(a).stamp < at(b).stamp; });
}

// The presses not voiced yet, as indices into the arrivals, in the order
// they are voiced (order_pending). Written into `room`.
std::span<const std::int32_t> pending_presses(const VoicingChannel& ch, bool stream, bool again,
                                              std::array<std::int32_t, KEYS>& room) {
    std::size_t n = 0;
    if (!stream) {
        // Buffered, each press goes to its place by key and then by time as
        // it is found, its key kept beside it rather than read through its
        // record at every comparison (only presses of one key, seldom seen,
        // compare their stamps). (As order_pending orders them: no two
        // presses share a stamp.)
        std::array<std::int32_t, KEYS> keys; // only the first n are set
        for (std::size_t i = 0; i < ch.arrival_end; ++i) {
            const ArrivalRecord& r = ch.arrivals[i];
            if (r.key < 0 || r.voiced) continue;
            const std::int32_t key = r.key;
            std::size_t j = n++;
            for (; j > 0 && (key < keys[j - 1] ||
                             (key == keys[j - 1] &&
                              r.stamp < ch.arrivals[static_cast<std::size_t>(room[j - 1])].stamp));
                 --j) {
                room[j] = room[j - 1];
                keys[j] = keys[j - 1];
            }
            room[j] = static_cast<std::int32_t>(i);
            keys[j] = key;
        }
        return {room.data(), n};
    }
    for (std::size_t i = 0; i < ch.arrival_end; ++i)
        if (ch.arrivals[i].key >= 0 && !ch.arrivals[i].voiced)
            room[n++] = static_cast<std::int32_t>(i);
    const std::span<std::int32_t> pending{room.data(), n};
    order_pending(ch, stream, again, pending);
    return pending;
}

// The pitch whose class a press of `key` keeps audible: the key transposed,
// and snapped where a scale is chosen (without one, the transposed key is on
// the keyboard already and is its own snap). (In line: every voiced press is
// asked for it at every Stream press of a per-note chord, and the call cost
// more than the answer.)
[[gnu::always_inline]] inline std::int32_t kept_pitch(std::int32_t key, const ChordParams& cp) {
    const std::int32_t pitch = transposed(key, cp.intrans);
    return cp.snaps() ? cp.snapped(pitch) : pitch;
}

// Keeps `classes` (bits 0..11), those of the voiced presses, audible in
// `built`, a chord built press by press, whose voices name arrival records
// rather than keys. Mostly every class sounds already, which the classes
// tell without the presses being read again: only when one is missing does
// `gather()` make their records (the voiced presses in record order, each
// with its kept pitch).
template <typename Gather>
void keep_classes_of(Voicing& built, std::uint32_t classes, const VoicingSettings& s,
                     Gather&& gather) {
    if (classes == 0 || style::leaves_out_chord_tones(s.style)) return;
    built.count = std::min(built.count, Voicing::CAPACITY);
    std::uint32_t sounding = 0;
    for (const Voice& v : built.view())
        sounding |= 1u << style::pitch_class(v.pitch);
    if ((classes & ~sounding) == 0) return;
    arrange::keep_played(built, arrange::PlayedKeys(gather()), s, arrange::LOCK_NONE);
}

// keep_classes_of for the channel's chord built so far and its voiced
// presses as they are now.
void keep_voiced_classes(VoicingChannel& ch, std::uint32_t classes, const VoicingSettings& s,
                         const ChordParams& cp, std::array<KeyRecord, KEYS>& room) {
    keep_classes_of(ch.computed_voicing, classes, s, [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < ch.arrival_end; ++i) {
            const ArrivalRecord& r = ch.arrivals[i];
            if (r.key < 0 || !r.voiced) continue;
            room[n++] =
                KeyRecord{kept_pitch(r.key, cp), static_cast<std::int32_t>(i), r.velocity, r.slot};
        }
        return std::span<const KeyRecord>{room.data(), n};
    });
}

// The classes (bits 0..11) of the presses voiced so far.
std::uint32_t voiced_classes(const VoicingChannel& ch, const ChordParams& cp) {
    std::uint32_t classes = 0;
    for (std::size_t i = 0; i < ch.arrival_end; ++i) {
        const ArrivalRecord& r = ch.arrivals[i];
        if (r.key >= 0 && r.voiced) classes |= 1u << style::pitch_class(kept_pitch(r.key, cp));
    }
    return classes;
}

// Press `c` of the pending ones takes its slot; the press in slot 0 becomes
// the root. Answers its record. (In line: a whole-chord chord's presses only
// take their slots, and the call cost more than that.)
[[gnu::always_inline]] inline const ArrivalRecord&
occupy_slot(VoicingChannel& ch, std::span<const std::int32_t> pending, std::size_t c,
            const ChordParams& cp) {
    const std::int32_t r = pending[c];
    ArrivalRecord& record = ch.arrivals[static_cast<std::size_t>(r)];
    if (!cp.stream) {
        if (record.slot >= 0 && record.slot < 16 &&
            ch.slot_records[static_cast<std::size_t>(record.slot)] == r)
            ch.slot_records[static_cast<std::size_t>(record.slot)] = -1;
        record.slot = static_cast<std::int32_t>(std::min<std::size_t>(c, 15));
    }
    if (record.slot >= 0 && record.slot < 16)
        ch.slot_records[static_cast<std::size_t>(record.slot)] = r;
    if (record.slot == 0) ch.root_key = transposed(record.key, cp.intrans);
    record.voiced = true;
    return record;
}

// occupy_slot, with `s` then carrying the root. Answers the press as the
// arrangement takes it. (In line, as occupy_slot.)
[[gnu::always_inline]] inline KeyRecord take_slot(VoicingChannel& ch,
                                                  std::span<const std::int32_t> pending,
                                                  std::size_t c, VoicingSettings& s,
                                                  const ChordParams& cp) {
    const ArrivalRecord& record = occupy_slot(ch, pending, c, cp);
    s.root = ch.root_key;
    return KeyRecord{transposed(record.key, cp.intrans), pending[c], record.velocity, record.slot};
}

// Each held key's place is the slot of its latest press. Every press and
// release leaves it so (a press gives its key its slot, a release the slot
// of the key's press before), and only the Buffered presses that took their
// places just now moved a slot since: so only their keys are set, each from
// the last of its presses, as the pending presses come ordered by key and
// then by time. (Before they are voiced again, every press is pending.)
void place_at_latest_slots(VoicingChannel& ch, std::span<const std::int32_t> pending) {
    for (std::size_t c = 0; c < pending.size(); ++c) {
        const ArrivalRecord& r = ch.arrivals[static_cast<std::size_t>(pending[c])];
        if (c + 1 < pending.size() &&
            ch.arrivals[static_cast<std::size_t>(pending[c + 1])].key == r.key)
            continue;
        ch.key_slots[static_cast<std::size_t>(r.key)] = r.slot;
    }
}

// The steps waiting for the chord built so far (Processor::LaggingSteps) are
// taken, in order. What a step reads of the presses then held is made
// from the voiced presses now: those pressed at a later step are taken
// away, those released since put back.
[[gnu::noinline]] void take_waiting_steps(VoicingChannel& ch, const Processor::LaggingSteps& lag,
                                          std::array<KeyRecord, KEYS>& room) {
    using Step = Processor::LaggingStep;
    const std::size_t steps = ch.lag_count;
    ch.lag_count = 0;
    Voicing& built = ch.computed_voicing;
    // The voiced presses, by record (only the members' entries are written).
    NoteSet voiced;
    std::array<std::int32_t, KEYS> key_of, velocity_of, slot_of;
    const auto hold = [&](std::size_t i, std::int32_t key, std::int32_t velocity,
                          std::int32_t slot) {
        voiced.add(i);
        key_of[i] = key;
        velocity_of[i] = velocity;
        slot_of[i] = slot;
    };
    const auto let_go = [&](std::size_t i) {
        voiced.words[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    };
    for (std::size_t i = 0; i < ch.arrival_end; ++i) {
        const ArrivalRecord& r = ch.arrivals[i];
        if (r.key >= 0 && r.voiced) hold(i, r.key, r.velocity, r.slot);
    }
    // No press voiced is left: every voice of the chord named one of them,
    // and went with the last of its presses, so the steps leave it empty.
    if (voiced.lowest() < 0) {
        clear_voicing(built);
        return;
    }
    for (std::size_t j = steps; j-- > 0;) {
        const Step& step = lag.steps[j];
        if (step.kind == Step::PRESS)
            let_go(step.record);
        else if (step.kind == Step::RELEASE)
            hold(step.record, step.key, step.velocity, step.slot);
    }

    const Processor::ChordReading reading{lag.settings, false, lag.intrans, lag.qroot, lag.qscale};
    const ChordParams cp(reading);
    VoicingSettings s = lag.settings;
    for (std::size_t j = 0; j < steps; ++j) {
        const Step& step = lag.steps[j];
        if (step.kind != Step::PRESS) {
            if (step.kind == Step::RELEASE) let_go(step.record);
            ch.remove_press(step.record);
            continue;
        }
        hold(step.record, step.key, step.velocity, step.slot);
        s.root = step.root;
        VoicingSettings in_order = s;
        in_order.sort_keys = false;
        const KeyRecord press{step.pitch, step.record, step.velocity, step.slot};
        arrange::arrange_into(built, {&press, 1}, in_order, cp.qroot, cp.qscale);
        // The classes of the presses held at the step, this one with them.
        std::uint32_t classes = 0;
        voiced.for_each(
            [&](std::size_t i) { classes |= 1u << style::pitch_class(kept_pitch(key_of[i], cp)); });
        keep_classes_of(built, classes, s, [&] {
            std::size_t n = 0;
            voiced.for_each([&](std::size_t i) {
                room[n++] = KeyRecord{kept_pitch(key_of[i], cp), static_cast<std::int32_t>(i),
                                      velocity_of[i], slot_of[i]};
            });
            return std::span<const KeyRecord>{room.data(), n};
        });
    }
}

// (Mostly no step waits: that is asked in line.)
void take_lagging_steps(Processor& p, std::size_t channel) {
    VoicingChannel& ch = p.channels[channel];
    if (ch.lag_count != 0) take_waiting_steps(ch, p.lags[channel], p.kept_records);
}

// The record of the single press recorded since the presses were last
// voiced, while it is held; -1 when it was let go of before it was voiced.
// It is the one stamped with the latest count (see take_single_stream_slot),
// found without reading every record: it took the last record in use, or
// with one free below it the lowest free one, so that one is looked at
// first, then those from the lowest.
std::int32_t single_waiting_press(const VoicingChannel& ch) {
    const std::uint64_t latest = ch.arrival_counter;
    const std::size_t end = ch.arrival_end;
    const auto waits = [&](std::size_t i) {
        return ch.arrivals[i].stamp == latest && ch.arrivals[i].key >= 0;
    };
    std::size_t i = end != 0 && waits(end - 1) ? end - 1 : 0;
    while (i < end && !waits(i))
        ++i;
    return i == end ? -1 : static_cast<std::int32_t>(i);
}

// A single press waiting under a lock that builds what sounds (`pending`,
// its record) only takes its slot, and what it does to the chord waits with
// the steps before it (with `lag`, which the parameters at change count
// `changes` read). Steps wait only while they are read alike and there is
// room.
[[gnu::always_inline]] inline void
lag_single_press(VoicingChannel& ch, Processor::LaggingSteps& lag, std::uint64_t changes,
                 VoicingSettings& s, const ChordParams& cp, std::span<const std::int32_t> pending,
                 std::array<KeyRecord, KEYS>& room) {
    if (ch.lag_count != 0 &&
        (ch.lag_count == Processor::LaggingSteps::CAPACITY || lag.changes != changes))
        take_waiting_steps(ch, lag, room);
    if (ch.lag_count == 0) {
        lag.changes = changes;
        lag.settings = s;
        lag.intrans = cp.intrans;
        lag.qroot = cp.qroot;
        lag.qscale = cp.qscale;
    }
    const KeyRecord press = take_slot(ch, pending, 0, s, cp);
    const ArrivalRecord& r = ch.arrivals[static_cast<std::size_t>(pending[0])];
    using Step = Processor::LaggingStep;
    lag.steps[ch.lag_count++] = Step{Step::PRESS,
                                     static_cast<std::uint8_t>(press.key),
                                     static_cast<std::uint8_t>(r.key),
                                     static_cast<std::uint8_t>(r.velocity),
                                     static_cast<std::int8_t>(r.slot),
                                     static_cast<std::uint8_t>(press.pitch),
                                     static_cast<std::int16_t>(s.root)};
    place_at_latest_slots(ch, pending);
}

// The Buffered chord of a per-note style: its presses take their places in
// the collected chord as their slots, and go to the arrangement together,
// in the order they are voiced (the root, the press in slot 0, is the first
// of them); the chord then keeps their classes. Each press only adds to the
// chord before it, which no step reads in between, so one pass places them
// as one pass per press would, without setting up the chord again for each.
// The keys then take their latest slots.
//
// With `lag` (which the parameters at change count `changes` read), a
// single press waiting under a lock that builds what sounds only takes its
// slot, and what it does to the chord waits with the steps before it.
[[gnu::noinline]] void voice_buffered_presses(VoicingChannel& ch, bool again, VoicingSettings& s,
                                              const ChordParams& cp,
                                              std::array<KeyRecord, KEYS>& room,
                                              Processor::LaggingSteps* lag = nullptr,
                                              std::uint64_t changes = 0) {
    // One look at the records finds the presses not voiced yet and the
    // classes of every press, all of which are voiced once these are.
    std::array<std::int32_t, KEYS> pending_room; // only the pending entries are written
    std::size_t n = 0;
    std::uint32_t classes = 0;
    const std::size_t end = ch.arrival_end;
    auto scan = [&](auto kept) {
        for (std::size_t i = 0; i < end; ++i) {
            const ArrivalRecord& r = ch.arrivals[i];
            if (r.key < 0) continue;
            classes |= 1u << style::pitch_class(kept(r.key));
            if (!r.voiced) pending_room[n++] = static_cast<std::int32_t>(i);
        }
    };
    // (Two loops, so that the one without a scale calls nothing and keeps
    // the transposition at hand.)
    const std::int32_t intrans = cp.intrans;
    if (cp.snaps())
        scan([&](std::int32_t key) { return cp.snapped(transposed(key, intrans)); });
    else
        scan([intrans](std::int32_t key) { return transposed(key, intrans); });
    if (n == 0) return;
    const std::span<std::int32_t> pending{pending_room.data(), n};
    if (lag != nullptr) {
        if (n == 1 && !again) {
            lag_single_press(ch, *lag, changes, s, cp, pending, room);
            return;
        }
        if (ch.lag_count != 0) take_waiting_steps(ch, *lag, room);
    }
    order_pending(ch, false, again, pending);

    for (std::size_t c = 0; c < n; ++c)
        room[c] = take_slot(ch, pending, c, s, cp);
    VoicingSettings in_order = s;
    in_order.sort_keys = false;
    arrange::arrange_into(ch.computed_voicing, {room.data(), n}, in_order, cp.qroot, cp.qscale);
    keep_voiced_classes(ch, classes, s, cp, room);
    place_at_latest_slots(ch, pending);
}

// Voices the pending presses of a Stream chord one by one into the chord
// built so far, so that what sounds keeps its pitches as keys are added.
// Each press takes its slot; the press in slot 0 is the root, which `s`
// carries to the arrangement.
//
// A whole-chord style voices the held keys afresh instead, so the presses
// (in either mode) only take their slots: nothing reads the built chord
// before a change of style, and every such change voices all the presses
// again. (In Buffered mode the keys then take their latest slots.) (In line:
// mostly a whole-chord chord's presses, which only take their slots, come
// from a caller that asks for nothing else.)
[[gnu::always_inline]] inline void voice_presses(VoicingChannel& ch, bool again, VoicingSettings& s,
                                                 const ChordParams& cp, bool whole,
                                                 std::array<KeyRecord, KEYS>& room) {
    std::array<std::int32_t, KEYS> pending_room; // only the pending entries are written
    const std::span<const std::int32_t> pending =
        pending_presses(ch, cp.stream, again, pending_room);
    if (whole) {
        // Only the slots are taken: no press goes to the arrangement. In
        // Buffered mode each key takes the slot of each of its presses in
        // turn, which leaves it the slot of the latest, as the presses come
        // ordered by key and then by time.
        for (std::size_t c = 0; c < pending.size(); ++c) {
            const ArrivalRecord& r = occupy_slot(ch, pending, c, cp);
            if (!cp.stream) ch.key_slots[static_cast<std::size_t>(r.key)] = r.slot;
        }
        s.root = ch.root_key;
        return;
    }
    // After each press the chord keeps the classes of the presses voiced so
    // far: those voiced before, and each press as it comes.
    const bool keeps = !style::leaves_out_chord_tones(s.style);
    std::uint32_t classes = keeps ? voiced_classes(ch, cp) : 0;
    for (std::size_t c = 0; c < pending.size(); ++c) {
        const KeyRecord press = take_slot(ch, pending, c, s, cp);
        arrange::arrange_into(ch.computed_voicing, {&press, 1}, s, cp.qroot, cp.qscale);
        if (!keeps) continue;
        const ArrivalRecord& r = ch.arrivals[static_cast<std::size_t>(pending[c])];
        classes |= 1u << style::pitch_class(kept_pitch(r.key, cp));
        keep_voiced_classes(ch, classes, s, cp, room);
    }
    // (In Stream mode a press keeps the slot it took.)
    if (!cp.stream) place_at_latest_slots(ch, pending);
}

// The built chord into `result`, its voices naming keys again rather than
// arrival records.
void copy_naming_keys(const VoicingChannel& ch, Voicing& result) {
    assign_voicing(result, ch.computed_voicing);
    for (Voice& v : result.view()) {
        std::bitset<128> keys;
        NoteSet::of(v.sources).for_each([&](std::size_t i) {
            if (ch.arrivals[i].key >= 0) keys.set(static_cast<std::size_t>(ch.arrivals[i].key));
        });
        v.sources = keys;
        if (v.key >= 0 && v.key < static_cast<std::int32_t>(KEYS))
            v.key = ch.arrivals[static_cast<std::size_t>(v.key)].key;
    }
}

} // namespace

namespace {

// voice_channel (below) for every case: the held keys are read as records.
[[gnu::noinline]] bool voice_channel_from_records(Processor& p, std::size_t channel,
                                                  Voicing* result, NoteSet* pitches) {
    VoicingChannel& ch = p.channels[channel];
    take_lagging_steps(p, channel);
    const Processor::ChordReading& reading = p.chord_reading();
    const ChordParams cp(reading);
    VoicingSettings s = reading.settings;
    const bool whole = style::is_whole_chord_style(s.style);

    // The held keys' records, in the order they are voiced, and the same
    // snapped to the scale; only a voicing that is made reads them. (A
    // whole-chord chord with no scale to snap its keys is mostly voiced from
    // their set, in voice_channel, and comes here only where that fails.)
    HeldKeys held{p.held_records.data()};
    std::span<const KeyRecord> snapped;
    if (result != nullptr) {
        held_key_records(p, ch, held);
        if (whole && cp.stream && order_free(held)) {
            // Voiced as they are, in key order, with no places to look up;
            // unsnapped, they are their own snapped list.
            snapped = cp.snaps() ? snap(held, cp, p.snapped_records) : held.view();
        } else {
            snapped = place_and_snap(held, ch, cp, p.snapped_records);
            if (cp.stream) order_by_place(held);
        }
    }

    // The presses not voiced yet join the chord built so far. (This leaves
    // none unvoiced: see follow_presses.)
    const bool again = ch.settings_changed;
    if (again) forget_voiced_presses(ch);
    if (cp.stream || whole)
        voice_presses(ch, again, s, cp, whole, p.kept_records);
    else
        voice_buffered_presses(ch, again, s, cp, p.kept_records);
    ch.settings_changed = false;
    ch.voiced_through = ch.arrival_counter;
    if (result == nullptr) return false;

    // A whole-chord style voices the held keys afresh; a per-note style
    // sounds the chord built press by press. Every held pitch class is heard.
    s.root = ch.root_key;
    if (whole) {
        const arrange::ChordClasses classes = arrange::arrange_whole_into(
            *result, held.view(), s, cp.qroot, cp.qscale, &p.whole_chord_memo);
        // Unsnapped, the keys keep_played is given are the held keys: when
        // every one of their classes sounds already, it would change nothing.
        if (!cp.snaps() && (classes.held & ~classes.sounding) == 0) {
            if (pitches != nullptr) *pitches = classes.pitches;
            return true;
        }
    } else {
        copy_naming_keys(ch, *result);
    }
    arrange::keep_played(*result, snapped, s, arrange::LOCK_NONE);
    return false;
}

// In Stream mode the presses mostly come one at a time, each voiced as it
// comes: the press that waits is the only one. It takes the slot it was given
// (the root when that is slot 0), whatever order several would be taken in.
// False, with nothing done, when more than one press may wait; true when it
// took the one waiting, or none waits.
//
// A voicing leaves no press unvoiced (see follow_presses), so the presses
// recorded since the last one are all that may wait, and when that is a
// single press, its record is the one stamped with the latest count, if it
// is still held: no other record needs reading. It mostly took the highest
// record in use, so the look goes down from there.
[[gnu::always_inline]] inline bool take_single_stream_slot(VoicingChannel& ch,
                                                           std::int32_t intrans) {
    if (ch.arrival_counter == ch.voiced_through) return true;
    if (ch.arrival_counter - ch.voiced_through != 1) return false;
    const std::uint64_t latest = ch.arrival_counter;
    for (std::size_t i = ch.arrival_end; i-- > 0;) {
        ArrivalRecord& record = ch.arrivals[i];
        if (record.stamp != latest || record.key < 0) continue;
        if (record.slot >= 0 && record.slot < 16)
            ch.slot_records[static_cast<std::size_t>(record.slot)] = static_cast<std::int32_t>(i);
        if (record.slot == 0) ch.root_key = transposed(record.key, intrans);
        record.voiced = true;
        return true;
    }
    return true;
}

// The presses waiting for a whole-chord style take their slots, all of them
// again after a change of the settings. (Out of line: mostly a single Stream
// press waits, and take_single_stream_slot takes it.)
[[gnu::noinline]] void take_whole_chord_slots(Processor& p, VoicingChannel& ch,
                                              const Processor::ChordReading& reading) {
    const bool again = ch.settings_changed;
    if (again) forget_voiced_presses(ch);
    const ChordParams cp(reading);
    VoicingSettings s = reading.settings;
    voice_presses(ch, again, s, cp, true, p.kept_records);
    ch.settings_changed = false;
}

// The presses not voiced yet join the chord built so far and the held keys
// take their latest slots; with `result` the channel's voicing goes there.
// True when the set of its pitches is known on the way, and then in
// `pitches` if given.
//
// Mostly a whole-chord style with no scale is voiced here straight from the
// set of held keys: the presses only take their slots (in Stream mode mostly
// a single press, which adds one key to the set), and none of the key
// records the other cases need is made. The keys' places do not matter to
// such a style, so the set voices a Buffered chord as it voices a Stream one.
[[gnu::always_inline]] inline bool voice_channel(Processor& p, std::size_t channel, Voicing* result,
                                                 NoteSet* pitches = nullptr) {
    VoicingChannel& ch = p.channels[channel];
    const Processor::ChordReading& reading = p.chord_reading();
    if (result == nullptr || !reading.whole_from_keys)
        return voice_channel_from_records(p, channel, result, pitches);
    if (ch.settings_changed || !reading.stream || !take_single_stream_slot(ch, reading.intrans))
        take_whole_chord_slots(p, ch, reading);
    ch.voiced_through = ch.arrival_counter;

    // (A whole-chord style has no use for the root.)
    arrange::ChordClasses classes;
    if (!arrange::arrange_whole_keys_into(*result, classes, NoteSet::of(ch.held_keys),
                                          reading.intrans, ch.key_velocity, reading.settings,
                                          p.whole_chord_memo, reading.whole_chord_setting))
        // The keys are not simply their pitches: voiced from their records
        // (the presses are voiced now, so none waits there).
        return voice_channel_from_records(p, channel, result, pitches);
    // When every held class sounds already, keep_played would change nothing.
    if ((classes.held & ~classes.sounding) == 0) {
        if (pitches != nullptr) *pitches = classes.pitches;
        return true;
    }
    // Unsnapped, the held keys in key order are the keys kept played.
    VoicingSettings s = reading.settings;
    s.root = ch.root_key;
    HeldKeys held{p.held_records.data()};
    held_key_records(p, ch, held);
    arrange::keep_played(*result, held.view(), s, arrange::LOCK_NONE);
    return false;
}

// The render of a chord under a whole-chord style with no scale, no lock and
// no Strum Keys, made in one pass as voice_channel and send_change make it:
// each voice is told as it is written whether it sounds anew, and then the
// pitches that leave end (in the old voicing's order, which is theirs)
// before the new ones sound. Nothing a voice that sounds reads is what a
// pitch that ends changes, or the other way round: the two are different
// pitches. False, with nothing sent and the voicing untouched, where the
// general way is needed: another style, keys that are not simply their
// pitches, an old voicing out of pitch order, or a chord missing a held
// class. (The presses have taken their slots then, as the general way has
// them take theirs first: it then finds none waiting.)
[[gnu::always_inline]] inline bool render_whole_from_keys(Processor& p, std::size_t channel,
                                                          std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = p.channels[channel];
    const Processor::ChordReading& reading = p.chord_reading();
    if (!reading.whole_from_keys) return false;
    // The presses take their slots first, as voice_channel has them take
    // theirs (the general way then finds none waiting).
    if (ch.settings_changed || !reading.stream || !take_single_stream_slot(ch, reading.intrans))
        take_whole_chord_slots(p, ch, reading);
    ch.voiced_through = ch.arrival_counter;
    const NoteSet old_pitches = ch.voicing_pitches;
    if (!ch.voicing_rises && (old_pitches.words[0] | old_pitches.words[1]) != 0) return false;
    const NoteSet keys = NoteSet::of(ch.held_keys);
    if ((keys.words[0] | keys.words[1]) == 0) return false;
    // (Looked up by the keys: a chord the table holds needs neither moving
    // nor checking that its keys are simply its pitches.)
    const arrange::WholeChordMemo::Placed* const found =
        arrange::whole_keys::placed_chord_of_keys(keys, 12 * reading.intrans, reading.settings,
                                                  p.whole_chord_memo, reading.whole_keys_setting);
    if (found == nullptr) return false;
    const arrange::WholeChordMemo::Placed& placed = *found;
    if ((placed.note_classes & ~placed.classes) != 0) return false;

    // The voices, rising and on the keyboard, each pitch once; those that
    // sound anew are collected as sound_new_voices collects them.
    Voicing& voicing = ch.voicing;
    const std::size_t was = std::min(voicing.count, Voicing::CAPACITY);
    std::array<StrumPair, Voicing::CAPACITY> sounding; // only the collected ones are read
    std::size_t collected = 0;
    const std::size_t count = arrange::whole_keys::write_voices(
        voicing, placed, keys, ch.key_velocity, [&](const Voice& v) {
            const auto k = static_cast<std::size_t>(v.pitch);
            processor::sound_voice(p, ch, k, v.velocity, old_pitches.has(k), false, sounding,
                                   collected);
        });
    voicing.count = count;
    voicing.truncated = placed.truncated;
    reset_unused_voices(voicing, was);

    const NoteSet next_pitches = placed.pitches;
    old_pitches.without(next_pitches).for_each([&](std::size_t pitch) {
        end_leaving_pitch(p, ch, channel, static_cast<std::int32_t>(pitch), offset, output);
    });
    // (As strum_notes sends notes collected rising without Strum Keys,
    // written out: through it the render costs a few instructions more.)
    if (collected > 1 && p.params.get_int(param::strum) > 0)
        p.roll_notes(channel, {sounding.data(), collected}, offset, output, 2);
    else
        output.add_each(collected, offset, [&](std::size_t i) {
            return processor::strum_note_on(channel, sounding[i].pitch,
                                            static_cast<std::uint32_t>(sounding[i].velocity));
        });
    ch.voicing_pitches = next_pitches;
    ch.voicing_rises = true;
    return true;
}

} // namespace

void Processor::take_chord_reading() {
    ChordReading& r = chord_reading_taken;
    r.stream = params.get_int(param::mode) == 1;
    r.settings = chord_settings(params, VoicingSettings::ROOT_FROM_FIRST_KEY, !r.stream);
    r.intrans = params.get_int(param::intrans);
    r.qroot = params.get_int(param::qroot);
    r.qscale = params.get_int(param::qscale);
    r.whole_from_keys = style::is_whole_chord_style(r.settings.style) && !scale::snaps(r.qscale);
    r.whole_chord_setting = arrange::WholeChordMemo::setting_of(r.settings);
    r.whole_keys_setting = arrange::WholeChordMemo::keys_setting_of(r.settings, 12 * r.intrans);
    chord_reading_at = params.changes();
    chord_reading_valid = true;
}

void Processor::compute_voicing_into(std::size_t channel, Voicing& result) {
    voice_channel(*this, channel, &result);
}

void Processor::follow_presses(std::size_t channel) {
    // With no press waiting there is nothing to follow: the chord built so
    // far, the slots and the root stay as they are. A voicing leaves no
    // press unvoiced, so only a press recorded since, or a change of the
    // settings that voices every press again, makes one wait.
    VoicingChannel& ch = channels[channel];
    if (!ch.settings_changed && ch.arrival_counter == ch.voiced_through) return;
    const ChordReading& reading = chord_reading();
    if (reading.stream || style::is_whole_chord_style(reading.settings.style)) {
        voice_channel(*this, channel, nullptr);
        return;
    }
    // The Buffered chord of a per-note style goes straight to its presses,
    // without the rest of what making a voicing sets up. (As voice_channel
    // does, after which no press waits.)
    const ChordParams cp(reading);
    VoicingSettings s = reading.settings;
    const bool again = ch.settings_changed;
    if (again) forget_voiced_presses(ch);
    // Only a lock that builds what sounds follows the presses here, so what
    // they do to the chord built so far may wait. Mostly a single press came
    // since the last voicing, and it waits alone: its step is taken with the
    // classes of the presses then held, so none are gathered for it here.
    if (!again && ch.arrival_counter - ch.voiced_through == 1) {
        const std::int32_t waiting = single_waiting_press(ch);
        if (waiting >= 0)
            lag_single_press(ch, lags[channel], params.changes(), s, cp, {&waiting, 1},
                             kept_records);
    } else {
        voice_buffered_presses(ch, again, s, cp, kept_records, &lags[channel], params.changes());
    }
    ch.settings_changed = false;
    ch.voiced_through = ch.arrival_counter;
}

bool Processor::release_from_chord(std::size_t channel, std::int32_t record) {
    VoicingChannel& ch = channels[channel];
    LaggingSteps& lag = lags[channel];
    // With no room left the steps are taken first, and the caller takes the
    // press out at once.
    if (ch.lag_count == LaggingSteps::CAPACITY) {
        take_waiting_steps(ch, lag, kept_records);
        return false;
    }
    const ArrivalRecord& r = ch.arrivals[static_cast<std::size_t>(record)];
    lag.steps[ch.lag_count++] =
        LaggingStep{r.voiced ? LaggingStep::RELEASE : LaggingStep::RELEASE_WAITING,
                    static_cast<std::uint8_t>(record),
                    static_cast<std::uint8_t>(r.key),
                    static_cast<std::uint8_t>(r.velocity),
                    static_cast<std::int8_t>(r.slot),
                    0,
                    0};
    return true;
}

std::span<const KeyRecord> Processor::snapped_held_keys(std::size_t channel) {
    const ChordReading& reading = chord_reading();
    const std::int32_t qroot = reading.qroot;
    const std::int32_t qscale = reading.qscale;
    HeldKeys held{kept_records.data()};
    held_key_records(*this, channels[channel], held);
    // Without a scale the held keys' pitches, on the keyboard already, are
    // their own snaps.
    if (!scale::snaps(qscale)) return held.view();
    for (std::size_t i = 0; i < held.count; ++i)
        held.items[i].pitch = clamp_pitch(scale::quantize_note(held.items[i].pitch, qroot, qscale));
    return held.view();
}

void Processor::fresh_voicing_into(std::size_t channel, const arrange::PlayedKeys& snapped,
                                   Voicing& result) {
    const ChordReading& reading = chord_reading();
    if (processor::voice_unsnapped_afresh(reading, snapped, result)) return;
    // A fresh voicing sorts its keys in either mode.
    VoicingSettings s = reading.settings;
    s.sort_keys = true;
    const std::int32_t qroot = reading.qroot;
    const std::int32_t qscale = reading.qscale;
    // Without a scale the snapped keys are the held keys themselves (the
    // transposed pitches are on the keyboard already): they are not made
    // twice.
    const bool snaps = scale::snaps(qscale);
    std::span<const KeyRecord> keys = snapped.keys;
    if (snaps) {
        HeldKeys held{held_records.data()};
        held_key_records(*this, channels[channel], held);
        keys = held.view();
    }
    // Held keys gathered with strictly rising pitches are in order already.
    if (!snaps && snapped.rising) s.sort_keys = false;
    if (style::is_whole_chord_style(s.style)) {
        if (!snaps) keys = snapped.records(held_records);
        clear_voicing(result);
        arrange::arrange_whole_into(result, keys, s, qroot, qscale);
        arrange::keep_played(result, snapped, s, arrange::LOCK_NONE);
        return;
    }
    // (Snapped: keys not snapped were voiced above.)
    arrange::voice_afresh(result, keys, snapped, s, qroot, qscale);
}

namespace {

// What a change of the channel's voicing to `next` sends: the pitches that
// leave end, the new ones sound. `each_old_pitch(gone, f, end)` calls f with
// the pitch of every voice that sounded, in the voicing's order (the set of
// them is the channel's voicing_pitches), or, where that order is the
// pitches' own, `end` with each pitch of `gone` (those that leave) rising;
// `next` may already stand in the channel's voicing, for nothing here reads
// it there.
template <typename EachOldPitch>
void send_change(Processor& p, std::size_t channel, EachOldPitch&& each_old_pitch,
                 const Voicing& next, std::int32_t offset, MidiBuffer& output,
                 const NoteSet* next_known = nullptr) {
    VoicingChannel& ch = p.channels[channel];
    // The pitches on either side as sets (the old ones kept from the last
    // change, the new ones as the voicing was made, where it tells them)
    // rather than a search of one voicing for every voice of the other.
    const NoteSet old_pitches = ch.voicing_pitches;
    const NoteSet next_pitches = next_known != nullptr ? *next_known : pitch_set(next);

    // (Only a pitch that leaves has anything to do: mostly none does.)
    const NoteSet gone = old_pitches.without(next_pitches);
    if ((gone.words[0] | gone.words[1]) != 0) {
        const auto end = [&](std::int32_t pitch) {
            end_leaving_pitch(p, channel, pitch, offset, output);
        };
        each_old_pitch(
            gone,
            [&](std::int32_t pitch) {
                if (pitch < 0 || pitch > 127 || next_pitches.has(static_cast<std::size_t>(pitch)))
                    return;
                end(pitch);
            },
            end);
    }
    // (A voicing that tells its pitches is made from them, rising.)
    processor::sound_new_voices_in_line(p, channel, next.view(), old_pitches, offset, output,
                                        next_known != nullptr);
    ch.voicing_pitches = next_pitches;
}

} // namespace

void Processor::render_voicing(std::size_t channel, std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = channels[channel];
    // Mostly the chord is built where it sounds (nothing that builds it
    // reads the channel's voicing), rather than aside and copied over, and of
    // the voicing it replaces only the voices' pitches are kept for the
    // change. `build(pitches)` builds it, true when it tells its pitches.
    const auto build_in_place = [&](auto build) {
        // (A voicing that rises is told in its order by the set of its
        // pitches: it need not be copied.)
        const bool rose = ch.voicing_rises;
        // (Only the first `count` are set.)
        std::array<std::int32_t, Voicing::CAPACITY> old;
        const std::size_t count = rose ? 0 : std::min(ch.voicing.count, Voicing::CAPACITY);
        for (std::size_t i = 0; i < count; ++i)
            old[i] = ch.voicing.voices[i].pitch;
        NoteSet pitches;
        const bool known = build(pitches);
        send_change(
            *this, channel,
            [&](const NoteSet& gone, auto&& f, auto&& end) {
                // (Risen, the old pitches that leave are those of `gone`,
                // in its order, each on the keyboard.)
                if (rose) {
                    gone.for_each(
                        [&](std::size_t pitch) { end(static_cast<std::int32_t>(pitch)); });
                    return;
                }
                for (std::size_t i = 0; i < count; ++i)
                    f(old[i]);
            },
            ch.voicing, offset, output, known ? &pitches : nullptr);
        ch.voicing_rises = known;
    };
    if (params.on(param::strumkeys)) {
        Voicing& v = rendered;
        compute_voicing_into(channel, v);
        v = arrange::fit_to_guitar(v, params.get_int(param::lownote),
                                   params.get_int(param::highnote));
        emit_voicing(channel, v, offset, output);
    } else if (params.get_int(param::lock) == 0) {
        if (!render_whole_from_keys(*this, channel, offset, output))
            build_in_place([&](NoteSet& pitches) {
                return voice_channel(*this, channel, &ch.voicing, &pitches);
            });
    } else {
        const std::int64_t now = static_cast<std::int64_t>(block_start) + offset;
        build_in_place([&](NoteSet&) {
            locked_voicing_into(channel, params.get_int(param::regsplit), now, ch.voicing);
            return false;
        });
    }
    ch.render_due = -1;
    ch.release_due = -1;
}

void Processor::emit_voicing(std::size_t channel, const Voicing& next, std::int32_t offset,
                             MidiBuffer& output) {
    VoicingChannel& ch = channels[channel];
    Voicing& voicing = ch.voicing;
    // A chord that ends (mostly when its last key is let go) only has its
    // pitches end: nothing sounds anew.
    if (next.count == 0) {
        const NoteSet old_pitches = ch.voicing_pitches;
        if ((old_pitches.words[0] | old_pitches.words[1]) != 0)
            for (const Voice& v : voicing.view())
                if (v.pitch >= 0 && v.pitch <= 127)
                    end_leaving_pitch(*this, ch, channel, v.pitch, offset, output);
        ch.voicing_pitches = NoteSet{};
        assign_voicing(voicing, next);
        ch.voicing_rises = false;
        return;
    }
    // The old voicing is read in place: it changes last.
    send_change(
        *this, channel,
        [&](const NoteSet&, auto&& f, auto&&) {
            for (const Voice& v : voicing.view())
                f(v.pitch);
        },
        next, offset, output);
    assign_voicing(voicing, next);
    ch.voicing_rises = false;
}

void Processor::clear_if_released(std::size_t channel, std::int32_t offset, MidiBuffer& output) {
    VoicingChannel& ch = channels[channel];
    if (!params.on(param::strumkeys) && params.get_int(param::lock) != 0 && ch.sustain) return;
    if (any_key_held(ch)) return;
    if (ch.voicing.count > 0) emit_voicing(channel, NO_VOICES, offset, output);
    clear_voicing(ch.computed_voicing);
    ch.lag_count = 0;
    ch.settings_changed = false;
    // A freed record is reset as it is freed, and mostly every record is
    // free by now: the last key's release freed the last of them.
    if (ch.arrival_holes != ch.arrival_end)
        std::fill_n(ch.arrivals.begin(), ch.arrival_end, ArrivalRecord{});
    ch.arrival_end = 0;
    ch.arrival_holes = 0;
    // The key slots are left as they are: only a held key's slot is ever
    // read, and every press sets its key's, so no stale slot is seen, and
    // refilling all 128 would cost more than the rest of this together.
    ch.slot_records.fill(-1);
    ch.root_key = -1;
    ch.render_due = -1;
    ch.release_due = -1;
    // Nothing is left to fall due on the channel once its strum has rolled
    // out: it leaves the flushes' walk at once, as the next flush would drop
    // it, and with no other channel deferring nothing is due at all.
    if (ch.strum_count == 0) {
        unmark_deferred(channel);
        if (deferred_channels == 0) deferred_due = VoicingChannel::NO_STRUM_DUE;
    }
}

// A later lock starts from the chord played under it, never from one played
// before. (Channels without a capture are left untouched rather than
// rewritten.)
void Processor::drop_captures() {
    for (VoicingChannel& ch : channels) {
        if (ch.lock_in_force == 0 && ch.lock_pending && ch.locked_voicing == Voicing{}) continue;
        ch.drop_capture();
    }
}

void Processor::refresh_moved_settings(std::int32_t offset, MidiBuffer& output) {
    refreshed_changes = params.changes();
    // A change of the mode may make a render waiting for its window due at
    // once: the flushes look at every deferring channel again.
    deferred_due = INT64_MIN;

    const VoicingSettings s = chord_settings(params, 0, false);
    const std::array<std::int32_t, 11> snapshot{s.style,
                                                s.lownote,
                                                s.highnote,
                                                s.regsplit,
                                                s.maxlow,
                                                s.maxhigh,
                                                s.expand ? 1 : 0,
                                                params.get_int(param::intrans),
                                                params.get_int(param::qroot),
                                                params.get_int(param::qscale),
                                                params.get_int(param::mode)};
    const std::int32_t lock = lock_in_effect();

    if (lock == 0) drop_captures();

    const bool changed = last_settings_valid && snapshot != last_voicing_settings;
    if (changed)
        for (VoicingChannel& ch : channels)
            ch.settings_changed = true;
    const bool lock_changed = lock != last_lock;
    last_voicing_settings = snapshot;
    last_settings_valid = true;
    last_lock = lock;
    if (!changed && !lock_changed) return;
    if (params.on(param::bypass)) return;

    for (std::size_t c = 0; c < channels.size(); ++c) {
        const VoicingChannel& ch = channels[c];
        if (ch.render_due >= 0 || !any_key_held(ch)) continue;
        render_voicing(c, offset, output);
    }
}
