// The XML element model, its writer and its reader: the exact text the
// documents are written in, and what the reader accepts and rejects.

#include "state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A compact picture of a tree: name[attr=value,...](child,...).
std::string describe(const Element& e) {
    std::string s = e.name;
    if (!e.attributes.empty()) {
        s += '[';
        for (std::size_t i = 0; i < e.attributes.size(); ++i) {
            if (i) s += ',';
            s += e.attributes[i].first + "=" + e.attributes[i].second;
        }
        s += ']';
    }
    if (!e.children.empty()) {
        s += '(';
        for (std::size_t i = 0; i < e.children.size(); ++i) {
            if (i) s += ',';
            s += describe(e.children[i]);
        }
        s += ')';
    }
    return s;
}

std::string parsed(std::string_view text) {
    const auto root = Element::parse(text);
    return root ? describe(*root) : "FAIL";
}

// Lines of a written text, split at CR LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

// --- Model ------------------------------------------------------------------

TEST(ElementModel, SetReplacesInPlaceAndRemoveDropsEveryCopy) {
    Element e("E");
    e.set("a", "1");
    e.set("b", "2");
    e.set("c", "3");
    e.set("a", "9");
    EXPECT_EQ(describe(e), "E[a=9,b=2,c=3]");
    EXPECT_EQ(e.get("a"), "9");
    EXPECT_EQ(e.get("missing"), std::nullopt);

    auto doc = Element::parse(R"(<E x="1" y="2" x="3" z="4"/>)");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("x"), "1"); // the first of a repeated name counts
    doc->set("x", "5");
    EXPECT_EQ(describe(*doc), "E[x=5,y=2,x=3,z=4]");
    doc->remove("x");
    EXPECT_EQ(describe(*doc), "E[y=2,z=4]");
    EXPECT_FALSE(doc->has("x"));
    EXPECT_TRUE(doc->has("z"));
}

TEST(ElementModel, SetIntAndSetDoubleWriteDocumentNumbers) {
    Element e("E");
    e.set_int("neg", -5);
    e.set_int("zero", 0);
    e.set_int("min", -2147483647 - 1);
    e.set_int("max", 2147483647);
    e.set_double("d", 0.5);
    e.set_double("w", 48000.0);
    EXPECT_EQ(describe(e), "E[neg=-5,zero=0,min=-2147483648,max=2147483647,d=0.5,w=48000.0]");
}

TEST(ElementModel, ChildrenAreFoundAndRemovedByName) {
    Element root("R");
    root.add_child(Element("A")).set("n", "1");
    root.add_child(Element("B"));
    root.add_child(Element("A")).set("n", "2");
    ASSERT_NE(root.find_child("A"), nullptr);
    EXPECT_EQ(root.find_child("A")->get("n"), "1");
    EXPECT_EQ(root.find_child("C"), nullptr);
    root.remove_children("A");
    EXPECT_EQ(describe(root), "R(B)");
}

// --- Writer -----------------------------------------------------------------

