#pragma once
// The memory-block base-64 text of the settings file: the byte count in
// decimal, a full stop, then one character per six bits, lowest bits first,
// from the alphabet ".A-Za-z0-9+". Files written by tools of the JUCE
// conventions read and write the same text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace juce_base64 {

// Larger than any state the plug-in accepts; a count above it is refused
// instead of allocating whatever a damaged file claims.
inline constexpr std::size_t MAX_BYTES = 16u * 1024u * 1024u;

std::string encode(std::span<const std::uint8_t> bytes);
// Nothing without a full stop or with a count above MAX_BYTES. Characters
// outside '+'..'z' (blanks, line breaks) are skipped; the result always has
// the stated count, zero-filled where the text runs short.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace juce_base64
