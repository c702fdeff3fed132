// The number text of document attributes: the readers take any text without
// fault, and the writer's text reads back as the value it was given (to the
// 15 significant digits it keeps; exactly for every 32-bit float, which is
// what parameter values are).

#include "state.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

void check_double(double x) {
    const std::string text = state::serialise_double(x);
    if (text.empty()) std::abort();
    const double back = state::juce_double_value(text);
    if (!std::isfinite(x)) {
        // Infinities and NaN are written so that they read as nothing.
        if (back != 0.0) std::abort();
        return;
    }
    if (std::signbit(back) != std::signbit(x)) std::abort();
    // Sixteen significant digits of the very largest doubles round above the
    // double range, and that text reads as an infinity (which the callers
    // clamp); the format is fixed, so that is where it stays.
    if (std::isinf(back) && std::fabs(x) > 1.79769313486231e308) return;
    const double tolerance = std::fabs(x) * 1e-14 + std::numeric_limits<double>::denorm_min();
    if (!(std::fabs(back - x) <= tolerance)) std::abort();
}

void check_float(float f) {
    if (!std::isfinite(f)) return;
    const std::string text = state::serialise_double(f);
    if (static_cast<float>(state::juce_double_value(text)) != f) std::abort();
}

void check_int(std::int32_t v) {
    // The text Element::set_int writes.
    if (state::juce_int_value(std::to_string(v)) != v) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)state::juce_int_value(text);
    (void)state::juce_bool_value(text);
    const double read = state::juce_double_value(text);
    // Whatever a reader makes of a text, the writer can write it back.
    check_double(read);

    if (size >= sizeof(double)) {
        double x;
        std::memcpy(&x, data, sizeof x);
        check_double(x);
    }
    if (size >= sizeof(float)) {
        float f;
        std::int32_t i;
        std::memcpy(&f, data, sizeof f);
        std::memcpy(&i, data, sizeof i);
        check_float(f);
        check_int(i);
    }
    return 0;
}