TEST(ElementWriter, WritesTheDocumentedExamples) {
    Element link("MidiLink");
    link.set_int("cc", 1);
    link.set("param", "style");
    std::string out;
    link.write(out, 2);
    EXPECT_EQ(out, R"(  <MidiLink cc="1" param="style"/>)");

    Element r("R");
    r.add_child(Element("C"));
    out.clear();
    r.write(out, 0);
    EXPECT_EQ(out, "<R>\r\n  <C/>\r\n</R>");

    EXPECT_EQ(Element("Name").to_xml(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<Name/>\r\n");
}

TEST(ElementWriter, NestsChildrenTwoSpacesDeeperWithClosingTags) {
    Element root("Root");
    root.set("v", "1");
    Element& mid = root.add_child(Element("Mid"));
    mid.add_child(Element("Leaf")).set("k", "x");
    mid.add_child(Element("Leaf"));
    root.add_child(Element("Last"));
    EXPECT_EQ(root.to_xml(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "\r\n"
                             "<Root v=\"1\">\r\n"
                             "  <Mid>\r\n"
                             "    <Leaf k=\"x\"/>\r\n"
                             "    <Leaf/>\r\n"
                             "  </Mid>\r\n"
                             "  <Last/>\r\n"
                             "</Root>\r\n");
}

TEST(ElementWriter, WrapsOnlyAfterTheLineHasPassedSixtyCharacters) {
    // ` a="` + value + `"` is 5 + value length characters.
    Element at60("Tag");
    at60.set("a", std::string(55, 'x')); // line counter reaches exactly 60
    at60.set("b", "1");                  // stays on the line: counter 60 + 6
    at60.set("c", "2");                  // counter 66 > 60: wraps
    at60.set("d", "3");
    std::string out;
    at60.write(out, 4);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "    <Tag a=\"" + std::string(55, 'x') + "\" b=\"1\"",
                                 // indent 4 + "Tag" + 1, then the attribute's own space
                                 "         c=\"2\" d=\"3\"/>",
                             }));

    Element at61("Tag");
    at61.set("a", std::string(56, 'x')); // counter 61
    at61.set("b", "1");
    out.clear();
    at61.write(out, 0);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "<Tag a=\"" + std::string(56, 'x') + "\"",
                                 "     b=\"1\"/>",
                             }));

    // The counter counts escaped bytes, and the first attribute never wraps.
    Element escaped("T");
    escaped.set("long", std::string(70, '<'));
    escaped.set("a", "&");
    out.clear();
    escaped.write(out, 0);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "<T long=\"" +
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 70; ++i)
                                             s += "&lt;";
                                         return s;
                                     }() +
                                     "\"",
                                 "   a=\"&amp;\"/>",
                             }));
}

TEST(ElementWriter, FreshStateDocumentWrapsOntoTenLines) {
    // The root of a fresh instance's state document, as the state code builds
    // it, with the attribute texts of the default parameter values.
    const std::pair<const char*, const char*> attributes[] = {
        {"bypass", "0.0"},
        {"panic", "0.0"},
        {"insplit", "0.6220472455024719"},
        {"ininvert", "0.0"},
        {"intrans", "0.6666666865348816"},
        {"ksstart", "0.2068965584039688"},
        {"mode", "0.0"},
        {"style", "0.0"},
        {"expand", "1.0"},
        {"buffer", "0.2631579041481018"},
        {"strum", "0.0"},
        {"strumdir", "0.0"},
        {"strumshape", "0.5"},
        {"strumtilt", "0.5"},
        {"lock", "0.0"},
        {"strumkeys", "0.0"},
        {"strumstart", "0.730434775352478"},
        {"strumhold", "0.0"},
        {"regsplit", "0.4724409580230713"},
        {"maxhigh", "0.800000011920929"},
        {"maxlow", "0.6000000238418579"},
        {"limrange", "1.0"},
        {"lownote", "0.1653543263673782"},
        {"highnote", "0.8503937125205994"},
        {"qroot", "0.0"},
        {"qscale", "0.0"},
        {"StateVersion", "2"},
        {"StyleCount", "16"},
        {"KeyboardVisible", "1"},
        {"LowestVisibleKey", "48"},
        {"LowestVisibleKeyOutput", "48"},
        {"ThemeIsLight", "0"},
        {"PerformanceMode", "0"},
    };
    Element root("TonwickState");
    for (const auto& [n, v] : attributes)
        root.set(n, v);
    Element& layout = root.add_child(Element("KeyswitchLayout"));
    layout.set_int("count", 12);
    layout.set("styles", "0,1,2,3,4,5,6,7,8,9,10,11");

    const auto lines = lines_of(root.to_xml());
    const std::vector<std::string> expected_starts = {
        "bypass",  "intrans", "style",  "strumdir",         "strumstart",
        "maxhigh", "lownote", "qscale", "LowestVisibleKey", "PerformanceMode"};
    ASSERT_EQ(lines.size(), 2 + 10 + 3u);
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].substr(0, 21), "<TonwickState bypass=");
    for (std::size_t i = 1; i < expected_starts.size(); ++i)
        EXPECT_EQ(lines[2 + i].substr(0, 14 + expected_starts[i].size() + 1),
                  std::string(14, ' ') + expected_starts[i] + "=")
            << lines[2 + i];
    EXPECT_EQ(lines[11].substr(lines[11].size() - 2), "\">");
    EXPECT_EQ(lines[12], "  <KeyswitchLayout count=\"12\" styles=\"0,1,2,3,4,5,6,7,8,9,10,11\"/>");
    EXPECT_EQ(lines[13], "</TonwickState>");
    EXPECT_EQ(lines[14], "");
}

