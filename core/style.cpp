#include "style.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>

bool Pitches::contains(std::int32_t x) const {
    for (std::size_t i = 0; i < length; ++i)
        if (items[i] == x) return true;
    return false;
}

namespace style {
namespace {

// Semitones from the class of `from` up to the class of `to`, 0..11.
constexpr std::int32_t interval(std::int32_t from, std::int32_t to) {
    return pitch_class(pitch_class(to) - pitch_class(from));
}

// The lowest pitch at or above `floor` with class `cls`.
constexpr std::int32_t at_or_above(std::int32_t floor, std::int32_t cls) {
    return floor + interval(floor, cls);
}

// The nearest pitch with class `cls` strictly above `pitch`.
constexpr std::int32_t strictly_above(std::int32_t pitch, std::int32_t cls) {
    const std::int32_t d = interval(pitch, cls);
    return pitch + (d == 0 ? 12 : d);
}

// The nearest pitch with class `cls` strictly below `pitch`.
constexpr std::int32_t strictly_below(std::int32_t pitch, std::int32_t cls) {
    const std::int32_t d = interval(cls, pitch);
    return pitch - (d == 0 ? 12 : d);
}

// Stable insertion sort, ascending.
void sort_ascending(Pitches& list) {
    for (std::size_t i = 1; i < list.length; ++i) {
        const std::int32_t x = list.items[i];
        std::size_t j = i;
        for (; j > 0 && list.items[j - 1] > x; --j)
            list.items[j] = list.items[j - 1];
        list.items[j] = x;
    }
}

// The distinct pitch classes of `notes` in order of first appearance.
Pitches distinct_classes(std::span<const std::int32_t> notes) {
    Pitches classes;
    std::uint32_t seen = 0; // bit c: class c is listed
    for (std::int32_t n : notes) {
        const std::int32_t c = pitch_class(n);
        if ((seen >> c & 1u) != 0) continue;
        seen |= 1u << c;
        classes.push(c);
    }
    return classes;
}

// Pitches returned with Expand on; with Expand off a style plays only one of
// them, the lowest (to push the chord down) or the highest (to lift it).
struct Reach {
    StylePitches on;
    bool off_takes_lowest = false;
};

Reach expanded(std::int32_t style, std::int32_t place, std::int32_t p, std::int32_t regsplit,
               std::int32_t root) {
    Reach r;
    auto play = [&r](std::initializer_list<std::int32_t> ps) {
        for (std::int32_t x : ps)
            r.on.pitches[static_cast<std::size_t>(r.on.count++)] = x;
    };
    const bool first = place <= 0;
    switch (style) {
    case SPREAD:
        r.off_takes_lowest = true;
        if (first)
            play({p, p - 12, p - 24});
        else if (place == 1)
            play({p});
        else
            play({p, p + 12});
        break;
    case WIDE_SPREAD:
        r.off_takes_lowest = true;
        if (first)
            play({p, p - 24});
        else if (place == 1)
            play({p, p - 12});
        else
            play({p, p + 12});
        break;
    case CLUSTER: // every note folds towards the register split
        if (p >= regsplit)
            play({p, p - 12});
        else
            play({p, p + 12});
        break;
    case OCTAVE_STACK:
        if (first)
            play({p, p + 12, p - 12});
        else
            play({p, p + 12});
        break;
    case BASS_FOUNDATION:
        r.off_takes_lowest = true;
        if (first)
            play({p, p - 12, p - 24});
        else
            play({p});
        break;
    case MID_CUT_WIDE:
        if (first)
            play({p, p - 12});
        else if (place == 1)
            play({p});
        else
            play({p, p + 24});
        break;
    case TOP_OCTAVE_SHEEN:
        if (place >= 2)
            play({p, p + 12});
        else
            play({p});
        break;
    case POWER_CHORD: { // later notes that are the chord's third go
        if (first) {
            play({p, p - 12, p + 7});
        } else {
            const std::int32_t i = interval(root, p);
            if (root == -1 || (i != 3 && i != 4)) play({p});
        }
        break;
    }
    case POWER_STRICT: { // later notes only as root, fourth or fifth
        if (first) {
            play({p, p + 7, p - 12});
        } else if (root != -1) {
            const std::int32_t i = interval(root, p);
            if (i == 0 || i == 5 || i == 7) play({p});
        }
        break;
    }
    default: // whole-chord styles and unknown numbers play the note as it is
        play({p});
        break;
    }
    return r;
}

// The drop voicing of `notes` (not empty), ascending, into `out`: the chord's
// classes closed under its top, the `drop`-th pitch from the top an octave
// lower (a chord with fewer pitches, or a drop of 0, stays as it is), and with
// `add_bass` the bass's class below them all. Returns how many pitches lie
// below the close position: the bass and the dropped pitch.
//
// Turning the class set so that bit k stands for the pitch top - 11 + k gives
// the close position in ascending order, without a search or a sort; the
// dropped pitch falls below all of it, and the bass below that.
std::size_t drop_voicing_ascending(std::span<const std::int32_t> notes, std::size_t drop,
                                   bool add_bass, Pitches& out) {
    std::uint32_t classes = 0; // bit c: the chord has class c
    for (std::int32_t n : notes)
        classes |= 1u << pitch_class(n);
    const std::int32_t top = notes.back();
    const std::uint32_t twice = classes | classes << 12;
    std::uint32_t close = (twice >> (pitch_class(top) + 1) & 0x7FFu) | 1u << 11;

    // The `drop`-th pitch from the top, found from the highest down.
    bool drops = drop != 0;
    int dropped_bit = 0;
    std::uint32_t left = close;
    for (std::size_t i = 0; i < drop; ++i) {
        if (left == 0) {
            drops = false;
            break;
        }
        dropped_bit = std::bit_width(left) - 1;
        left &= ~(1u << dropped_bit);
    }
    if (drops) close &= ~(1u << dropped_bit);

    // At most twelve close pitches: the bass always fits.
    const std::size_t moved = (drops ? 1 : 0) + (add_bass ? 1 : 0);
    std::size_t at = moved;
    for (; close != 0; close &= close - 1)
        out.items[at++] = top - 11 + std::countr_zero(close);
    out.length = at;
    if (drops) out.items[moved - 1] = top - 11 + dropped_bit - 12;
    if (add_bass) out.items[0] = strictly_below(out.items[1], notes.front());
    return moved;
}

// Rootless 9th: leave out the bass's class and voice the rest in close position
// around D3..C#4, starting from a third or seventh where there is one, in the
// rotation whose average lies nearest the played upper notes.
Pitches rootless_ninth(std::span<const std::int32_t> notes, const Pitches& classes) {
    const std::int32_t bass = notes.front();
    const std::int32_t root = pitch_class(bass);

    // One list serves every trial and the answer: it is built in place and
    // never copied.
    Pitches voicing;
    Pitches others;
    for (std::int32_t c : classes)
        if (c != root) others.push(c);
    if (others.length == 0) {
        voicing.push(bass);
        return voicing;
    }

    double upper_sum = 0.0;
    std::int32_t upper_count = 0;
    for (std::int32_t n : notes) {
        if (pitch_class(n) == root) continue;
        upper_sum += static_cast<double>(n);
        ++upper_count;
    }
    const double target = upper_sum / static_cast<double>(upper_count);

    // The classes in close position upwards from `start`, into v.
    auto voice_from = [&others](std::int32_t start, Pitches& v) {
        // Stable sort of the classes by their distance above the start.
        Pitches order;
        for (std::int32_t x : others)
            order.push(x);
        for (std::size_t i = 1; i < order.length; ++i) {
            const std::int32_t x = order.items[i];
            const std::int32_t key = interval(start, x);
            std::size_t j = i;
            for (; j > 0 && interval(start, order.items[j - 1]) > key; --j)
                order.items[j] = order.items[j - 1];
            order.items[j] = x;
        }
        v.length = 0;
        std::int32_t prev = at_or_above(50, start);
        v.push(prev);
        for (std::size_t i = 1; i < order.length; ++i) {
            prev = strictly_above(prev, order.items[i]);
            v.push(prev);
        }
    };
    auto cost_of = [target](const Pitches& v) {
        double sum = 0.0;
        for (std::int32_t p : v)
            sum += static_cast<double>(p);
        return std::fabs(sum / static_cast<double>(v.length) - target);
    };

    // Only the best start is remembered; its voicing is built again at the end.
    std::int32_t best_start = 0;
    double best_cost = 0.0;
    bool found = false;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (std::int32_t s : others) {
            if (pass == 0) {
                const std::int32_t i = interval(root, s);
                if (i != 3 && i != 4 && i != 10 && i != 11) continue;
            }
            voice_from(s, voicing);
            const double cost = cost_of(voicing);
            if (!found || cost < best_cost) {
                best_start = s;
                best_cost = cost;
                found = true;
            }
        }
    }
    voice_from(best_start, voicing);
    sort_ascending(voicing);
    return voicing;
}

// Guitar: up to six strings in E2..B5, the second at least a fourth above the
// first, the others at least a minor third apart, preferring unused classes.
Pitches guitar(std::span<const std::int32_t> notes, const Pitches& classes) {
    std::array<bool, 12> used{};
    Pitches strings;
    std::int32_t prev = at_or_above(GUITAR_LOWEST, notes.front());
    strings.push(prev);
    used[static_cast<std::size_t>(pitch_class(prev))] = true;

    for (int string = 2; string <= 6; ++string) {
        const std::int32_t floor = prev + (string == 2 ? 5 : 3);
        bool have_low = false, have_fresh = false;
        std::int32_t low = 0, fresh = 0;
        for (std::int32_t x : classes) {
            const std::int32_t cand = at_or_above(floor, x);
            if (!have_low || cand < low) {
                low = cand;
                have_low = true;
            }
            if (!used[static_cast<std::size_t>(x)] && (!have_fresh || cand < fresh)) {
                fresh = cand;
                have_fresh = true;
            }
        }
        const std::int32_t taken = have_fresh && fresh - low < 5 ? fresh : low;
        if (taken > GUITAR_HIGHEST) break;
        strings.push(taken);
        used[static_cast<std::size_t>(pitch_class(taken))] = true;
        prev = taken;
    }
    return strings;
}

// Piano Ballad: a low bass, a tenth above it, then the chord closed under the
// top, keeping only what lies above the tenth.
Pitches piano_ballad(std::span<const std::int32_t> notes, const Pitches& classes) {
    const std::int32_t bass_class = pitch_class(notes.front());
    const std::int32_t top = notes.back();
    Pitches out;
    const std::int32_t bass = at_or_above(36, bass_class);
    out.push(bass);
    if (classes.length == 1) {
        if (top != bass) out.push(top);
        return out;
    }

    std::int32_t tenth_interval = -1;
    for (std::int32_t x : classes) {
        const std::int32_t i = interval(bass_class, x);
        if (i == 3 || i == 4) {
            tenth_interval = i;
            break;
        }
    }
    if (tenth_interval < 0) {
        for (std::int32_t x : classes) {
            if (x != bass_class) {
                tenth_interval = interval(bass_class, x);
                break;
            }
        }
    }
    const std::int32_t tenth = bass + 12 + tenth_interval;
    out.push(tenth);

    Pitches upper;
    for (std::int32_t x : classes)
        if (x != bass_class) upper.push(x);
    for (std::int32_t p : close_below(top, upper))
        if (p > tenth) out.push(p);
    return out;
}

// Natural Spacing: wide intervals low down, close ones higher up, like the
// overtone series, climbing from a low bass to the top note.
Pitches natural_spacing(std::span<const std::int32_t> notes, const Pitches& classes) {
    const std::int32_t top = notes.back();
    std::array<bool, 12> used{};
    Pitches out;
    const std::int32_t bass = at_or_above(36, notes.front());
    out.push(bass);
    used[static_cast<std::size_t>(pitch_class(bass))] = true;

    while (!out.full()) {
        const std::int32_t prev = out.items[out.length - 1];
        const std::int32_t gap = prev < 48 ? 7 : prev < 60 ? 4 : 1;
        const std::int32_t floor = prev + gap;

        std::int32_t low = at_or_above(floor, classes[0]);
        for (std::int32_t x : classes)
            low = std::min(low, at_or_above(floor, x));

        bool have_fresh = false;
        std::int32_t fresh = 0;
        for (std::int32_t x : classes) {
            const std::int32_t cand = at_or_above(floor, x);
            if (cand - low > 2 || used[static_cast<std::size_t>(x)]) continue;
            if (!have_fresh || cand < fresh) {
                fresh = cand;
                have_fresh = true;
            }
        }
        const std::int32_t chosen = have_fresh ? fresh : low;
        if (chosen > top) break;
        out.push(chosen);
        used[static_cast<std::size_t>(pitch_class(chosen))] = true;
        if (chosen == top) break;
    }
    if (!out.contains(top)) out.push(top);
    return out;
}

// Locked Hands: the four highest notes in close position under the melody,
// with the melody doubled an octave below.
Pitches locked_hands(std::span<const std::int32_t> notes, const Pitches& classes) {
    const std::int32_t top = notes.back();
    const Pitches v = close_below(top, classes);
    const std::size_t keep = v.length < 4 ? v.length : 4;
    Pitches out;
    for (std::size_t i = v.length - keep; i < v.length; ++i)
        out.push(v.items[i]);
    if (!out.contains(top - 12)) out.push(top - 12);
    return out;
}

// One pitch per class, each class keeping its lowest pitch; with
// `keep_top_only` the top's class keeps just the top (the melody stays, its
// doubling below goes).
void thin(Pitches& list, bool keep_top_only, std::int32_t top) {
    sort_ascending(list);
    const std::int32_t top_class = pitch_class(top);
    std::array<bool, 12> kept{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < list.length; ++i) {
        const std::int32_t p = list.items[i];
        const std::int32_t c = pitch_class(p);
        if (kept[static_cast<std::size_t>(c)]) continue;
        if (keep_top_only && c == top_class && p != top) continue;
        kept[static_cast<std::size_t>(c)] = true;
        list.items[n++] = p;
    }
    list.length = n;
}

// The styles other than the drop voicings, before any thinning.
Pitches shaped(std::int32_t style, std::span<const std::int32_t> notes, const Pitches& classes) {
    switch (style) {
    case ROOTLESS_NINTH:
        return rootless_ninth(notes, classes);
    case GUITAR:
        return guitar(notes, classes);
    case PIANO_BALLAD:
        return piano_ballad(notes, classes);
    case NATURAL_SPACING:
        return natural_spacing(notes, classes);
    default: // Locked Hands, and the rule for any style without its own
        return locked_hands(notes, classes);
    }
}

// The styles other than the drop voicings; without Expand each keeps one pitch
// per class. Its one return lets the answer be built in the caller's list.
Pitches voiced_whole_chord(std::int32_t style, std::span<const std::int32_t> notes, bool expand) {
    Pitches out = shaped(style, notes, distinct_classes(notes));
    if (!expand) thin(out, style == LOCKED_HANDS, notes.back());
    return out;
}

} // namespace

