// The documents Tonwick keeps: the state saved with a host project, presets,
// the editor's UI state and keyswitch layouts. What is written must match the
// documented text byte for byte, and documents of older versions must load.

#include "documents.h"
#include "params.h"
#include "processor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The declaration ends in two CRLF pairs, so a blank line separates it from the root element.
// State, preset, UI state and keyswitch documents are all expected to begin with exactly this
// text.
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

// A state document with the given attribute and child text.
std::string state_doc(const std::string& inside) {
    // The text lands inside a self-closing tag, so only attributes fit here; tests that need child
    // elements spell out the whole document. No StateVersion is added either, so unless the caller
    // passes one the document loads under the rules for older versions.
    return "<TonwickState " + inside + "/>";
}

// Names come back in the order the element holds them, so comparing the result with a list checks
// the order of the attributes as well as their presence.
std::vector<std::string> attribute_names(const Element& e) {
    std::vector<std::string> names;
    for (const auto& [name, value] : e.attributes)
        names.push_back(name);
    return names;
}

// Takes at most twelve styles, because the writes are not bounded. Slots that are not given stay
// 0: layout({15, 0, 7}) is 15, 0, 7 followed by nine zeros.
std::array<std::int32_t, 12> layout(std::initializer_list<std::int32_t> styles) {
    std::array<std::int32_t, 12> a{};
    std::size_t i = 0;
    for (std::int32_t s : styles)
        a[i++] = s;
    return a;
}

// The layout of a new Processor, where each slot plays the style of its own index. Older documents
// that carry no layout must bring this one back.
constexpr std::array<std::int32_t, 12> FRESH_LAYOUT = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Everything a document load may touch, to show that a rejected one changed
// nothing.
struct Snapshot {
    // The members are copies, so a snapshot stays as it was while the processor goes on changing,
    // and a test may edit one to build the result it expects.
    Params params;
    std::map<std::int32_t, std::string> links;
    std::array<std::int32_t, 12> styles;
    std::int32_t count;
    // An accepted load moves this counter, so snapshots from before and after one differ here even
    // if nothing else changed. Tests that compare across a successful load have to level it first.
    std::uint32_t loads;
    bool strum_keys_was_on;
    UiSettings ui;

    Snapshot(const Processor& p, const UiSettings& u)
        : params(p.params), links(p.midi_links), styles(p.keyswitch_styles),
          count(p.keyswitch_count), loads(p.state_load_counter),
          strum_keys_was_on(p.strum_keys_was_on), ui(u) {}
    // The defaulted comparison covers each member, so a field added to Snapshot is checked at once
    // by the tests that compare snapshots.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// GoogleTest builds a new fixture for each test, so processor and ui start from their defaults
// every time. Tests that walk a table mostly create their own Processor per row, so that one row's
// result cannot leak into the next.
class Documents : public ::testing::Test {
  protected:
    Processor processor;
    UiSettings ui;

    // Values here are in the parameter's own units, while documents store a position from 0 to 1.
    // An insplit of 79 is written as 79 / 127 = 0.62204....
    float plain(std::size_t i) const { return processor.params.raw(i); }
    bool load(const std::string& text) { return state::load_xml_state(processor, ui, text); }
    // A processor whose every setting differs from the defaults.
    void customise() {
        // The array is sized by PARAM_COUNT, so a new parameter needs a row here. A missing row
        // would be filled with {0, 0}, which sets parameter 0 back to 0 at the end of the loop and
        // leaves the new one at its default.
        const std::array<std::pair<std::size_t, float>, PARAM_COUNT> values = {{
            {param::bypass, 1},       {param::panic, 1},     {param::insplit, 50},
            {param::intrans, -2},     {param::ininvert, 1},  {param::ksstart, 30},
            {param::mode, 1},         {param::style, 13},    {param::expand, 0},
            {param::buffer, 47.35f},  {param::regsplit, 55}, {param::maxhigh, 2},
            {param::maxlow, 5},       {param::limrange, 0},  {param::lownote, 30},
            {param::highnote, 90},    {param::qroot, 7},     {param::qscale, 9},
            {param::strum, 250},      {param::strumdir, 3},  {param::strumshape, -40},
            {param::strumtilt, 12},   {param::lock, 2},      {param::strumkeys, 1},
            {param::strumstart, 100}, {param::strumhold, 1},
        }};
        for (const auto& [i, v] : values)
            processor.params.set_plain(i, v);
        processor.link_midi_cc(21, "strum");
        // "locktop" is not the id of a parameter; it resolves to the special target LEARN_LOCKTOP.
        // Linking it beside "strum" covers both kinds of target.
        processor.link_midi_cc(3, "locktop");
        // Slot i holds 15 - i, which can never equal i, so each slot differs from the fresh
        // layout.
        processor.keyswitch_styles = layout({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4});
        processor.keyswitch_count = 5;
        ui.KeyboardVisible = false;
        ui.LowestVisibleKey = 36;
        ui.LowestVisibleKeyOutput = 60;
        ui.ThemeIsLight = true;
        ui.PerformanceMode = true;
        // Lies inside the range the loader allows for the window, so a changed size after a load
        // cannot be put down to limiting.
        ui.WindowSizePercent = 150;
    }
};

// ---------------------------------------------------------------------------
// Writing the state

TEST_F(Documents, FreshStateDocumentIsTheDocumentedText) {
    // Parameters appear as 32-bit floats widened to double, which explains the long tails: 108 /
    // 127 for highnote reads 0.8503937125205994. Continuation lines are indented by 14 spaces, the
    // width of "<TonwickState ", and a longer or additional attribute can move the line breaks
    // after it. StateVersion and StyleCount are what the loader later uses to tell this document
    // from older ones.
    const std::string expected =
        DECLARATION +
        "<TonwickState bypass=\"0.0\" panic=\"0.0\" insplit=\"0.6220472455024719\" "
        "ininvert=\"0.0\"\r\n"
        "              intrans=\"0.6666666865348816\" ksstart=\"0.2068965584039688\" "
        "mode=\"0.0\"\r\n"
        "              style=\"0.0\" expand=\"1.0\" buffer=\"0.2631579041481018\" "
        "strum=\"0.0\"\r\n"
        "              strumdir=\"0.0\" strumshape=\"0.5\" strumtilt=\"0.5\" lock=\"0.0\" "
        "strumkeys=\"0.0\"\r\n"
        "              strumstart=\"0.730434775352478\" strumhold=\"0.0\" "
        "regsplit=\"0.4724409580230713\"\r\n"
        "              maxhigh=\"0.800000011920929\" maxlow=\"0.6000000238418579\" "
        "limrange=\"1.0\"\r\n"
        "              lownote=\"0.1653543263673782\" highnote=\"0.8503937125205994\" "
        "qroot=\"0.0\"\r\n"
        "              qscale=\"0.0\" StateVersion=\"2\" StyleCount=\"16\" "
        "KeyboardVisible=\"1\"\r\n"
        "              LowestVisibleKey=\"48\" LowestVisibleKeyOutput=\"48\" "
        "ThemeIsLight=\"0\"\r\n"
        "              PerformanceMode=\"0\">\r\n"
        "  <KeyswitchLayout count=\"12\" styles=\"0,1,2,3,4,5,6,7,8,9,10,11\"/>\r\n"
        "</TonwickState>\r\n";
    EXPECT_EQ(state::state_element(processor, ui).to_xml(), expected);

    // The state bytes are that text and exactly one 0 byte.
    const std::vector<std::uint8_t> bytes = state::get_state_information(processor, ui);
    // Has to be an ASSERT: the lines below step back from the end of the vector and read its last
    // byte, which needs a vector that is not empty.
    ASSERT_EQ(bytes.size(), expected.size() + 1);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), expected);
    EXPECT_EQ(bytes.back(), 0);
}