struct EscapeCase {
    std::string value;
    std::string written;
};

TEST(ElementWriter, EscapesEveryCharacterOutsideTheLiteralSet) {
    const EscapeCase cases[] = {
        {"AZaz09", "AZaz09"},
        {" .,;:-()_+=?!$#@[]/|*%~{}'\\", " .,;:-()_+=?!$#@[]/|*%~{}'\\"},
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {">", "&gt;"},
        {"line\nbreak", "line&#10;break"},
        {"\r", "&#13;"},
        {"\t", "&#9;"},
        {"^`\x7F", "&#94;&#96;&#127;"},
        {"\x01", "&#1;"},
        {"\xC3\xA9", "&#233;"},                       // é
        {"\xE2\x82\xAC", "&#8364;"},                  // €
        {"\xF0\x9F\x98\x80", "&#128512;"},            // an emoji, one reference, not two
        {"\xFF", "&#65533;"},                         // not UTF-8
        {"a\xC3(", "a&#65533;("},                     // a lead byte without continuation
        {"\xED\xA0\x80", "&#65533;&#65533;&#65533;"}, // an encoded surrogate
        {"\xC0\xAF", "&#65533;&#65533;"},             // an overlong form
        {"\xF0\x9F\x98", "&#65533;"},                 // a cut-off sequence
        {"", ""},
    };
    for (const auto& c : cases) {
        Element e("E");
        e.set("v", c.value);
        std::string out;
        e.write(out, 0);
        EXPECT_EQ(out, "<E v=\"" + c.written + "\"/>") << c.value;
    }
}

TEST(ElementWriter, NamesWithBadBytesStayValidUtf8) {
    Element e("A\xFF");
    e.set("b\xC3", "1");
    std::string out;
    e.write(out, 0);
    EXPECT_EQ(out, "<A\xEF\xBF\xBD b\xEF\xBF\xBD=\"1\"/>");
}

// --- Reader -----------------------------------------------------------------

