#include "xml.h"

#include "state.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

// ---------------------------------------------------------------------------
// Character classes

namespace {

constexpr text::CharRange NAME_CHAR_RANGES[] =
#include "xml_name_chars.inc"
    ;

bool is_name_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    return text::in_ranges(NAME_CHAR_RANGES, c);
}

bool is_scalar_value(std::int64_t v) {
    return v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

bool is_hex_digit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char32_t c) {
    if (c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

} // namespace

// ---------------------------------------------------------------------------
// Element model

Element::Element(std::string name) : name(std::move(name)) {}

std::optional<std::string> Element::get(std::string_view attribute) const {
    for (const auto& [n, v] : attributes)
        if (n == attribute) return v;
    return std::nullopt;
}

bool Element::has(std::string_view attribute) const {
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const auto& a) { return a.first == attribute; });
}

void Element::set(std::string_view attribute, std::string_view value) {
    for (auto& [n, v] : attributes) {
        if (n == attribute) {
            v = value;
            return;
        }
    }
    attributes.emplace_back(attribute, value);
}

void Element::set_int(std::string_view attribute, std::int32_t value) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    set(attribute, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Element::set_double(std::string_view attribute, double value) {
    set(attribute, state::serialise_double(value));
}

void Element::remove(std::string_view attribute) {
    std::erase_if(attributes, [&](const auto& a) { return a.first == attribute; });
}

Element& Element::add_child(Element child) {
    return children.emplace_back(std::move(child));
}

const Element* Element::find_child(std::string_view child_name) const {
    for (const auto& c : children)
        if (c.name == child_name) return &c;
    return nullptr;
}

Element* Element::find_child(std::string_view child_name) {
    return const_cast<Element*>(std::as_const(*this).find_child(child_name));
}

void Element::remove_children(std::string_view child_name) {
    std::erase_if(children, [&](const Element& c) { return c.name == child_name; });
}

// ---------------------------------------------------------------------------
// Writer

namespace {

constexpr std::string_view CRLF = "\r\n";

bool is_literal(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view punctuation = " .,;:-()_+=?!$#@[]/|*%~{}'\\";
    return c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes per Unicode scalar value, so the result is plain ASCII whatever the
// value holds (ill-formed bytes are written as U+FFFD).
void append_escaped(std::string& out, std::string_view value) {
    for (std::size_t i = 0; i < value.size();) {
        const text::Decoded d = text::decode_at(value, i);
        i += d.length;
        const char32_t c = d.c;
        if (is_literal(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            char buf[16];
            const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c));
            out += "&#";
            out.append(buf, r.ptr);
            out.push_back(';');
        }
    }
}

} // namespace

void Element::write(std::string& out, int indent) const {
    indent = std::max(indent, 0);
    const std::string tag = text::valid_utf8(name);
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back('<');
    out += tag;

    std::size_t line_length = 0;
    for (const auto& [attribute, value] : attributes) {
        if (line_length > 60) {
            // Continuation lines put the attribute name under the first one's.
            out += CRLF;
            out.append(static_cast<std::size_t>(indent) + tag.size() + 1, ' ');
            line_length = 0;
        }
        const std::size_t start = out.size();
        out.push_back(' ');
        out += text::valid_utf8(attribute);
        out += "=\"";
        append_escaped(out, value);
        out.push_back('"');
        line_length += out.size() - start;
    }

    if (children.empty()) {
        out += "/>";
        return;
    }
    out.push_back('>');
    for (const Element& child : children) {
        out += CRLF;
        child.write(out, indent + 2);
    }
    out += CRLF;
    out.append(static_cast<std::size_t>(indent), ' ');
    out += "</";
    out += tag;
    out.push_back('>');
}

std::string Element::to_xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";
    write(out, 0);
    out += CRLF;
    return out;
}

// ---------------------------------------------------------------------------
// Reader
//
// One pass over the document's characters with two flags: `out_of_data` when
// the text ended where more was needed, `error` when it is malformed (which
// fails the whole parse). Lenient where documents of other tools may differ:
// declarations, comments, processing instructions, a DOCTYPE, CDATA and
// character data are skipped, closing tag names are not compared, and an
// attribute without quotes ends the element's start tag quietly.

namespace {

class XmlReader {
  public:
    explicit XmlReader(std::string_view document) {
        const auto nul = document.find('\0');
        if (nul != std::string_view::npos) document = document.substr(0, nul);
        chars_ = text::decode_utf8(document);
        end_ = chars_.size();
        chars_.push_back(0);
    }

    std::optional<Element> parse() {
        if (end_ == 0) return std::nullopt;
        skip_next_white_space();
        // A complete declaration was skipped above as a processing instruction;
        // this only catches an unterminated one.
        if (starts_with(U"<?xml")) {
            const auto d = index_of(U"?>", 5);
            if (!d) return std::nullopt;
            pos_ += *d + 2;
            skip_next_white_space();
        }
        if (starts_with(U"<!DOCTYPE") && !skip_doctype()) return std::nullopt;

        Element root;
        if (!read_next_element(root, 1) || error_) return std::nullopt;
        return root;
    }