// The links go in as 64, 7, 300 and must come out as 7, 64, 300, the key order of the map, after
// the layout element.
TEST_F(Documents, StateWritesLinksInControllerOrderAndNotTheWindowSize) {
    processor.link_midi_cc(64, "locktop");
    processor.link_midi_cc(7, "style");
    processor.midi_links[300] = "nothing"; // stored even though it never acts
    // Set away from the default, so the missing attribute below means the size is left out of the
    // state altogether and not merely when it is 100.
    ui.WindowSizePercent = 150;
    const Element root = state::state_element(processor, ui);

    EXPECT_FALSE(root.has("WindowSizePercent"));
    // Stops the test on a wrong count, since the loop below indexes children 1 to 3 directly.
    ASSERT_EQ(root.children.size(), 4u);
    EXPECT_EQ(root.children[0].name, "KeyswitchLayout");
    const std::array<std::pair<const char*, const char*>, 3> links = {
        {{"7", "style"}, {"64", "locktop"}, {"300", "nothing"}}};
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Element& link = root.children[i + 1];
        EXPECT_EQ(link.name, "MidiLink");
        EXPECT_EQ(attribute_names(link), (std::vector<std::string>{"cc", "param"}));
        EXPECT_EQ(link.get("cc"), links[i].first);
        EXPECT_EQ(link.get("param"), links[i].second);
    }
}

TEST_F(Documents, SwitchRowsStoreTheirPlainValue) {
    // The value is not snapped to on or off when it is set, so 0.7 must reach the document as it
    // is.
    processor.params.set_normalized(param::expand, 0.7f); // a switch keeps any value
    processor.params.set_plain(param::style, 4);
    const Element root = state::state_element(processor, ui);
    // The nearest 32-bit float to 0.7 lies slightly below it, and the document shows that float,
    // not the decimal that was typed.
    EXPECT_EQ(root.get("expand"), "0.699999988079071");
    EXPECT_EQ(root.get("style"), "0.2666666805744171"); // 4 / 15 as a 32-bit float
}

// ---------------------------------------------------------------------------
// Loading the state

TEST_F(Documents, FreshStateLoadsBackChangingOnlyTheCounter) {
    const std::vector<std::uint8_t> bytes = state::get_state_information(processor, ui);
    const Snapshot before(processor, ui);
    ASSERT_TRUE(state::set_state_information(processor, ui, bytes.data(), bytes.size()));
    Snapshot after(processor, ui);
    EXPECT_EQ(after.loads, before.loads + 1);
    // Levelled after its own check, so that the comparison of whole snapshots below can cover
    // everything else.
    after.loads = before.loads;
    EXPECT_EQ(after, before);
}

// Loads into a new processor, whose settings all differ from the customised ones, so each match
// has to come from the text. Bypass, panic and the switched-off range limit survive because the
// written document carries the current StateVersion.
TEST_F(Documents, EverySettingSurvivesASaveAndLoad) {
    customise();
    const std::string text = state::state_element(processor, ui).to_xml();

    Processor restored;
    UiSettings restored_ui;
    ASSERT_TRUE(state::load_xml_state(restored, restored_ui, text));
    // The comparison is exact, without tolerance: going from plain value to 0..1 text and back
    // must return the same float, even for a fractional setting such as the buffer of 47.35.
    for (std::size_t i = 0; i < PARAM_COUNT; ++i)
        EXPECT_EQ(restored.params.raw(i), processor.params.raw(i)) << PARAM_SPECS[i].id;
    EXPECT_EQ(restored.midi_links, processor.midi_links);
    // The document holds only the links by name. The cache that maps a controller to its target is
    // not saved and has to be rebuilt from them during the load.
    EXPECT_TRUE(restored.cc_cache[21].valid);
    EXPECT_EQ(restored.cc_cache[21].target, param::strum);
    EXPECT_EQ(restored.cc_cache[3].target, static_cast<std::uint32_t>(LEARN_LOCKTOP));
    EXPECT_EQ(restored.keyswitch_styles, processor.keyswitch_styles);
    EXPECT_EQ(restored.keyswitch_count, 5);
    EXPECT_TRUE(restored.strum_keys_was_on);

    UiSettings expected_ui = ui;
    expected_ui.WindowSizePercent = 100; // not part of the state
    EXPECT_EQ(restored_ui, expected_ui);
}