TEST(ElementReader, ReadsBackWhatTheWriterWrote) {
    Element root("Doc");
    root.set("plain", "0.5");
    root.set("escaped", "a<b & \"c\" 'd' > e");
    root.set("lines", "one\ntwo\r\nthree\ttab");
    root.set("unicode", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ^`\x7F");
    root.set("empty", "");
    root.set("long", std::string(200, 'q'));
    Element& child = root.add_child(Element("Child"));
    child.set_int("n", -7);
    child.add_child(Element("Grandchild")).set("g", "&amp;");
    root.add_child(Element("Child"));
    EXPECT_EQ(Element::parse(root.to_xml()), root);
}

TEST(ElementReader, AcceptsAndRejectsDocuments) {
    struct Case {
        std::string text;
        const char* result;
    };
    const Case cases[] = {
        // Character data is dropped; closing tag names are not compared.
        {R"(<a x="1">text<b/>more</a>)", "a[x=1](b)"},
        {"<a><b></c></a>", "a(b)"},
        // An unquoted value ends the start tag without an error.
        {R"(<a x=1 y="2"/>)", "a"},
        // A text ending inside a start tag keeps what was complete.
        {R"(<a x="1")", "a[x=1]"},
        {R"(<a x="1)", "FAIL"},
        {R"(<a x=")", "a[x=]"},
        {"<a", "a"},
        // The root's content must reach its closing tag; nothing after it is read.
        {"<a><b/>", "FAIL"},
        {"<a></", "FAIL"}, // a closing tag needs its '>'
        {"<a><b/></a", "FAIL"},
        {"<a>", "FAIL"},
        {"<a>text", "FAIL"},
        {"<r><a x=\"1\"", "FAIL"},
        {"<a/>trailing garbage", "a"},
        {"<a/><b/>", "a"},
        // What may come before the root.
        {"<!-- comment --><a/>", "a"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<a/>\r\n", "a"},
        {"  \r\n\t<?pi stuff?><!-- c --> <a/>", "a"},
        {"<!DOCTYPE a [<!ELEMENT a EMPTY><!ATTLIST a x CDATA #IMPLIED>]><a/>", "a"},
        {"<!DOCTYPE a>\n<!-- after --><a/>", "a"},
        {"<!DOCTYPE x", "FAIL"},
        {"<!DOCTYPE a [<!ELEMENT a EMPTY>]", "FAIL"},
        {"<!-- unterminated <a/>", "FAIL"},
        {"<?pi unterminated <a/>", "FAIL"},
        {"<?xml version=\"1.0\" <a/>", "FAIL"},
        {"", "FAIL"},
        {"   \r\n", "FAIL"},
        {"text<a/>", "FAIL"},
        // Tags and attributes.
        {"<>", "FAIL"},
        {"< a/>", "a"}, // a gap after '<' is tolerated
        {"</a>", "FAIL"},
        {R"(<a x="1" !/>)", "FAIL"},
        {"<a / >", "FAIL"},
        {"<a x/>", "FAIL"},
        {"<a x>", "FAIL"},
        {"<a x", "FAIL"},
        {"<a\n  x = \"1\"\n  y\t=\t'2'\n/>", "a[x=1,y=2]"},
        {R"(<a x='say "hi"' y="it's"/>)", "a[x=say \"hi\",y=it's]"},
        {"<a x=\"1\ny\"/>", "a[x=1\ny]"}, // no normalisation inside values
        {R"(<ns:a-b.c_d e-f.g:h_i="1"/>)", "ns:a-b.c_d[e-f.g:h_i=1]"},
        {"<\xC3\xA9t\xC3\xA9 \xC3\xB1=\"1\" \xE4\xB8\xAD\xD9\xA3=\"2\"/>",
         "\xC3\xA9t\xC3\xA9[\xC3\xB1=1,\xE4\xB8\xAD\xD9\xA3=2]"},
        {"<a\xE2\x80\x83x=\"1\"\xE3\x80\x80/>", "a[x=1]"}, // Unicode white space
        {"<a\xE2\x80\x8Bx=\"1\"/>", "FAIL"},               // zero-width space is not
        // Content.
        {"<a><![CDATA[<b/>]]><c/></a>", "a(c)"},
        {"<a><![CDATA[ x </a>", "FAIL"},
        {"<a><!-- c --><b/><?pi?></a>", "a(b)"},
        {"<a>text<!-- c --><b/></a>", "a(b)"},
        {"<a>text<!-- c <b/></a>", "FAIL"},
        {"<a><!-- unterminated</a>", "FAIL"},
        {"<a>&amp;&#65;&unknown;<b/></a>", "a(b)"},
        {"<a><!DOCTYPE b></a>", "FAIL"},
        {"<a><b x=1/><c/></a>", "a(b,c)"},
        // A bare '&' with no ';' after it in a value is kept as written, and
        // the rest of the document is read as usual.
        {R"(<a x="R&B" y="2"/>)", "a[x=R&B,y=2]"},
        {R"(<a x="R&B"><b/></a>)", "a[x=R&B](b)"},
        {R"(<a><b x="R&B"/><c y="&"/></a>)", "a(b[x=R&B],c[y=&])"},
        {R"(<a x="R&B)", "FAIL"}, // still unterminated
        // Only the text before a NUL is read.
        {std::string("<a/>\0<<<", 8), "a"},
        {std::string("<a x=\"1\0\"/>", 11), "FAIL"},
        {std::string("\0<a/>", 5), "FAIL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.result) << c.text;
}

TEST(ElementReader, DecodesEntitiesAndReferencesInValues) {
    struct Case {
        const char* after_ampersand;
        const char* value;
    };
    const Case cases[] = {
        {"amp;", "&"},
        {"AMP;", "&"},
        {"Quot;", "\""},
        {"apos;", "'"},
        {"lt;", "<"},
        {"gT;", ">"},
        {"#65;", "A"},
        {"#x41;", "A"},
        {"#X41;", "A"},
        {"#xD800;", ""},
        {"#xDFFF;", ""},
        {"#x110000;", ""},
        {"#1114111;", "\xF4\x8F\xBF\xBF"},
        {"#x1F600;", "\xF0\x9F\x98\x80"},
        {"#233;", "\xC3\xA9"},
        {"#10;", "\n"},
        {"nbsp;", "&nbsp;"},
        {"foo bar;", "&foo bar;"},
        {"#q", "&q"},
        {"#", "&"},
        {" and ", "& and "}, // no ';' anywhere after it: kept as written
        // A non-hexadecimal character or a ninth digit ends the number and is
        // skipped; what follows is text.
        {"#x41g;", "A;"},
        {"#x123456789;", ";"},
        {"#x00000041;", "A"},
        {"#x;", ""},
        // Twelve decimal characters at most; the next one is skipped.
        {"#1234567890123;", ";"},
        {"#000000000065;", "A"},
        // A reference to NUL adds nothing.
        {"#0;", ""},
        {"#x0;", ""},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("<a v=\"x&") + c.after_ampersand + "y\"/>";
        const auto root = Element::parse(text);
        ASSERT_TRUE(root) << text;
        EXPECT_EQ(root->get("v"), std::string("x") + c.value + "y") << text;
    }
}

TEST(ElementReader, BadBytesBecomeReplacementCharacters) {
    const auto root =
        Element::parse("<a v=\"\xFF\xC3(\xED\xA0\x80z\xF0\x9F\x98\"><!-- \xFE --></a>");
    ASSERT_TRUE(root);
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(root->get("v"), r + r + "(" + r + r + r + "z" + r);
    // Reading fixes the text, so writing it again gives well-formed output.
    EXPECT_EQ(root->to_xml().find('\xFF'), std::string::npos);
    EXPECT_EQ(Element::parse(root->to_xml()), root);
}

TEST(ElementReader, NestingDeeperThanTheLimitFailsCleanly) {
    EXPECT_TRUE(Element::parse(nested(200)));
    EXPECT_TRUE(Element::parse(nested(Element::MAX_DEPTH)));
    EXPECT_FALSE(Element::parse(nested(Element::MAX_DEPTH + 1)));
    // Far deeper than any stack would take one call per level.
    EXPECT_FALSE(Element::parse(nested(100000)));
    std::string unclosed;
    for (int i = 0; i < 100000; ++i)
        unclosed += "<e x=\"1\">";
    EXPECT_FALSE(Element::parse(unclosed));
}

TEST(ElementReader, ManyBareAmpersandsReadInLinearTime) {
    // Each unknown entity looks ahead for a ';'; a text of nothing but
    // ampersands must not be searched to its end once per ampersand (that
    // would take hours here and end in the test's time-out, not a clock check).
    const std::string text = "<a>" + std::string(2'000'000, '&') + "<b/></a>";
    EXPECT_FALSE(Element::parse(text)); // an entity without ';' runs out of data

    // With a ';' at the end they form one unknown entity, kept literally.
    const std::string value = std::string(100'000, '&') + ";";
    const auto with_value = Element::parse("<a v=\"" + value + "\"/>");
    ASSERT_TRUE(with_value);
    EXPECT_EQ(with_value->get("v"), value);
}

} // namespace
