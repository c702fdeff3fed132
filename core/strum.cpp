// Strumming and the other deferred output of the chord path: the note-ons of
// a chord spread over the strum time, the Buffered-mode render that waits for
// its window and the lock re-evaluation after a key release. Audio thread,
// under the engine lock; the queue is a fixed array of 16 notes per channel.

#include "processor.h"
#include "processor_detail.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

using processor::any_key_held;
using processor::holds_pitch;
using processor::strum_note_on;

namespace {

constexpr std::size_t MAX_STRUM = Voicing::CAPACITY;

std::int32_t offset_of(std::int64_t due, std::uint64_t block_start, std::int32_t latest) {
    const std::int64_t o = due - static_cast<std::int64_t>(block_start);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(o, 0, std::max(latest, 0)));
}

// std::round, without the library call a strum paid twice for every note:
// a value below 2^52 in size is cut to its whole part, which the machine does
// in one instruction, and the exact rest decides the step away from zero.
// (A value between -0.5 and 0 comes out as +0 rather than -0, which a delay
// in samples and a clamped velocity both read as 0.)
double round_half_away(double v) {
    if (!(std::fabs(v) < 0x1p52)) return std::round(v);
    const double whole = static_cast<double>(static_cast<std::int64_t>(v));
    const double rest = v - whole;
    if (rest >= 0.5) return whole + 1.0;
    if (rest <= -0.5) return whole - 1.0;
    return whole;
}

// round_half_away(v) as a whole number of samples, for a v that is not
// below zero (-0 included) or is NaN: the rest above the whole part is then
// never negative, and the whole part is counted without going back to a
// double.
std::int64_t rounded_samples(double v) {
    if (!(v < 0x1p52)) return static_cast<std::int64_t>(std::round(v));
    const auto whole = static_cast<std::int64_t>(v);
    return v - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

} // namespace

void Processor::roll_notes(std::size_t channel, std::span<const StrumPair> notes,
                           std::int32_t offset, MidiBuffer& output, std::uint8_t direction) {
    const std::size_t n = std::min(notes.size(), MAX_STRUM);
    std::int32_t t = params.get_int(param::strum);
    if (t < 1 && params.on(param::strumkeys)) t = 30; // Strum Keys always rolls a little
    const auto before = processor::sounds_before;

    std::array<StrumPair, MAX_STRUM> order;
    std::copy_n(notes.begin(), n, order.begin());
    // A voicing's notes come in order: the sorting starts at the first one
    // out of place, mostly none.
    std::size_t i = 1;
    while (i < n && !before(order[i], order[i - 1]))
        ++i;
    for (; i < n; ++i) {
        const StrumPair v = order[i];
        std::size_t j = i;
        for (; j > 0 && before(v, order[j - 1]); --j)
            order[j] = order[j - 1];
        order[j] = v;
    }

    // Without a strum the notes sound at once, now in pitch order.
    if (t <= 0) {
        for (std::size_t j = 0; j < n; ++j)
            output.add(strum_note_on(channel, order[j].pitch,
                                     static_cast<std::uint32_t>(order[j].velocity)),
                       offset);
        return;
    }

    VoicingChannel& ch = channels[channel];
    std::int32_t d = 0;
    if (direction == 2)
        d = params.get_int(param::strumdir);
    else if (direction == 0)
        d = 1;
    if (d == 1) {
        std::reverse(order.begin(), order.begin() + n);
    } else if (d == 2) {
        const bool up = ch.strum_up_next;
        ch.strum_up_next = !up;
        if (!up) std::reverse(order.begin(), order.begin() + n);
    } else if (d == 3 && direction == 2) {
        std::uint64_t x = rng_state;
        for (std::size_t m = n; m >= 2; --m) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
            const std::size_t j =
                std::min(static_cast<std::size_t>(static_cast<double>(m) * u), m - 1);
            std::swap(order[m - 1], order[j]);
        }
        rng_state = x;
    }

    const double last = static_cast<double>(n - 1);
    const double span = static_cast<double>(t) * sample_rate / 1000.0;
    // An even shape (the default) is exactly 1, without the call.
    const std::int32_t shape_setting = params.get_int(param::strumshape);
    const double shape =
        shape_setting == 0 ? 1.0 : std::pow(2.0, static_cast<double>(shape_setting) / 50.0);
    const std::int32_t tilt_setting = params.get_int(param::strumtilt);
    const double tilt = static_cast<double>(tilt_setting) / 100.0;
    const std::int64_t at = static_cast<std::int64_t>(block_start) + offset;
    // The earliest note queued here: the channel's times are lowered once,
    // after the loop, as they would be note by note; so is its count.
    std::int64_t first_due = VoicingChannel::NO_STRUM_DUE;
    const std::uint64_t count_before = ch.strum_count;
    std::uint64_t count = count_before;
    // `plain`: an even shape and no tilt (the defaults), made apart from the
    // loop rather than asked for every note.
    const auto strum = [&](auto plain) {
        for (std::size_t j = 0; j < n; ++j) {
            const double x = static_cast<double>(j) / last;
            // An even shape spreads the notes evenly: x to the power 1 is x
            // itself, without the call.
            const double spread = plain || shape == 1.0 ? x : std::pow(x, shape);
            const std::int64_t samples = rounded_samples(std::max(spread * span, 0.0));
            // Without a tilt every note keeps its own velocity: a whole number
            // times exactly 1 rounds to itself.
            const auto velocity =
                plain || tilt_setting == 0
                    ? static_cast<std::uint32_t>(std::clamp(order[j].velocity, 1, 127))
                    : static_cast<std::uint32_t>(
                          std::clamp(round_half_away((1.0 + x * tilt) *
                                                     static_cast<double>(order[j].velocity)),
                                     1.0, 127.0));
            if (samples == 0 || count >= ch.strum_queue.size()) {
                // A full queue never drops a note: it sounds with the strum.
                output.add(strum_note_on(channel, order[j].pitch, velocity), offset);
                continue;
            }
            ch.strum_queue[count++] = StrumNote{order[j].pitch, velocity, at + samples};
            first_due = std::min(first_due, at + samples);
        }
    };
    if (shape_setting == 0 && tilt_setting == 0)
        strum(std::true_type{});
    else
        strum(std::false_type{});
    ch.strum_count = count;
    if (count != count_before) {
        ch.strum_next_due = std::min(ch.strum_next_due, first_due);
        mark_deferred(channel, first_due);
    }
}