StylePitches style_pitches(std::int32_t style, std::int32_t place, std::int32_t pitch, bool expand,
                           std::int32_t regsplit, std::int32_t root) {
    const Reach r = expanded(style, place, pitch, regsplit, root);
    if (expand || r.on.count == 0) return r.on;
    std::int32_t chosen = r.on.pitches[0];
    for (std::int32_t p : r.on.view())
        chosen = r.off_takes_lowest ? std::min(chosen, p) : std::max(chosen, p);
    StylePitches one;
    one.count = 1;
    one.pitches[0] = chosen;
    return one;
}

const std::array<NoteSteps, STYLE_COUNT* 3 * 2> NOTE_STEPS = [] {
    std::array<NoteSteps, STYLE_COUNT * 3 * 2> table{};
    for (std::int32_t s = 0; s < static_cast<std::int32_t>(STYLE_COUNT); ++s)
        for (std::int32_t place = 0; place < 3; ++place) {
            // Only these answer alike for every pitch, split and root.
            const bool fixed = s != CLUSTER && (!uses_root(s) || place == 0);
            for (const bool expand : {false, true}) {
                NoteSteps& entry =
                    table[(static_cast<std::size_t>(s) * 3 + static_cast<std::size_t>(place)) * 2 +
                          (expand ? 1 : 0)];
                if (!fixed) continue;
                const StylePitches at_zero = style_pitches(s, place, 0, expand, 60, -1);
                entry.fixed = true;
                entry.count = static_cast<std::uint8_t>(at_zero.count);
                for (std::int32_t i = 0; i < at_zero.count; ++i)
                    entry.steps[static_cast<std::size_t>(i)] =
                        static_cast<std::int8_t>(at_zero.pitches[static_cast<std::size_t>(i)]);
            }
        }
    return table;
}();

