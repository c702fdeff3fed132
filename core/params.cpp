/*
 * Holds the parameter table and turns plain values into normalised 0..1 values and back, as each
 * row's kind requires. A normalised value is converted once and stored through set_raw; a plain
 * one goes to normalised and back first, so both end on the same clamped, snapped steps. set_raw
 * also keeps the rounded integer and the change count in step with the value. Row indices are used
 * unchecked and must stay below PARAM_COUNT.
 */
#include "params.h"

#include <cmath>
#include <limits>

// Row order is a contract: param::Index and the learn targets 0..25 are positions in this table,
// so a row added or moved here must be matched there. Defaults are plain values; a choice of n
// runs from 0 to n - 1.
const std::array<ParamSpec, PARAM_COUNT> PARAM_SPECS = {{
    {"bypass", "Global Bypass", 0.0f, ParamKind::boolean()},
    {"panic", "Panic (Kill All)", 0.0f, ParamKind::boolean()},
    {"insplit", "Input Split (Pass-Thru)", 79.0f, ParamKind::integer(0, 127)},
    {"intrans", "Input Transpose (Oct)", 1.0f, ParamKind::integer(-3, 3)},
    {"ininvert", "Invert Input Split", 0.0f, ParamKind::boolean()},
    {"ksstart", "KS Start Note", 24.0f, ParamKind::integer(0, 116)},
    {"mode", "Engine Mode", 0.0f, ParamKind::choice(2)},
    {"style", "Voicing Style", 0.0f, ParamKind::choice(16)},
    {"expand", "Expand Voicing", 1.0f, ParamKind::boolean()},
    {"buffer", "Buffer Window (ms)", 30.0f, ParamKind::floating(5.0f, 100.0f)},
    {"regsplit", "Register Split Point", 60.0f, ParamKind::integer(0, 127)},
    {"maxhigh", "Max Voices ABOVE", 4.0f, ParamKind::integer(0, 5)},
    {"maxlow", "Max Voices BELOW", 3.0f, ParamKind::integer(0, 5)},
    {"limrange", "Limit Output Range", 1.0f, ParamKind::boolean()},
    {"lownote", "Lowest Note", 21.0f, ParamKind::integer(0, 127)},
    {"highnote", "Highest Note", 108.0f, ParamKind::integer(0, 127)},
    {"qroot", "Quantize Root", 0.0f, ParamKind::choice(12)},
    {"qscale", "Quantize Scale", 0.0f, ParamKind::choice(16)},
    {"strum", "Strum/Roll Time (ms)", 0.0f, ParamKind::integer(0, 1000)},
    {"strumdir", "Strum Direction", 0.0f, ParamKind::choice(4)},
    {"strumshape", "Strum Shape", 0.0f, ParamKind::integer(-100, 100)},
    {"strumtilt", "Strum Velocity Tilt", 0.0f, ParamKind::integer(-50, 50)},
    {"lock", "Lock", 0.0f, ParamKind::choice(3)},
    {"strumkeys", "Strum Keys", 0.0f, ParamKind::boolean()},
    {"strumstart", "Strum Keys Start", 84.0f, ParamKind::integer(0, 115)},
    {"strumhold", "Strum Keys Silent Hold", 0.0f, ParamKind::boolean()},
}};

namespace params {

// The limits are tested before the cast because casting an out-of-range double is undefined. The
// cast drops the fraction: -1.9 gives -1.
std::int32_t saturate_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Matches the whole id exactly, the two switch names first; "qroot" gives 16, its row, and an
// unknown text gives no target.
std::optional<std::int32_t> learn_target(std::string_view text) {
    if (text == "lockbottom") return LEARN_LOCKBOTTOM;
    if (text == "locktop") return LEARN_LOCKTOP;
    for (std::size_t i = 0; i < PARAM_SPECS.size(); ++i)
        if (PARAM_SPECS[i].id == text) return static_cast<std::int32_t>(i);
    return std::nullopt;
}

} // namespace params

