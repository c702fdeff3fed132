// The XML reader on arbitrary bytes: it never faults, and whatever it reads
// is a tree that the writer writes and the reader reads back unchanged, so a
// document that loaded once saves and loads again the same.

#include "xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = Element::parse(text);
    if (!first) return 0;

    const std::string written = first->to_xml();
    const auto second = Element::parse(written);
    if (!second || !(*second == *first)) std::abort();
    // Writing is a function of the tree alone.
    if (second->to_xml() != written) std::abort();
    return 0;
}