namespace {

bool nothing_deferred(const VoicingChannel& ch) {
    return ch.strum_count == 0 && ch.render_due < 0 && ch.release_due < 0;
}

// The earliest time the channel's deferred work falls due while the mode
// stays as it is: in Stream mode a render waiting is due at once, in
// Buffered mode when its window has passed.
std::int64_t due_in_mode(const VoicingChannel& ch, bool stream) {
    std::int64_t due = ch.strum_next_due;
    if (ch.release_due >= 0) due = std::min(due, ch.release_due);
    if (ch.render_due >= 0) due = std::min(due, stream ? INT64_MIN : ch.render_due);
    return due;
}

// Sends the channel's queued strum notes due by `limit`, in queue order; the
// others stay queued in theirs.
void play_due_strums(std::size_t c, VoicingChannel& ch, std::uint64_t block_start_time,
                     std::int64_t limit, MidiBuffer& output) {
    const std::size_t n = std::min<std::uint64_t>(ch.strum_count, ch.strum_queue.size());
    StrumNote* const queue = ch.strum_queue.data();
    StrumNote* kept = queue;
    std::int64_t next_due = VoicingChannel::NO_STRUM_DUE;
    for (const StrumNote* at = queue; at != queue + n; ++at) {
        const std::int64_t due = at->due;
        if (due <= limit) {
            const std::int64_t o =
                std::max<std::int64_t>(due - static_cast<std::int64_t>(block_start_time), 0);
            output.add(strum_note_on(c, at->pitch, at->velocity),
                       static_cast<std::int32_t>(std::min<std::int64_t>(o, INT32_MAX)));
        } else {
            // (Moved whole, as it lies: its fields are not needed apart.)
            *kept++ = *at;
            next_due = std::min(next_due, due);
        }
    }
    std::fill(kept, queue + n, StrumNote{});
    ch.strum_count = static_cast<std::size_t>(kept - queue);
    ch.strum_next_due = next_due;
}

} // namespace

