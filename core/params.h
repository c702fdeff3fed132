#pragma once
// The 26 user-facing settings of the voicing engine, described once. The
// conversions between plain and normalised values are the single place where
// values are clamped and snapped, so every path that stores a value (host,
// page, MIDI learn, documents, reset) stores the same value for the same input.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct ParamKind {
    enum class Tag : std::uint8_t { Bool, Int, Choice, Float };
    Tag tag = Tag::Bool;
    std::int32_t int_min = 0, int_max = 0;    // Int
    std::uint32_t count = 0;                  // Choice
    float float_min = 0.0f, float_max = 0.0f; // Float

    static constexpr ParamKind boolean() { return ParamKind{}; }
    static constexpr ParamKind integer(std::int32_t min, std::int32_t max) {
        ParamKind k;
        k.tag = Tag::Int;
        k.int_min = min;
        k.int_max = max;
        return k;
    }
    static constexpr ParamKind choice(std::uint32_t count) {
        ParamKind k;
        k.tag = Tag::Choice;
        k.count = count;
        return k;
    }
    static constexpr ParamKind floating(float min, float max) {
        ParamKind k;
        k.tag = Tag::Float;
        k.float_min = min;
        k.float_max = max;
        return k;
    }
};

struct ParamSpec {
    std::string_view id;
    std::string_view name;
    float default_value;
    ParamKind kind;

    static float convert_to_0to1(const ParamSpec& spec, float plain);
    static float convert_from_0to1(const ParamSpec& spec, float normalised);
    static float default_normalized(const ParamSpec& spec);
};

inline constexpr std::size_t PARAM_COUNT = 26;

// Row indices, used everywhere a parameter is named in code.
namespace param {
enum Index : std::size_t {
    bypass,
    panic,
    insplit,
    intrans,
    ininvert,
    ksstart,
    mode,
    style,
    expand,
    buffer,
    regsplit,
    maxhigh,
    maxlow,
    limrange,
    lownote,
    highnote,
    qroot,
    qscale,
    strum,
    strumdir,
    strumshape,
    strumtilt,
    lock,
    strumkeys,
    strumstart,
    strumhold
};
} // namespace param

extern const std::array<ParamSpec, PARAM_COUNT> PARAM_SPECS;

// MIDI-learn targets: 0..25 are the parameters, then two switch targets that
// are not parameters.
inline constexpr std::int32_t LEARN_LOCKTOP = 26;
inline constexpr std::int32_t LEARN_LOCKBOTTOM = 27;
inline constexpr std::int32_t LEARN_TARGET_COUNT = 28;

// The plain values, each stored through one of the setters, which count the
// changes: a reader on the audio thread that remembers the count it last saw
// knows without comparing anything that no value has moved since (most
// blocks move none).
class Params {
  public:
    Params();
    Params(const Params&) = default;
    // Taking another set of values is a change like any other; the count
    // passes both sets' own, so that no count remembered by a reader of
    // either can match it.
    Params& operator=(const Params& other) {
        values_ = other.values_;
        ints_ = other.ints_;
        changes_ = std::max(changes_, other.changes_) + 1;
        return *this;
    }

    float normalized(std::size_t i) const;
    void set_normalized(std::size_t i, float x);
    float raw(std::size_t i) const { return values_[i]; }
    void set_plain(std::size_t i, float v);
    // Stores a plain value as it is given, for one that went through the
    // conversions already (a loaded document's).
    void set_raw(std::size_t i, float v);

    // Engine-side readings of the plain values.
    bool on(std::size_t i) const { return values_[i] >= 0.5f; }
    std::int32_t get_int(std::size_t i) const;
    const std::array<float, PARAM_COUNT>& values() const { return values_; }
    // How many times a value was stored: equal counts, no value moved.
    std::uint64_t changes() const { return changes_; }

    friend bool operator==(const Params& a, const Params& b) { return a.values_ == b.values_; }

  private:
    std::array<float, PARAM_COUNT> values_;
    // Each value rounded as get_int answers it, taken when it is stored: the
    // engine reads the integer settings many times for every chord.
    std::array<std::int32_t, PARAM_COUNT> ints_;
    std::uint64_t changes_ = 0;
};

namespace params {
std::optional<std::int32_t> learn_target(std::string_view text);

// Round half to even into a 32-bit integer, saturating at the limits; NaN is 0.
// Every parameter read on the audio thread comes here, so it is inline and
// calls no maths library: adding 2^23 and taking it away again rounds to an
// integer in the current rounding mode (the default: half to even), exactly
// as nearbyint does; from 2^23 on every float is an integer already.
inline std::int32_t round_to_i32(float v) {
#if defined(__SSE2__)
    // The conversion instruction itself rounds in the current mode, and
    // answers the lowest integer for NaN and for anything out of range, so
    // only that answer needs the checks below.
    const std::int32_t converted = _mm_cvtss_si32(_mm_set_ss(v));
    if (converted != std::numeric_limits<std::int32_t>::min()) return converted;
#endif
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
#if defined(__SSE2__)
    return converted;
#else
    float r = v;
    if (std::fabs(v) < 8388608.0f) {
        const float shift = std::copysign(8388608.0f, v);
        r = (v + shift) - shift;
    }
    return static_cast<std::int32_t>(r);
#endif
}
// Truncating conversion with the same saturation and NaN rule.
std::int32_t saturate_to_i32(double v);

} // namespace params

inline void Params::set_raw(std::size_t i, float v) {
    values_[i] = v;
    ints_[i] = params::round_to_i32(v);
    ++changes_;
}

inline std::int32_t Params::get_int(std::size_t i) const {
    return ints_[i];
}