namespace {

constexpr float STEP = 0.01f;

float clamp01(float x) {
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}
float clampf(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Snap to the nearest 0.01 step counted from min, halves going up, then keep
// inside the range.
float snap_float(float v, float min, float max) {
    // With min 5, a v of 30.004 lies about 2500.4 steps up; adding 0.5 and flooring gives 2500, so
    // the result is 30.
    float s = std::fma(std::floor((v - min) / STEP + 0.5f), STEP, min);
    if (min >= max || s <= min) return min;
    if (s >= max) return max;
    return s;
}

} // namespace

// Int and Choice round to a whole step before scaling, so only reachable positions come out:
// intrans 1 in -3..3 gives 4/6, and choice 3 of 16 gives 3/15. Int, Choice and Float ranges need
// more than one value, or the division is by zero. Bool passes through unclamped.
float ParamSpec::convert_to_0to1(const ParamSpec& spec, float v) {
    const ParamKind& k = spec.kind;
    switch (k.tag) {
    case ParamKind::Tag::Bool:
        return v;
    case ParamKind::Tag::Int: {
        auto min = static_cast<float>(k.int_min), max = static_cast<float>(k.int_max);
        std::int32_t n = params::round_to_i32(clampf(v, min, max));
        return clamp01(static_cast<float>(n - k.int_min) /
                       static_cast<float>(k.int_max - k.int_min));
    }
    case ParamKind::Tag::Choice: {
        auto c = static_cast<std::int32_t>(k.count) - 1;
        std::int32_t n = params::round_to_i32(clampf(v, 0.0f, static_cast<float>(c)));
        return clamp01(static_cast<float>(n) / static_cast<float>(c));
    }
    case ParamKind::Tag::Float: {
        float s = snap_float(v, k.float_min, k.float_max);
        return clamp01((s - k.float_min) / (k.float_max - k.float_min));
    }
    }
    return v;
}

float ParamSpec::convert_from_0to1(const ParamSpec& spec, float x) {
    const ParamKind& k = spec.kind;
    // Returned before the clamp, so a Bool keeps the exact number given; Params::on reads it
    // against 0.5.
    if (k.tag == ParamKind::Tag::Bool) return x;
    float a = clamp01(x);
    switch (k.tag) {
    case ParamKind::Tag::Int: {
        auto min = static_cast<float>(k.int_min), max = static_cast<float>(k.int_max);
        float v = clampf(std::fma(a, max - min, min), min, max);
        return static_cast<float>(params::round_to_i32(v));
    }
    case ParamKind::Tag::Choice: {
        auto c = static_cast<float>(k.count - 1);
        float v = clampf(a * c, 0.0f, c);
        return static_cast<float>(params::round_to_i32(v));
    }
    case ParamKind::Tag::Float: {
        float v = std::fma(a, k.float_max - k.float_min, k.float_min);
        return snap_float(v, k.float_min, k.float_max);
    }
    case ParamKind::Tag::Bool:
        break;
    }
    return x;
}

// Takes the same snapping route as a stored value: the buffer default of 30 in 5..100 gives 25/95,
// about 0.263.
float ParamSpec::default_normalized(const ParamSpec& spec) {
    return convert_to_0to1(spec, spec.default_value);
}

// Fills both arrays directly rather than through set_raw, so a new set starts with a change count
// of 0. The integers must be rounded as set_raw does, since get_int only reads them back.
Params::Params() {
    for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
        values_[i] = PARAM_SPECS[i].default_value;
        ints_[i] = params::round_to_i32(values_[i]);
    }
}

float Params::normalized(std::size_t i) const {
    const ParamSpec& spec = PARAM_SPECS[i];
    if (spec.kind.tag == ParamKind::Tag::Bool) return values_[i];
    return ParamSpec::convert_to_0to1(spec, values_[i]);
}

void Params::set_normalized(std::size_t i, float x) {
    set_raw(i, ParamSpec::convert_from_0to1(PARAM_SPECS[i], x));
}

// The round trip does the clamping and snapping: intrans 7 is held to 3, becomes 1.0 and is stored
// as 3. The change count rises even when the stored value stays the same.
void Params::set_plain(std::size_t i, float v) {
    const ParamSpec& spec = PARAM_SPECS[i];
    set_raw(i, ParamSpec::convert_from_0to1(spec, ParamSpec::convert_to_0to1(spec, v)));
}