bool Processor::flush_strums(std::uint64_t block_start_time, std::uint64_t until,
                             MidiBuffer& output) {
    if (deferred_channels == 0) return false;
    const auto limit = static_cast<std::int64_t>(until);
    // The walk visits every channel with work deferred, so it also tells
    // when that work next falls due under the mode as it is: until then no
    // flush has anything to do. (Whatever schedules work lowers the time
    // again, and so does a change of the parameters, which may switch the
    // mode.) In Buffered mode a burst of presses waits for its windows, and
    // the events in between then skip the flushes.
    const bool stream = params.get_int(param::mode) == 1;
    std::int64_t due = VoicingChannel::NO_STRUM_DUE;
    bool render_waiting = false;
    // Sending strum notes schedules nothing: only a channel's own bit
    // changes on the way, once it is done with.
    for (std::uint32_t rest = deferring_channels(); rest != 0; rest &= rest - 1) {
        const auto c = static_cast<std::size_t>(std::countr_zero(rest));
        VoicingChannel& ch = channels[c];
        if (ch.strum_next_due <= limit) play_due_strums(c, ch, block_start_time, limit, output);
        if (nothing_deferred(ch)) {
            unmark_deferred(c);
        } else {
            due = std::min(due, due_in_mode(ch, stream));
            render_waiting = render_waiting || ch.render_due >= 0;
        }
    }
    deferred_due = due;
    return render_waiting;
}

void Processor::settle_deferred_due() {
    std::int64_t due = VoicingChannel::NO_STRUM_DUE;
    for (std::uint32_t rest = deferring_channels(); rest != 0; rest &= rest - 1)
        // A render waiting may be due at once, as in Stream mode.
        due = std::min(
            due, due_in_mode(channels[static_cast<std::size_t>(std::countr_zero(rest))], true));
    deferred_due = due;
}

void Processor::flush_through(std::int32_t offset, std::uint64_t block_start_time,
                              MidiBuffer& output) {
    if (work_due_by(static_cast<std::int64_t>(block_start_time) + offset))
        flush_due_work(offset, block_start_time, output);
}

void Processor::flush_due_work(std::int32_t offset, std::uint64_t block_start_time,
                               MidiBuffer& output) {
    const std::int64_t now = static_cast<std::int64_t>(block_start_time) + offset;
    const bool stream = params.get_int(param::mode) == 1;
    // The due work of all channels is done in the order of its times, each
    // after the strum notes due before it. Taken channel by channel, a later
    // render of one channel would first send another channel's strum notes
    // due up to its own time; an earlier render of that other channel could
    // then end one of those pitches at a time before its note-on went out,
    // and the note would be left sounding.
    for (;;) {
        std::size_t next = channels.size();
        std::int32_t next_offset = 0;
        // (The search changes nothing; the work done after it may schedule
        // more, which the next search sees.)
        for (std::uint32_t rest = deferring_channels(); rest != 0; rest &= rest - 1) {
            const auto c = static_cast<std::size_t>(std::countr_zero(rest));
            const VoicingChannel& ch = channels[c];
            // A render also settles a re-evaluation due on its channel.
            std::int64_t due = -1;
            if (ch.render_due >= 0 && (now >= ch.render_due || stream))
                due = ch.render_due;
            else if (ch.release_due >= 0 && now >= ch.release_due)
                due = ch.release_due;
            if (due < 0) continue;
            const std::int32_t o = offset_of(due, block_start_time, offset);
            if (next == channels.size() || o < next_offset) {
                next = c;
                next_offset = o;
            }
        }
        if (next == channels.size()) return;
        const std::uint64_t until = block_start_time + static_cast<std::uint64_t>(next_offset);
        VoicingChannel& ch = channels[next];
        if (ch.render_due >= 0 && (now >= ch.render_due || stream)) {
            flush_strums(block_start_time, until, output);
            render_voicing(next, next_offset, output);
            continue;
        }
        ch.release_due = -1;
        const std::int32_t lock = params.get_int(param::lock);
        if (!any_key_held(ch) || params.on(param::strumkeys) || lock == 0) continue;
        if (lock != ch.lock_in_force) continue;
        flush_strums(block_start_time, until, output);
        const Voicing locked = locked_voicing(next, params.get_int(param::regsplit),
                                              static_cast<std::int64_t>(block_start) + next_offset);
        // A release only ever takes voices away.
        Voicing reduced;
        reduced.truncated = locked.truncated;
        for (const Voice& v : locked)
            if (holds_pitch(ch.voicing, v.pitch) && reduced.count < Voicing::CAPACITY)
                reduced.voices[reduced.count++] = v;
        emit_voicing(next, reduced, next_offset, output);
    }
}
