#pragma once
// The XML element model behind every document Tonwick keeps: the state saved
// with a host project, presets, the editor's UI state, keyswitch layouts and
// the standalone's settings file. The text follows the JUCE framework's XML
// conventions (declaration line, CR LF line ends, two-space indentation,
// attributes wrapped after 60 columns, the same escaping), so documents written
// here and by tools that follow those conventions match byte for byte.
//
// Elements carry no character data: text between elements is skipped when
// reading and never written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Element {
    std::string name;
    // In insertion order; the writer keeps the order. Built through set() the
    // names are unique; a parsed document may repeat one, and get() then sees
    // the first.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;

    Element() = default;
    explicit Element(std::string name);

    // Value of the first attribute whose name matches byte for byte.
    std::optional<std::string> get(std::string_view attribute) const;
    bool has(std::string_view attribute) const;
    // Replaces the first attribute of that name in place, or appends one.
    void set(std::string_view attribute, std::string_view value);
    // Plain decimal: "-5", "0", "-2147483648".
    void set_int(std::string_view attribute, std::int32_t value);
    // The document number text of state::serialise_double.
    void set_double(std::string_view attribute, double value);
    // Removes every attribute of that name; the rest keep their order.
    void remove(std::string_view attribute);

    Element& add_child(Element child);
    // First child with that name, or nullptr.
    const Element* find_child(std::string_view child_name) const;
    Element* find_child(std::string_view child_name);
    // Removes every child with that name; the rest keep their order.
    void remove_children(std::string_view child_name);

    // Appends this element's text at `indent` spaces (children at indent + 2),
    // without a line end after the closing tag.
    void write(std::string& out, int indent) const;
    // The whole document with this element as root: declaration, a blank line,
    // the element and a final CR LF.
    std::string to_xml() const;

    // Reads a document's root element from UTF-8 text (only up to its first
    // NUL). Nothing when the text is not a readable document, including one
    // nested deeper than MAX_DEPTH.
    static std::optional<Element> parse(std::string_view text);
    // Deeper than any document Tonwick writes or reads by far; the reader
    // recurses once per level, so this bounds its stack use.
    static constexpr int MAX_DEPTH = 256;

    friend bool operator==(const Element&, const Element&) = default;
};