  private:
    std::u32string chars_; // the text's characters and one 0 marking the end
    std::size_t end_ = 0;  // index of that 0
    std::size_t pos_ = 0;
    bool out_of_data_ = false;
    bool error_ = false;
    // Where the next ';' was last found (or that there is none), so that a
    // text full of bare ampersands is not searched to its end again and again.
    std::size_t semicolon_at_ = 0;
    bool semicolon_known_ = false;

    // Reading past the end always yields 0.
    char32_t peek(std::size_t ahead = 0) const {
        return pos_ + ahead < end_ ? chars_[pos_ + ahead] : 0;
    }
    void advance(std::size_t n = 1) { pos_ = std::min(pos_ + n, end_); }

    bool starts_with(std::u32string_view s) const {
        return std::u32string_view(chars_).substr(pos_, end_ - pos_).starts_with(s);
    }

    // Distance from the position to the first occurrence of `s` that starts at
    // least `from` characters ahead.
    std::optional<std::size_t> index_of(std::u32string_view s, std::size_t from = 0) const {
        const std::u32string_view rest = std::u32string_view(chars_).substr(0, end_);
        const auto at = rest.find(s, pos_ + from);
        if (at == std::u32string_view::npos) return std::nullopt;
        return at - pos_;
    }

    std::optional<std::size_t> index_of_semicolon() {
        if (!semicolon_known_ || (semicolon_at_ != std::u32string::npos && semicolon_at_ < pos_)) {
            const std::u32string_view rest = std::u32string_view(chars_).substr(0, end_);
            semicolon_at_ = rest.find(U';', pos_);
            semicolon_known_ = true;
        }
        if (semicolon_at_ == std::u32string::npos) return std::nullopt;
        return semicolon_at_ - pos_;
    }

    // Skips past `<opener ... closer`; false (position unchanged) if the
    // closer never comes.
    bool skip_past(std::size_t opener_length, std::u32string_view closer) {
        const auto d = index_of(closer, opener_length);
        if (!d) return false;
        advance(*d + closer.size());
        return true;
    }

    void skip_next_white_space() {
        for (;;) {
            while (text::is_white_space(peek()))
                advance();
            if (peek() == 0) {
                out_of_data_ = true;
                return;
            }
            if (starts_with(U"<?")) {
                if (!skip_past(2, U"?>")) {
                    out_of_data_ = true;
                    return;
                }
            } else if (starts_with(U"<!--")) {
                if (!skip_past(4, U"-->")) {
                    out_of_data_ = true;
                    return;
                }
            } else {
                return;
            }
        }
    }

    // The DOCTYPE is skipped, not interpreted: bracket depth is counted so an
    // internal subset with its own declarations passes.
    bool skip_doctype() {
        advance(9);
        int depth = 1;
        while (depth > 0) {
            const char32_t c = peek();
            if (c == 0) return false;
            advance();
            if (c == '<')
                ++depth;
            else if (c == '>')
                --depth;
        }
        return true;
    }

    std::string read_name() {
        std::string out;
        while (is_name_char(peek())) {
            text::append_utf8(out, peek());
            advance();
        }
        return out;
    }

    // Reads the element at the position into `element` (at nesting `depth`,
    // the root being 1). False when there is no element there.
    bool read_next_element(Element& element, int depth) {
        skip_next_white_space();
        if (out_of_data_ || peek() != '<') return false;
        advance();
        std::string name = read_name();
        if (name.empty()) {
            skip_next_white_space(); // tolerates a gap after '<'
            name = read_name();
            if (name.empty()) {
                error_ = true;
                return false;
            }
        }
        element = Element(std::move(name));

        for (;;) {
            skip_next_white_space();
            const char32_t c = peek();
            if (c == '/' && peek(1) == '>') {
                advance(2);
                return true;
            }
            if (c == '>') {
                advance();
                read_child_elements(element, depth);
                return true;
            }
            if (c != 0 && is_name_char(c)) {
                std::string attribute = read_name();
                skip_next_white_space();
                if (peek() != '=') {
                    error_ = true;
                    return true;
                }
                advance();
                skip_next_white_space();
                const char32_t quote = peek();
                if (quote != '"' && quote != '\'') return true; // rest of the tag unread
                std::string value = read_quoted_value();
                element.attributes.emplace_back(std::move(attribute), std::move(value));
                if (error_) return true;
                continue;
            }
            // A text that just ends inside a start tag keeps what was read.
            if (!out_of_data_) error_ = true;
            return true;
        }
    }

    std::string read_quoted_value() {
        const char32_t quote = peek();
        advance();
        std::string value;
        if (peek() == 0) {
            // Kept from the framework: a text that ends right after the
            // opening quote gives an empty value without an error.
            out_of_data_ = true;
            return value;
        }
        for (;;) {
            const char32_t c = peek();
            if (c == quote) {
                advance();
                return value;
            }
            if (c == 0) {
                out_of_data_ = true;
                error_ = true;
                return value;
            }
            if (c == '&') {
                read_entity(value, Context::Value);
                continue;
            }
            text::append_utf8(value, c);
            advance();
        }
    }