TEST_F(Documents, ParameterTextsAreClampedAndNonNumbersReadZero) {
    struct Case {
        const char* attribute;
        const char* text;
        std::size_t index;
        float plain;
    };
    // Texts are read as a number, limited to 0..1 and then scaled. "2.5" becomes 1 and gives
    // insplit 127; " 0.5xyz" reads as 0.5 despite the space and the tail, and 0.5 x 127 = 63.5
    // rounds to 64. Buffer keeps its fraction at 52.5. "1e400" overflows even a double and counts
    // as 0, while "1e39" still fits one and is limited to 1, hence strumshape 100.
    const Case cases[] = {
        {"insplit", "2.5", param::insplit, 127},
        {"insplit", "NaN", param::insplit, 0},
        {"insplit", "abc", param::insplit, 0},
        {"insplit", "-3", param::insplit, 0},
        {"insplit", "1e400", param::insplit, 0}, // an infinity is not a value
        {"insplit", " 0.5xyz", param::insplit, 64},
        {"intrans", "0.5", param::intrans, 0},
        {"buffer", "0.5", param::buffer, 52.5f},
        {"style", "0.5", param::style, 8},
        {"expand", "0.7", param::expand, 0.7f}, // switches keep the value itself
        {"expand", "5", param::expand, 1},
        {"bypass", "1", param::bypass, 1},
        {"strumshape", "1e39", param::strumshape, 100}, // beyond float range: clamped
        {"qscale", "0.2", param::qscale, 3},
    };
    for (const Case& c : cases) {
        Processor p;
        UiSettings u;
        // Without StyleCount the style would be taken from the older list of twelve, and 0.5 would
        // give 0.5 x 11 = 5.5, so 6 instead of 8.
        const std::string extra = std::string(c.attribute) == "style" ? " StyleCount=\"16\"" : "";
        ASSERT_TRUE(state::load_xml_state(
            p, u, state_doc(std::string(c.attribute) + "=\"" + c.text + "\"" + extra)));
        EXPECT_EQ(p.params.raw(c.index), c.plain) << c.attribute << " = " << c.text;
    }
}

TEST_F(Documents, OldStylesKeepTheirNumberInTheListOfSixteen) {
    struct Case {
        const char* attributes;
        float style;
    };
    // The stored position is limited to 0..1, multiplied by the document's style count less one,
    // rounded, and capped at style 15. With 10 styles, 0.5 x 9 = 4.5 must give 5; rounding halves
    // to even would give 4. With 40 styles, 1.0 x 39 = 39 ends at 15. A count of "abc" reads as 0
    // and so is treated as two, where 0.6 x 1 rounds to 1.
    const Case cases[] = {
        {"style=\"0.8\" StyleCount=\"16\"", 12}, // current documents: as stored
        {"style=\"0.8\"", 9},                    // twelve styles: 0.8 x 11 = 8.8
        {"style=\"1.0\"", 11},
        {"style=\"0.5\"", 6},                   // 5.5 rounds to 6
        {"style=\"0.6\" StyleCount=\"1\"", 1},  // fewer than two count as two
        {"style=\"0.4\" StyleCount=\"-7\"", 0}, // 0.4 rounds to 0
        {"style=\"0.6\" StyleCount=\"abc\"", 1},
        {"style=\"0.5\" StyleCount=\"10\"", 5},    // 4.5 rounds away from zero
        {"style=\"1.0\" StyleCount=\"40\"", 15},   // beyond the list: the last style
        {"style=\"1.0\" StyleCount=\"16.9\"", 15}, // read as the integer 16
        {"style=\"nan\"", 0},
        {"style=\"-2\"", 0},
        {"style=\"7\"", 11},
    };
    for (const Case& c : cases) {
        Processor p;
        UiSettings u;
        // A new processor already has style 0, so the rows that expect 0 would pass even if the
        // load wrote nothing. Starting from 5 makes them prove the write.
        p.params.set_plain(param::style, 5);
        ASSERT_TRUE(state::load_xml_state(p, u, state_doc(c.attributes)));
        EXPECT_EQ(p.params.raw(param::style), c.style) << c.attributes;
    }

    // Without a stored style nothing is migrated.
    processor.params.set_plain(param::style, 5);
    // StyleCount only says how to read a style attribute. With none present there is nothing to
    // convert, and the 5 set above must not be rescaled.
    ASSERT_TRUE(load(state_doc("StyleCount=\"12\"")));
    EXPECT_EQ(plain(param::style), 5);
}