Pitches close_below(std::int32_t top, const Pitches& classes) {
    // Each entry takes the nearest pitch of its class below the one placed
    // before it. Walking down from the top one semitone at a time meets them
    // in exactly that order (a class listed twice comes round again an octave
    // lower), so the pitches come out ascending without a search or a sort.
    // What does not fit the list is the lowest.
    const std::int32_t top_class = pitch_class(top);
    std::array<std::uint8_t, 12> waiting{};
    std::size_t total = 0;
    for (std::int32_t x : classes) {
        const std::int32_t c = pitch_class(x);
        if (c == top_class) continue;
        ++waiting[static_cast<std::size_t>(c)];
        ++total;
    }
    Pitches out;
    out.length = std::min(total + 1, Pitches::CAPACITY);
    std::size_t at = out.length - 1;
    out.items[at] = top;
    std::int32_t cls = top_class;
    for (std::int32_t p = top; at > 0;) {
        --p;
        cls = cls == 0 ? 11 : cls - 1;
        std::uint8_t& left = waiting[static_cast<std::size_t>(cls)];
        if (left == 0) continue;
        --left;
        out.items[--at] = p;
    }
    return out;
}

Pitches drop_voicing(std::span<const std::int32_t> notes, std::size_t drop, bool add_bass) {
    Pitches v;
    if (notes.empty()) return v;
    const std::size_t moved = drop_voicing_ascending(notes, drop, add_bass, v);
    // Listed as the chord is built: the close position, then the dropped
    // pitch, then the bass.
    std::reverse(v.items.begin(), v.items.begin() + moved);
    std::rotate(v.items.begin(), v.items.begin() + moved, v.items.begin() + v.length);
    return v;
}

Pitches whole_chord(std::int32_t style, std::span<const std::int32_t> notes, bool expand) {
    if (notes.empty()) return {};
    // The drop voicings use Expand for their added bass and are never thinned.
    if (style == DROP_2) return drop_voicing(notes, 2, expand);
    if (style == DROP_3) return drop_voicing(notes, 3, expand);

    return voiced_whole_chord(style, notes, expand);
}

void whole_chord_ascending(Pitches& out, std::int32_t style, std::span<const std::int32_t> notes,
                           bool expand) {
    out.length = 0;
    if (notes.empty()) return;
    if (style == DROP_2 || style == DROP_3) {
        drop_voicing_ascending(notes, style == DROP_2 ? 2 : 3, expand, out);
        return;
    }
    out = voiced_whole_chord(style, notes, expand);
    sort_ascending(out);
}

} // namespace style