    void read_child_elements(Element& parent, int depth) {
        skip_next_white_space();
        if (out_of_data_) {
            error_ = true;
            return;
        }
        for (;;) {
            if (starts_with(U"</")) {
                // Closing tag names are not compared with the element's, but
                // the tag must be complete.
                if (const auto d = index_of(U">")) {
                    advance(*d + 1);
                } else {
                    out_of_data_ = true;
                    error_ = true;
                }
                return;
            }
            if (starts_with(U"<![CDATA[")) {
                if (!skip_past(9, U"]]>")) {
                    out_of_data_ = true;
                    error_ = true;
                    return;
                }
            } else if (peek() == '<') {
                if (depth >= Element::MAX_DEPTH) {
                    error_ = true;
                    return;
                }
                Element child;
                if (!read_next_element(child, depth + 1)) return;
                parent.children.push_back(std::move(child));
                if (error_) return;
            } else if (!skip_character_data()) {
                return;
            }

            skip_next_white_space();
            if (out_of_data_) {
                error_ = true;
                return;
            }
        }
    }

    // Character data is dropped: skip to the next tag, decoding entities on
    // the way only to step over them. False when the text ends inside it.
    bool skip_character_data() {
        std::string dropped;
        for (;;) {
            const char32_t c = peek();
            if (c == 0) {
                out_of_data_ = true;
                error_ = true;
                return false;
            }
            if (c == '&') {
                dropped.clear();
                read_entity(dropped, Context::Content);
            } else if (c == '<') {
                if (!starts_with(U"<!--")) return true;
                if (!skip_past(4, U"-->")) {
                    out_of_data_ = true;
                    error_ = true;
                    return false;
                }
            } else {
                advance();
            }
        }
    }

    // Where an entity stands: inside a quoted attribute value, or in an
    // element's character data (whose text is dropped).
    enum class Context { Value, Content };

    // The position is at '&'. Appends the decoded character or text.
    void read_entity(std::string& out, Context context) {
        advance();
        const auto entity_is = [&](std::u32string_view e) {
            for (std::size_t i = 0; i < e.size(); ++i) {
                char32_t c = peek(i);
                if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
                if (c != e[i]) return false;
            }
            return true;
        };
        static constexpr std::pair<std::u32string_view, char> NAMED[] = {
            {U"amp;", '&'}, {U"quot;", '"'}, {U"apos;", '\''}, {U"lt;", '<'}, {U"gt;", '>'}};
        for (const auto& [entity, c] : NAMED) {
            if (entity_is(entity)) {
                advance(entity.size());
                out.push_back(c);
                return;
            }
        }

        if (peek() == '#' && (peek(1) == 'x' || peek(1) == 'X')) {
            advance(2);
            std::int64_t value = 0;
            for (int digits = 0;; ++digits) {
                const char32_t c = peek();
                // A ';', a non-hexadecimal character or a ninth digit ends
                // the number, and is skipped.
                if (c == ';' || !is_hex_digit(c) || digits == 8) {
                    advance();
                    break;
                }
                value = value * 16 + hex_value(c);
                advance();
            }
            append_reference(out, value);
            return;
        }

        if (peek() == '#' && peek(1) >= '0' && peek(1) <= '9') {
            advance();
            // Taken as digits without checking, as the framework does; a
            // reference that is not a scalar value adds nothing.
            std::int64_t value = 0;
            for (int taken = 0; peek() != ';' && taken < 12; ++taken) {
                const char32_t c = peek();
                if (c == 0) return;
                value = value * 10 + (static_cast<std::int64_t>(c) - '0');
                advance();
            }
            advance();
            append_reference(out, value);
            return;
        }

        if (peek() == '#') {
            advance();
            out.push_back('&');
            return;
        }

        // Unknown entities are kept literally, up to the next ';'.
        if (const auto d = index_of_semicolon()) {
            out.push_back('&');
            for (std::size_t i = 0; i <= *d; ++i)
                text::append_utf8(out, peek(i));
            advance(*d + 1);
        } else {
            // A bare '&' with no ';' anywhere after it. In a value ("R&B" in
            // a hand-written preset name) it is kept as written and the
            // document reads on; in character data the text counts as run out.
            out.push_back('&');
            if (context == Context::Content) out_of_data_ = true;
        }
    }

    // NUL is left out as well: the text it came from ends at a NUL, and so
    // would any reader of the value that works with C strings.
    static void append_reference(std::string& out, std::int64_t value) {
        if (value != 0 && is_scalar_value(value))
            text::append_utf8(out, static_cast<char32_t>(value));
    }
};

} // namespace

std::optional<Element> Element::parse(std::string_view text) {
    return XmlReader(text).parse();
}