TEST_F(Documents, KeyswitchLayoutOfOldAndNewDocuments) {
    const auto custom = layout({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
    struct Case {
        const char* text;
        std::array<std::int32_t, 12> styles;
        std::int32_t count;
    };
    // The loader has three outcomes here: reset to the default, keep, or overlay. In the last row
    // "9,8" fills two slots, the other ten keep their 3, and the second layout element has no
    // effect on styles or count.
    const Case cases[] = {
        // Before layouts were saved: the default layout.
        {"<TonwickState style=\"0\"/>", FRESH_LAYOUT, 12},
        {"<TonwickState/>", FRESH_LAYOUT, 12},
        // A current document without a layout keeps the one in use.
        {"<TonwickState StateVersion=\"2\"/>", custom, 4},
        // A stored layout applies whatever the version; the first one counts.
        {"<TonwickState><KeyswitchLayout count=\"2\" styles=\"9,8\"/>"
         "<KeyswitchLayout count=\"7\" styles=\"1\"/></TonwickState>",
         layout({9, 8, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}), 2},
    };
    for (const Case& c : cases) {
        Processor p;
        UiSettings u;
        // Neither the styles nor the count of 4 match the default, so a layout that was kept can
        // be told from one that was reset.
        p.keyswitch_styles = custom;
        p.keyswitch_count = 4;
        ASSERT_TRUE(state::load_xml_state(p, u, c.text));
        EXPECT_EQ(p.keyswitch_styles, c.styles) << c.text;
        EXPECT_EQ(p.keyswitch_count, c.count) << c.text;
    }
}

// A document of this version loads as saved, so the host reads back what it
// saved: a panic held on (which must not silence again), the output range
// limit off, a reversed range. Documents without StateVersion are older and
// are brought up to date instead.
TEST_F(Documents, CurrentDocumentsKeepPanicRangeLimitAndOrderOlderOnesAreUpdated) {
    struct Case {
        const char* attributes;
        float panic, limrange, low, high;
    };
    // On the scale of 127, 0.9 is 114.3 and gives 114, and 0.1 is 12.7 and gives 13. The first and
    // last rows hold the same four values and differ only in StateVersion: with it they load as
    // written, without it panic goes off, the limit goes on and the two ends change places.
    const Case cases[] = {
        {"StateVersion=\"2\" panic=\"1.0\" limrange=\"0.0\" lownote=\"0.9\" highnote=\"0.1\"", 1, 0,
         114, 13},
        {"StateVersion=\"2\" panic=\"0.0\" limrange=\"1.0\" lownote=\"0.9\" highnote=\"0.1\"", 0, 1,
         114, 13},
        // Hand-made without the two switches: off and on, as before.
        {"StateVersion=\"2\" lownote=\"0.1\" highnote=\"0.9\"", 0, 1, 13, 114},
        {"panic=\"1.0\" limrange=\"0.0\" lownote=\"0.9\" highnote=\"0.1\"", 0, 1, 13, 114},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Processor p;
        // Prepared before the load, as in a host that restores a state into a running plugin, and
        // so that a block can be processed afterwards.
        p.prepare_to_play(48000.0);
        UiSettings u;
        ASSERT_TRUE(state::load_xml_state(p, u, state_doc(c.attributes)));
        EXPECT_EQ(p.params.raw(param::panic), c.panic);
        EXPECT_EQ(p.params.raw(param::limrange), c.limrange);
        EXPECT_EQ(p.params.raw(param::lownote), c.low);
        EXPECT_EQ(p.params.raw(param::highnote), c.high);
        // The first block after the load sends no all-notes-off: nothing
        // sounds, and a panic that came back on has fired already.
        MidiBuffer in = MidiBuffer::with_capacity(8);
        MidiBuffer out = MidiBuffer::with_capacity(4096);
        p.process_block_into(in, 256, 2, out);
        // The input is empty, so any event in the output could only have come from the load
        // itself.
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST_F(Documents, MissingStrumSettingsTakeDefaultsOthersAreKept) {
    processor.params.set_plain(param::strum, 500);
    processor.params.set_plain(param::lock, 1);
    processor.params.set_plain(param::strumstart, 20);
    processor.params.set_plain(param::regsplit, 40);
    processor.params.set_plain(param::insplit, 10);
    processor.params.set_plain(param::qscale, 3);
    processor.params.set_plain(param::bypass, 1);
    processor.params.set_plain(param::panic, 1);
    processor.params.set_plain(param::limrange, 0);

    // The document has no StateVersion and names only mode. The absent strum, lock and strumstart
    // fall back to 0, 0 and 84, while regsplit, insplit, qscale and bypass keep what was set
    // above.
    ASSERT_TRUE(load(state_doc("mode=\"1\"")));
    EXPECT_EQ(plain(param::strum), 0);
    EXPECT_EQ(plain(param::lock), 0);
    EXPECT_EQ(plain(param::strumstart), 84);
    EXPECT_EQ(plain(param::regsplit), 40);
    EXPECT_EQ(plain(param::insplit), 10);
    EXPECT_EQ(plain(param::qscale), 3);
    EXPECT_EQ(plain(param::mode), 1);
    EXPECT_EQ(plain(param::bypass), 1); // absent: kept
    EXPECT_EQ(plain(param::panic), 0);  // never restored on
    EXPECT_EQ(plain(param::limrange), 1);

    // Stored values of panic and limrange do not count either.
    ASSERT_TRUE(load(state_doc("panic=\"1\" limrange=\"0\" bypass=\"0\"")));
    EXPECT_EQ(plain(param::panic), 0);
    EXPECT_EQ(plain(param::limrange), 1);
    EXPECT_EQ(plain(param::bypass), 0);
}

TEST_F(Documents, RootWithoutAttributesStillAppliesTheFixedRules) {
    processor.params.set_plain(param::insplit, 10);
    processor.params.set_plain(param::strum, 500);
    processor.params.set_plain(param::panic, 1);
    processor.params.set_plain(param::limrange, 0);
    // Swapping needs at least one end in the document. With neither stored, the pair 100 and 20
    // stays as it is.
    processor.params.set_plain(param::lownote, 100); // reversed range, left alone
    processor.params.set_plain(param::highnote, 20);
    processor.keyswitch_count = 3;
    processor.link_midi_cc(9, "style");
    ui.ThemeIsLight = true;

    // The only content is a child element, which shows that children are applied even when the
    // root has no attributes. The link on controller 9 must go, from both the map and the cache,
    // since loaded links replace the old ones.
    ASSERT_TRUE(load("<TonwickState><MidiLink cc=\"4\" param=\"mode\"/></TonwickState>"));
    EXPECT_EQ(plain(param::insplit), 10);
    EXPECT_EQ(plain(param::strum), 0);
    EXPECT_EQ(plain(param::panic), 0);
    EXPECT_EQ(plain(param::limrange), 1);
    EXPECT_EQ(plain(param::lownote), 100);
    EXPECT_EQ(plain(param::highnote), 20);
    EXPECT_EQ(processor.keyswitch_count, 12);
    EXPECT_EQ(processor.midi_links, (std::map<std::int32_t, std::string>{{4, "mode"}}));
    EXPECT_FALSE(processor.cc_cache[9].valid);
    EXPECT_TRUE(ui.ThemeIsLight);
    EXPECT_EQ(processor.state_load_counter, 1u);
}

TEST_F(Documents, ReversedOutputRangeIsSwapped) {
    struct Case {
        const char* attributes;
        float low, high;
    };
    // In the last row 1.0 gives a low note of 127, which is above the high note of 108 already in
    // use. The swap then changes both ends, including the one the document never mentioned.
    const Case cases[] = {
        {"lownote=\"0.9\" highnote=\"0.1\"", 13, 114},
        {"lownote=\"0.1\" highnote=\"0.9\"", 13, 114},
        {"lownote=\"0.5\" highnote=\"0.5\"", 64, 64},
        // Only one end stored: compared with the other end in use (108).
        {"lownote=\"1.0\"", 108, 127},
    };
    for (const Case& c : cases) {
        Processor p;
        UiSettings u;
        ASSERT_TRUE(state::load_xml_state(p, u, state_doc(c.attributes)));
        EXPECT_EQ(p.params.raw(param::lownote), c.low) << c.attributes;
        EXPECT_EQ(p.params.raw(param::highnote), c.high) << c.attributes;
    }
}

TEST_F(Documents, ViewSettingsFromTheStateWithTheWindowSizeKeptShowable) {
    // The writer leaves WindowSizePercent out of a state, yet a document that has one is still
    // obeyed within limits. Flags accept words as well as digits: "false" is off, "yes" is on.
    ASSERT_TRUE(load(state_doc("KeyboardVisible=\"false\" ThemeIsLight=\"yes\" "
                               "PerformanceMode=\"1\" LowestVisibleKey=\"-500\" "
                               "LowestVisibleKeyOutput=\"900\" WindowSizePercent=\"100000\"")));
    EXPECT_FALSE(ui.KeyboardVisible);
    EXPECT_TRUE(ui.ThemeIsLight);
    EXPECT_TRUE(ui.PerformanceMode);
    // The scroll positions are stored as read; the editor limits them.
    EXPECT_EQ(ui.LowestVisibleKey, -500);
    EXPECT_EQ(ui.LowestVisibleKeyOutput, 900);
    EXPECT_EQ(ui.WindowSizePercent, UiSettings::MAX_WINDOW_PERCENT);

    ASSERT_TRUE(load(state_doc("WindowSizePercent=\"5\"")));
    EXPECT_EQ(ui.WindowSizePercent, UiSettings::MIN_WINDOW_PERCENT);
    ASSERT_TRUE(load(state_doc("WindowSizePercent=\"125\"")));
    EXPECT_EQ(ui.WindowSizePercent, 125);

    // Absent view settings stay as they are.
    ASSERT_TRUE(load(state_doc("mode=\"0\"")));
    EXPECT_FALSE(ui.KeyboardVisible);
    EXPECT_EQ(ui.LowestVisibleKey, -500);
    EXPECT_EQ(ui.WindowSizePercent, 125);
}

TEST_F(Documents, MidiLinksAreReplacedByTheLoadedOnes) {
    // Its controller is absent from the document, so it shows whether old links are dropped or
    // merged.
    processor.link_midi_cc(60, "qscale");
    ASSERT_TRUE(load("<TonwickState>"
                     "<MidiLink cc=\"5\" param=\"style\"/>"
                     "<MidiLink cc=\"5\" param=\"mode\"/>"
                     "<MidiLink param=\"lock\"/>"
                     "<MidiLink cc=\"3\" param=\"bypass\"/>"
                     "<MidiLink cc=\"300\" param=\"style\"/>"
                     "<MidiLink cc=\"8\" param=\"Style\"/>"
                     "<MidiLink cc=\"9\"/>"
                     "</TonwickState>"));
    // A link without cc lands on controller 0, and one without param is kept with an empty name.
    // Of the two links for controller 5 the later one wins. Number 300 and the wrongly cased
    // "Style" are stored too, although neither can act.
    const std::map<std::int32_t, std::string> expected = {
        {0, "lock"}, {3, "bypass"}, {5, "mode"}, {8, "Style"}, {9, ""}, {300, "style"}};
    EXPECT_EQ(processor.midi_links, expected);

    // Only links that name a real target become valid in the cache. "Style" and the empty name
    // match nothing, as ids are case sensitive, and 300 is beyond the 128 controllers.
    std::array<bool, 128> valid{};
    valid[0] = valid[3] = valid[5] = true;
    for (std::size_t cc = 0; cc < 128; ++cc)
        EXPECT_EQ(processor.cc_cache[cc].valid, valid[cc]) << cc;
    EXPECT_EQ(processor.cc_cache[5].target, param::mode);
    EXPECT_EQ(processor.cc_cache[0].target, param::lock);

    // Links that name nothing are written out again.
    const Element root = state::state_element(processor, ui);
    // One layout element plus six links makes seven children, so a save after the load loses none
    // of the links that do nothing.
    EXPECT_EQ(root.children.size(), 1u + expected.size());
}

TEST_F(Documents, StrumKeysStateAndCounterFollowEveryLoad) {
    ASSERT_TRUE(load(state_doc("strumkeys=\"1\"")));
    EXPECT_TRUE(processor.strum_keys_was_on);
    // 0.4 counts as off, so the flag follows the on/off reading of the value and not merely
    // whether it is above zero.
    ASSERT_TRUE(load(state_doc("strumkeys=\"0.4\"")));
    EXPECT_FALSE(processor.strum_keys_was_on);
    EXPECT_EQ(processor.state_load_counter, 2u);

    // The counter is unsigned and wraps from its maximum to 0. Code that watches it can rely on it
    // changing with a load, but not on it growing.
    processor.state_load_counter = std::numeric_limits<std::uint32_t>::max();
    ASSERT_TRUE(load("<TonwickState/>"));
    EXPECT_EQ(processor.state_load_counter, 0u);
}

TEST_F(Documents, RejectedDocumentsChangeNothing) {
    // With everything away from the defaults, a rejected load that reset something first would
    // show up in the comparison.
    customise();
    const Snapshot before(processor, ui);
    // Two of these break off only after a valid start, one inside an attribute and one after a
    // complete MidiLink. They show that the whole text must parse before anything is applied. The
    // last one shows that the root name is case sensitive.
    for (const char* text : {"<Foo bypass=\"0\"/>", "", "not xml", "<TonwickState mode=\"1",
                             "<TonwickState mode=\"1\"><MidiLink/>", "<tonwickstate/>"}) {
        EXPECT_FALSE(load(text)) << text;
        EXPECT_EQ(Snapshot(processor, ui), before) << text;
    }
    // The text ends at the first 0 byte, so this is an empty document and the '<' behind it is not
    // looked at.
    const std::uint8_t nothing[] = {0, '<'};
    EXPECT_FALSE(state::set_state_information(processor, ui, nothing, sizeof nothing));
    // A null pointer with length 0 must be refused like an empty document.
    EXPECT_FALSE(state::set_state_information(processor, ui, nullptr, 0));
    EXPECT_EQ(Snapshot(processor, ui), before);
}

TEST_F(Documents, StateBytesAreReadUpToTheirFirstZero) {
    std::string text = state_doc("mode=\"1\"");
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    // Read together with the real document, this tail would add a second root element, so success
    // shows that reading stopped at the 0.
    for (char c : std::string("<Foo/> and whatever the host appends"))
        bytes.push_back(c);
    ASSERT_TRUE(state::set_state_information(processor, ui, bytes.data(), bytes.size()));
    EXPECT_EQ(plain(param::mode), 1);

    // Without a 0 byte every byte counts.
    Processor p;
    const std::string plain_text = state_doc("mode=\"1\"");
    // The length passed is that of the text alone, so the loader must go by the size and not
    // depend on a closing 0.
    ASSERT_TRUE(state::set_state_information(
        p, ui, reinterpret_cast<const std::uint8_t*>(plain_text.data()), plain_text.size()));
    EXPECT_EQ(p.params.raw(param::mode), 1);
}

TEST_F(Documents, BadUtf8NeverBreaksAState) {
    // Bytes that are not UTF-8, in a link and in an attribute the loader
    // ignores, still give a readable document with U+FFFD in their place.
    const std::string text = "<TonwickState mode=\"1\" Note=\"\xC3\x28\">"
                             "<MidiLink cc=\"4\" param=\"st\xFFyle\"/></TonwickState>";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    ASSERT_TRUE(state::set_state_information(processor, ui, bytes.data(), bytes.size()));
    EXPECT_EQ(plain(param::mode), 1);
    // EF BF BD is U+FFFD in UTF-8. The repaired name is stored, but it matches no parameter, which
    // is why the cache entry below stays invalid.
    EXPECT_EQ(processor.midi_links.at(4), "st\xEF\xBF\xBDyle");
    EXPECT_FALSE(processor.cc_cache[4].valid);

    // A link id with bad bytes is written as U+FFFD and reads back the same.
    Processor source;
    source.link_midi_cc(7, "lock\x80");
    const std::string written = state::state_element(source, ui).to_xml();
    // The writer puts the character out as a numeric reference, 65533 being 0xFFFD in decimal. The
    // original byte 0x80 is lost at this point, and what reads back is the replacement.
    EXPECT_NE(written.find("<MidiLink cc=\"7\" param=\"lock&#65533;\"/>"), std::string::npos);
    Processor target;
    ASSERT_TRUE(state::load_xml_state(target, ui, written));
    EXPECT_EQ(target.midi_links.at(7), "lock\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// Presets

TEST_F(Documents, PresetHoldsTheSoundAndTheLinksOnly) {
    processor.link_midi_cc(11, "strumtilt");
    const std::string text = state::get_xml_preset_state(processor, ui);
    const std::optional<Element> root = Element::parse(text);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "TonwickState");
    // Compared with a full state, bypass, panic and limrange are missing, along with the view
    // settings and the layout element. StateVersion and StyleCount stay, so the style in a preset
    // can be converted like the one in a state.
    const std::vector<std::string> expected = {
        "insplit",    "ininvert",  "intrans", "ksstart",      "mode",
        "style",      "expand",    "buffer",  "strum",        "strumdir",
        "strumshape", "strumtilt", "lock",    "strumkeys",    "strumstart",
        "strumhold",  "regsplit",  "maxhigh", "maxlow",       "lownote",
        "highnote",   "qroot",     "qscale",  "StateVersion", "StyleCount"};
    EXPECT_EQ(attribute_names(*root), expected);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].name, "MidiLink");
    EXPECT_EQ(root->children[0].get("param"), "strumtilt");
    // Written by the same writer: the declaration, then the root.
    EXPECT_EQ(text.rfind(DECLARATION + "<TonwickState insplit=\"0.6220472455024719\"", 0), 0u);
}

TEST_F(Documents, PresetLoadKeepsWhatBelongsToTheInstance) {
    Processor source;
    UiSettings source_ui;
    source.params.set_plain(param::style, 14);
    source.params.set_plain(param::strum, 120);
    source.link_midi_cc(30, "strum");
    const std::string preset = state::get_xml_preset_state(source, source_ui);

    customise();
    // Plain values between 0 and 1 are kept by switches, so both are left half way on purpose.
    // After the load 0.7 must have become 1 and 0.3 must have become 0.
    processor.params.set_plain(param::bypass, 0.7f);
    processor.params.set_plain(param::panic, 0.3f);
    // 40 is outside the sixteen styles. The layout is carried over the preset load but brought
    // into range on the way, so slot 0 comes back as 15, the last style.
    processor.keyswitch_styles[0] = 40; // set behind the layout functions' back
    const UiSettings view = ui;
    state::load_xml_preset_state(processor, ui, preset);

    EXPECT_EQ(plain(param::style), 14);
    EXPECT_EQ(plain(param::strum), 120);
    // The source never touched insplit, so its default of 79 is in the preset and replaces the
    // customised 50. A preset sets all the sound parameters, not just those that were changed.
    EXPECT_EQ(plain(param::insplit), 79); // the preset's own value
    EXPECT_EQ(plain(param::bypass), 1);   // snapped to on/off
    EXPECT_EQ(plain(param::panic), 0);
    EXPECT_EQ(plain(param::limrange), 1);
    EXPECT_EQ(processor.keyswitch_styles, layout({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(processor.keyswitch_count, 5);
    EXPECT_EQ(ui, view);
    // MIDI learn comes from the preset.
    EXPECT_EQ(processor.midi_links, (std::map<std::int32_t, std::string>{{30, "strum"}}));
    EXPECT_TRUE(processor.cc_cache[30].valid);
    EXPECT_FALSE(processor.cc_cache[21].valid);
    // A preset counts as one load, just like a state.
    EXPECT_EQ(processor.state_load_counter, 1u);
    EXPECT_FALSE(processor.strum_keys_was_on);
}

TEST_F(Documents, PresetWithViewAndLayoutStillLeavesThemAlone) {
    // A whole state document used as a preset.
    const std::string text =
        "<TonwickState bypass=\"1\" panic=\"1\" ThemeIsLight=\"1\" WindowSizePercent=\"180\" "
        "StateVersion=\"2\"><KeyswitchLayout count=\"1\" styles=\"9\"/></TonwickState>";
    // The document asks for bypass and panic on, a light theme and a one-key layout. A preset load
    // ignores all of these and keeps the values of the fresh processor and UI.
    state::load_xml_preset_state(processor, ui, text);
    EXPECT_EQ(plain(param::bypass), 0);
    EXPECT_EQ(plain(param::panic), 0);
    EXPECT_EQ(ui, UiSettings{});
    EXPECT_EQ(processor.keyswitch_styles, FRESH_LAYOUT);
    EXPECT_EQ(processor.keyswitch_count, 12);
}

TEST_F(Documents, UnreadablePresetOnlySnapsTheSwitches) {
    customise();
    processor.params.set_plain(param::bypass, 0.7f);
    processor.params.set_plain(param::panic, 0.3f);
    processor.params.set_plain(param::limrange, 0);
    // The expected result is built by editing a copy. Its load counter is left alone, so the final
    // comparison also requires that an unreadable preset is not counted as a load.
    Snapshot expected(processor, ui);
    expected.params.set_plain(param::bypass, 1);
    expected.params.set_plain(param::panic, 0);
    expected.params.set_plain(param::limrange, 1);

    state::load_xml_preset_state(processor, ui, "<Preset/>");
    EXPECT_EQ(Snapshot(processor, ui), expected);
}

// ---------------------------------------------------------------------------
// UI state

TEST_F(Documents, UiStateDocumentOfTheDefaults) {
    // Unlike the state, this document includes the window size. Continuation lines are indented by
    // 9 spaces, the width of "<UIState ".
    EXPECT_EQ(state::ui_state_xml(ui), DECLARATION +
                                           "<UIState KeyboardVisible=\"1\" LowestVisibleKey=\"48\" "
                                           "LowestVisibleKeyOutput=\"48\"\r\n"
                                           "         WindowSizePercent=\"100\" ThemeIsLight=\"0\" "
                                           "PerformanceMode=\"0\"/>\r\n");
}

TEST_F(Documents, UiStateRoundTripsAndMissingFieldsTakeDefaults) {
    // Each field differs from its default, so a field lost in writing or reading would show.
    UiSettings custom;
    custom.KeyboardVisible = false;
    custom.LowestVisibleKey = 24;
    custom.LowestVisibleKeyOutput = 72;
    custom.WindowSizePercent = 175;
    custom.ThemeIsLight = true;
    custom.PerformanceMode = true;
    state::load_ui_state_xml(ui, state::ui_state_xml(custom));
    EXPECT_EQ(ui, custom);

    // ui still holds the custom values here, so the other five fields have to be actively set back
    // to their defaults.
    state::load_ui_state_xml(ui, "<UIState ThemeIsLight=\"1\"/>");
    UiSettings expected;
    expected.ThemeIsLight = true;
    EXPECT_EQ(ui, expected);

    state::load_ui_state_xml(ui, "<UIState/>");
    EXPECT_EQ(ui, UiSettings{});
}

TEST_F(Documents, UiStateWithAnotherRootOrNoDocumentIsIgnored) {
    // The settings differ from the defaults, so both a reset and an applied ThemeIsLight="0" would
    // be noticed.
    ui.ThemeIsLight = true;
    ui.LowestVisibleKey = 12;
    const UiSettings before = ui;
    for (const char* text :
         {"<Foo ThemeIsLight=\"0\"/>", "", "<UIState ThemeIsLight=\"0", "<uistate/>"}) {
        state::load_ui_state_xml(ui, text);
        EXPECT_EQ(ui, before) << text;
    }
}

TEST_F(Documents, UiStateFieldTexts) {
    struct Case {
        const char* attributes;
        bool keyboard_visible;
        std::int32_t window;
        std::int32_t lowest;
    };
    // Each row changes one field and expects the defaults true, 100 and 48 for the others. Numbers
    // drop their fraction, so 130.7 is 130, and "abc" reads as 0, which the window limit raises to
    // 75. 4294967297 is 2^32 + 1 and keeps only its low 32 bits, giving 1.
    const Case cases[] = {
        {"KeyboardVisible=\"false\"", false, 100, 48},
        {"KeyboardVisible=\"0\"", false, 100, 48},
        {"KeyboardVisible=\"Yes\"", true, 100, 48},
        {"KeyboardVisible=\"\"", false, 100, 48},
        {"KeyboardVisible=\"  true\"", true, 100, 48},
        // The window is kept showable; the other numbers are stored as read.
        {"WindowSizePercent=\"100000\"", true, 200, 48},
        {"WindowSizePercent=\"200\"", true, 200, 48},
        {"WindowSizePercent=\"74\"", true, 75, 48},
        {"WindowSizePercent=\"-3\"", true, 75, 48},
        {"WindowSizePercent=\"abc\"", true, 75, 48},
        {"WindowSizePercent=\"130.7\"", true, 130, 48},
        {"LowestVisibleKey=\"-20\"", true, 100, -20},
        {"LowestVisibleKey=\"4294967297\"", true, 100, 1},
    };
    for (const Case& c : cases) {
        UiSettings u;
        state::load_ui_state_xml(u, std::string("<UIState ") + c.attributes + "/>");
        EXPECT_EQ(u.KeyboardVisible, c.keyboard_visible) << c.attributes;
        EXPECT_EQ(u.WindowSizePercent, c.window) << c.attributes;
        EXPECT_EQ(u.LowestVisibleKey, c.lowest) << c.attributes;
    }
}

// ---------------------------------------------------------------------------
// Keyswitch layouts

TEST_F(Documents, KeyswitchLayoutDocumentOfAFreshProcessor) {
    EXPECT_EQ(state::keyswitch_layout_xml(processor),
              DECLARATION +
                  "<KeyswitchLayout count=\"12\" styles=\"0,1,2,3,4,5,6,7,8,9,10,11\"/>\r\n");
    processor.keyswitch_styles = layout({15, 0, 7});
    processor.keyswitch_count = 3;
    const Element e = state::keyswitch_element(processor);
    EXPECT_EQ(attribute_names(e), (std::vector<std::string>{"count", "styles"}));
    EXPECT_EQ(e.get("count"), "3");
    // All twelve slots are written although count is 3, so styles beyond the active ones are not
    // lost in a save.
    EXPECT_EQ(e.get("styles"), "15,0,7,0,0,0,0,0,0,0,0,0");
    EXPECT_TRUE(e.children.empty());
}

TEST_F(Documents, KeyswitchLayoutPiecesAndCounts) {
    const auto start = layout({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    struct Case {
        const char* attributes;
        std::array<std::int32_t, 12> styles;
        std::int32_t count;
    };
    // The list is split at commas, each piece is read as an integer and limited to 0..15:
    // "20,-1,x" gives 15, 0, 0. An empty piece is 0, so "5," sets two slots and an empty list sets
    // one. Pieces past the twelfth are dropped, and slots without a piece keep their style. A
    // count is limited to 1..12, and the first of two equal attributes wins.
    const Case cases[] = {
        {"styles=\"7,8,11\" count=\"3\"", layout({7, 8, 11, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 3},
        {"styles=\"20,-1,x\"", layout({15, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 12},
        {"count=\"0\"", start, 1},
        {"count=\"99\"", start, 12},
        {"count=\"-4\"", start, 1},
        {"", start, 12},
        {"styles=\"0,1,2,3,4,5,6,7,8,9,10,11,12,13\"", FRESH_LAYOUT, 12},
        {"styles=\"5,\"", layout({5, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 12},
        {"styles=\"\"", layout({0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 12},
        {"styles=\" 3 , 4\t,,2x\"", layout({3, 4, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1}), 12},
        {"styles=\"6\" styles=\"9\" count=\"2\" count=\"5\"",
         layout({6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 2},
    };
    for (const Case& c : cases) {
        Processor p;
        p.keyswitch_styles = start;
        // A document without a count must turn this 4 into 12, so a missing count means all slots
        // and not the number in use.
        p.keyswitch_count = 4;
        ASSERT_TRUE(state::load_keyswitch_layout_xml(p, std::string("<KeyswitchLayout ") +
                                                            c.attributes + "/>"))
            << c.attributes;
        EXPECT_EQ(p.keyswitch_styles, c.styles) << c.attributes;
        EXPECT_EQ(p.keyswitch_count, c.count) << c.attributes;
    }
}

TEST_F(Documents, KeyswitchLayoutOfAnotherDocumentIsRefused) {
    processor.keyswitch_styles = layout({4, 4, 4});
    processor.keyswitch_count = 3;
    for (const char* text : {"<UIState KeyboardVisible=\"1\"/>", "", "<KeyswitchLayout count=\"2",
                             "<keyswitchlayout count=\"2\"/>"}) {
        EXPECT_FALSE(state::load_keyswitch_layout_xml(processor, text)) << text;
        EXPECT_EQ(processor.keyswitch_styles, layout({4, 4, 4})) << text;
        EXPECT_EQ(processor.keyswitch_count, 3) << text;
    }
    // The element function checks the name itself, so callers that already hold a parsed element
    // are refused in the same way as those passing text.
    EXPECT_FALSE(state::apply_keyswitch_element(processor, Element("Layout")));
    EXPECT_EQ(processor.keyswitch_count, 3);

    // Its own document reads back.
    Processor copy;
    ASSERT_TRUE(state::load_keyswitch_layout_xml(copy, state::keyswitch_layout_xml(processor)));
    // The copy starts from the fresh layout, so even the nine zeros behind the three active styles
    // must have come from the document.
    EXPECT_EQ(copy.keyswitch_styles, processor.keyswitch_styles);
    EXPECT_EQ(copy.keyswitch_count, 3);
}

} // namespace
