#include "juce_base64.h"

#include "state.h"

#include <algorithm>

namespace juce_base64 {
namespace {

constexpr std::string_view ALPHABET =
    ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

// The six bits at `bit` of the little-endian bit string of `bytes`; bits
// beyond the data read as 0.
unsigned bits_at(std::span<const std::uint8_t> bytes, std::size_t bit) {
    unsigned value = 0;
    for (unsigned k = 0; k < 6; ++k) {
        std::size_t b = bit + k;
        if (b / 8 < bytes.size() && (bytes[b / 8] >> (b % 8)) & 1u) value |= 1u << k;
    }
    return value;
}

// Alphabet value of a character in '+'..'z'; 0 for the gaps in that range.
unsigned value_of(char c) {
    std::size_t at = ALPHABET.find(c);
    return at == std::string_view::npos ? 0u : static_cast<unsigned>(at);
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out = std::to_string(bytes.size());
    out += '.';
    std::size_t chars = (bytes.size() * 8 + 5) / 6;
    out.reserve(out.size() + chars);
    for (std::size_t i = 0; i < chars; ++i)
        out += ALPHABET[bits_at(bytes, i * 6)];
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::int64_t count = std::max<std::int32_t>(state::juce_int_value(text.substr(0, dot)), 0);
    if (static_cast<std::uint64_t>(count) > MAX_BYTES) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count), 0);
    const std::size_t total_bits = out.size() * 8;
    std::size_t bit = 0;
    for (char c : text.substr(dot + 1)) {
        if (c < '+' || c > 'z') continue;
        if (bit >= total_bits) break; // nothing more can land in the buffer
        unsigned value = value_of(c);
        for (unsigned k = 0; k < 6 && bit + k < total_bits; ++k) {
            if ((value >> k) & 1u)
                out[(bit + k) / 8] |= static_cast<std::uint8_t>(1u << ((bit + k) % 8));
        }
        bit += 6;
    }
    return out;
}

} // namespace juce_base64
