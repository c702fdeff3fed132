// The portable editor with a fake toolkit and a fake host over a real engine:
// sizing, the page's scheme and start-up scripts, the bridge's messages, the
// state push and the editor's life through the gui extension.

#include "editor_fakes.h"
#include "page_events.h"

#include "bridge.h"
#include "chord.h"
#include "documents.h"
#include "editor.h"
#include "program.h"
#include "sizing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using editor::json;
using editor::Size;
using fakes::decode;
using fakes::decode_all;
using fakes::ids_of;
using fakes::Sent;
namespace fs = std::filesystem;

namespace {

// Most tests follow one loop: change the engine or hand the editor a page message, let it poll,
// then compare the decoded scripts the fake toolkit recorded. Reading those scripts, or the
// engine's gestures, also empties them, so each step sees only what happened since the last read.
// EditorTest calls editor::Inner directly, UpdateEditorTest adds update workers that wait in a
// queue, and GuiTest goes through the plug-in's C function tables and the host's timers. Engine
// changes are made under the shared lock, which is released before the editor polls.
const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

// An open editor over a fresh engine, its view built and primed.
class EditorTest : public ::testing::Test {
  public:
    // Builds the editor without the gui extension. The order matters: the engine is prepared
    // first, the parent window is set before the view is built in it, and the script list is
    // emptied last so that no test sees output from the set-up.
    void SetUp() override {
        {
            // The guard lives only in this block, so the engine is free again when the editor is
            // made over it. The 48 kHz rate is what the capture test relies on when it counts 48
            // samples as one millisecond.
            auto engine = shared->lock();
            engine->processor.prepare_to_play(48000.0);
        }
        inner = std::make_shared<editor::Inner>(shared, host.ptr(), kit);
        inner->parent = 0x400001;
        inner->try_build_webview();
        ASSERT_TRUE(inner->web_view);
        kit.scripts.clear();
    }
    // Everything sent since the last call.
    std::vector<Sent> sent() {
        // Decodes before clearing. Since the list is emptied, calling this twice in a row gives
        // the messages once and then nothing; a test that needs them twice has to keep the result.
        auto out = decode_all(kit.scripts);
        kit.scripts.clear();
        return out;
    }
    // One push as the timer makes it. poll(true) sends what changed since the last poll, while
    // poll(false), used when a view is primed, takes the present state as known without announcing
    // it.
    std::vector<Sent> tick() {
        inner->poll(true);
        return sent();
    }
    // Runs one block of 256 frames with all the messages at offset 0. The output is dropped,
    // because the tests read the processor's snapshots instead. Notes stay held between calls, so
    // a chord started in one call needs its note-offs in a later one.
    void play(const std::vector<MidiMessage>& messages) {
        auto engine = shared->lock();
        MidiBuffer in = MidiBuffer::with_capacity(64);
        for (const MidiMessage& m : messages)
            in.add(m, 0);
        MidiBuffer out = MidiBuffer::with_capacity(512);
        engine->processor.process_block_into(in, 256, 2, out);
    }
    // Reads the parameter's value in its own units, not scaled to 0..1: strum gives 500, not 0.5.
    // The temporary guard is released at the end of the statement.
    float plain(std::size_t row) { return shared->lock()->processor.params.raw(row); }
    // Takes and clears the queue under one lock, so no gesture is lost or reported twice between
    // the copy and the clear.
    std::vector<Gesture> gestures() {
        auto engine = shared->lock();
        auto g = engine->gestures;
        engine->gestures.clear();
        return g;
    }

    // Members are destroyed in reverse order, so inner goes first and the toolkit and host it was
    // given outlive it. Keep both fakes declared above it.
    fakes::FakeToolkit kit;
    fakes::FakeHost host;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<editor::Inner> inner;
};

} // namespace

// ---------------------------------------------------------------------------
// Sizing

TEST(Sizing, OpeningSizesFollowThePercentAndTheKeyboards) {
    // Each row goes through opening_percent and then size_for_percent. The base is 920 wide and
    // 760 high with keyboards, 616 without. At 75 percent that gives 920 * 0.75 = 690, and 570 or
    // 462 high. A stored 50 falls back to 100, whereas a stored 250 is capped at 200.
    struct Case {
        std::int32_t stored;
        bool keyboards;
        Size size;
    } cases[] = {
        {100, true, {920, 760}},   {100, false, {920, 616}},  {75, true, {690, 570}},
        {75, false, {690, 462}},   {200, true, {1840, 1520}}, {200, false, {1840, 1232}},
        {50, true, {920, 760}},    // below 75 counts as 100
        {250, true, {1840, 1520}}, // above 200 is capped
        {150, true, {1380, 1140}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(editor::size_for_percent(editor::opening_percent(c.stored), c.keyboards), c.size)
            << c.stored << (c.keyboards ? " with" : " without") << " keyboards";
}

// Host widths are treated differently from stored percents: a width that is too small is raised to
// the 75 percent width of 690, not reset to 100 percent.
TEST(Sizing, HostRequestsKeepTheWidthInRangeAndTheHeightFollows) {
    // The width is first held within 690..1840, then the height is worked out from it. For 1000
    // that is 1000 * 760 / 920 = 826.09, so 826 with keyboards, and 1000 * 616 / 920 = 669.57, so
    // 670 without.
    struct Case {
        std::uint32_t width;
        bool keyboards;
        Size size;
    } cases[] = {
        {500, true, {690, 570}},    {3000, true, {1840, 1520}}, {1000, true, {1000, 826}},
        {1000, false, {1000, 670}}, {0, true, {690, 570}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(editor::adjust_size(c.width, c.keyboards, 1.0), c.size) << c.width;

    // The percent is the width over 920, rounded and held within 75..200: 1000 / 920 = 1.087 gives
    // 109, 600 would be 65 but gives 75, and 2000 would be 217 but gives 200.
    struct Percent {
        std::uint32_t width;
        std::int32_t percent;
    } percents[] = {{1000, 109}, {600, 75}, {2000, 200}, {920, 100}, {0, 75}};
    for (const Percent& p : percents)
        EXPECT_EQ(editor::percent_for_width(p.width, 1.0), p.percent) << p.width;

    // Covers the values for which a plain cast from floating point to unsigned is undefined in
    // C++: negative and NaN become 0, and too large a value becomes the greatest 32-bit one.
    // Halves round up, so 2.5 gives 3.
    EXPECT_EQ(editor::round_u32(-3.0), 0u);
    EXPECT_EQ(editor::round_u32(std::nan("")), 0u);
    EXPECT_EQ(editor::round_u32(1e12), 4294967295u);
    EXPECT_EQ(editor::round_u32(2.5), 3u);
}

// ---------------------------------------------------------------------------
// The page's start-up scripts

TEST(Scripts, StartUpScriptsCarryTheInitialisationData) {
    // The tests below address scripts by position, so adding or moving a start-up script means
    // changing the count and the indices here. The two bridge scripts come first and the drag
    // script last, with the initialisation data between them.
    auto scripts = editor::init_scripts(false);
    ASSERT_EQ(scripts.size(), 10u);
    EXPECT_EQ(scripts[0], editor::BRIDGE_PRELUDE);
    EXPECT_EQ(scripts[1], editor::FRONTEND_BRIDGE);
    // The lists are compared as exact text, so both the names and their order are fixed. The names
    // are the tail of the event ids the page uses: "lock" here is "__juce__comboBoxlock" in the
    // list of registered events.
    EXPECT_EQ(scripts[2],
              "window.__JUCE__.initialisationData.__juce__comboBoxes = "
              "[\"lock\",\"strumdir\",\"style\",\"mode\",\"quantizeroot\",\"quantizescale\"];");
    EXPECT_TRUE(scripts[3].starts_with("window.__JUCE__.initialisationData.__juce__functions = "
                                       "[\"getKeyswitchLayout\",\"setKeyswitchLayout\","));
    EXPECT_TRUE(scripts[3].ends_with(",\"resetMidiCapture\",\"beginMidiDrag\"];"));
    EXPECT_EQ(scripts[4], "window.__JUCE__.initialisationData.__juce__platform = [\"linux\"];");
    EXPECT_EQ(scripts[5],
              "window.__JUCE__.initialisationData.__juce__sliders = [\"strumstart\",\"strum\","
              "\"strumshape\",\"strumtilt\",\"insplit\",\"intrans\",\"ksstart\",\"regsplit\","
              "\"buffer\",\"maxlow\",\"maxhigh\",\"lowlimit\",\"highlimit\"];");
    EXPECT_EQ(scripts[6], "window.__JUCE__.initialisationData.__juce__toggles = [\"strumkeys\","
                          "\"strumhold\",\"ininvert\",\"expand\",\"bypass\",\"limitrange\"];");
    EXPECT_EQ(scripts[7], "window.__JUCE__.initialisationData.isStandalone = [false];");
    // One id for each control, its kind in front of its name, followed by the id for function
    // calls. The kinds are mixed here (combo box, toggle, slider), unlike in the separate lists
    // above.
    EXPECT_TRUE(scripts[8].starts_with(
        "window.__JUCE__.initialisationData.__juce__registeredGlobalEventIds "
        "= [\"__juce__comboBoxlock\",\"__juce__togglestrumkeys\","
        "\"__juce__sliderstrumstart\","));
    EXPECT_TRUE(scripts[8].ends_with(",\"__juce__comboBoxquantizescale\",\"__juce__invoke\"];"));
    EXPECT_EQ(scripts[9], editor::DRAG_SCRIPT);
    // The standalone flag reaches the page only as data in this script, as a one-element array
    // like the platform entry.
    EXPECT_EQ(editor::init_scripts(true)[7],
              "window.__JUCE__.initialisationData.isStandalone = [true];");
}

// The payload is escaped twice: once as JSON, then as a JavaScript string in single quotes. One
// backslash in the name becomes two in the JSON and four in the script, and an apostrophe gains a
// backslash. U+2028 and U+2029 are written as escapes, because older JavaScript takes them as line
// ends inside a string literal.
TEST(Scripts, EmitEscapesForASingleQuotedString) {
    json names = json::array({"It's", "back\\slash", "line\xE2\x80\xA8sep\xE2\x80\xA9"});
    EXPECT_EQ(editor::emit_script("presetListChanged", names),
              "window.__JUCE__.backend.emitByBackend(\"presetListChanged\", "
              "'[\"It\\'s\",\"back\\\\\\\\slash\",\"line\\u2028sep\\u2029\"]');");
    // The event id is JSON-escaped; invalid UTF-8 is replaced, never thrown.
    EXPECT_EQ(editor::emit_script("a\"b", json("\xFF")),
              "window.__JUCE__.backend.emitByBackend(\"a\\\"b\", '\"\xEF\xBF\xBD\"');");
    // Round trip through the test's own unescaping.
    Sent s = decode(editor::emit_script("x", names));
    // Undoing the quoting and parsing the JSON must give back the very names put in, line
    // separators included. This catches an escape that looks right as text but changes the value.
    EXPECT_EQ(json::parse(s.payload), names);
}

TEST(Scripts, ABatchKeepsEachEventInItsOwnTryBlock) {
    // Several events go to the page in one script. With a try block around each, an exception in
    // the handler of a() is logged to the console and b() still runs.
    std::string batch = editor::batch_script({"a();", "b();"});
    EXPECT_EQ(batch, "try { a(); } catch (e) { console.error(e); }\n"
                     "try { b(); } catch (e) { console.error(e); }\n");
}

// ---------------------------------------------------------------------------
// The bridge: one table of page messages and what they do

TEST_F(EditorTest, PageMessagesAndWhatTheyDo) {
    // The numbers depend on each other: (100 - 5) / 0.01 + 1 = 9501 steps. The interval is the
    // float 0.01 widened to double, hence its long tail. Payloads are compared as text, so the
    // keys have to stand in alphabetical order, as the editor writes them.
    const std::string buffer_properties =
        "{\"end\":100.0,\"eventType\":\"propertiesChanged\",\"interval\":0.009999999776482582,"
        "\"label\":\"\",\"name\":\"" +
        std::string(PARAM_SPECS[param::buffer].name) +
        "\",\"numSteps\":9501,\"parameterIndex\":9,\"skew\":1.0,\"start\":5.0}";
    // What one message must cause: scripts sent to the page, flush requests to the host, and
    // gestures as pairs of parameter row and begin flag. A field left out expects nothing, so a
    // short row still asserts that no flush and no gesture took place.
    struct Case {
        const char* name;
        std::string message;
        std::vector<Sent> sent;
        int flushes = 0;
        std::vector<std::pair<std::size_t, bool>> gestures = {};
        std::function<void(EditorTest&)> check = nullptr;
    };
    // The rows share one editor and run in order, so some depend on those before: "second drag
    // start" is ignored because the drag is already open, and "unmatched drag end" because the row
    // before closed it. Combo values run 0..1 over the choices; with the two of mode, 0.5 rounds
    // to choice 0, already in force, and 0.75 to choice 1. The malformed, oversized and too deeply
    // nested messages get no answer at all, not even a null result.
    std::vector<Case> cases = {
        {"unknown function",
         R"({"eventId":"__juce__invoke","payload":{"name":"nope","params":[],"resultId":7}})",
         {{"__juce__complete", R"({"promiseId":7,"result":null})"}}},
        {"no resultId",
         R"({"eventId":"__juce__invoke","payload":{"name":"nope"}})",
         {{"__juce__complete", R"({"promiseId":null,"result":null})"}}},
        {"payload not an object",
         R"({"eventId":"__juce__invoke","payload":[1,2]})",
         {{"__juce__complete", R"({"promiseId":null,"result":null})"}}},
        {"a known function",
         R"({"eventId":"__juce__invoke","payload":{"name":"getCurrentPreset","params":[],"resultId":"a"}})",
         {{"__juce__complete", R"({"promiseId":"a","result":""})"}}},
        {"initial update of a slider",
         R"({"eventId":"__juce__sliderbuffer","payload":{"eventType":"requestInitialUpdate"}})",
         {{"__juce__sliderbuffer", buffer_properties},
          {"__juce__sliderbuffer", R"({"eventType":"valueChanged","value":30.0})"}}},
        {"initial update of a toggle",
         R"({"eventId":"__juce__togglebypass","payload":{"eventType":"requestInitialUpdate"}})",
         {{"__juce__togglebypass", "{\"eventType\":\"propertiesChanged\",\"name\":\"" +
                                       std::string(PARAM_SPECS[param::bypass].name) +
                                       "\",\"parameterIndex\":0}"},
          {"__juce__togglebypass", R"({"eventType":"valueChanged","value":false})"}}},
        {"slider value",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"valueChanged","value":500}})",
         {},
         1,
         {},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::strum), 500.0f); }},
        {"slider value already in force",
         R"({"eventId":"__juce__sliderbuffer","payload":{"eventType":"valueChanged","value":30}})",
         {},
         0},
        {"slider value beyond float",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"valueChanged","value":1e300}})",
         {},
         1,
         {},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::strum), 1000.0f); }},
        {"slider value of the wrong type",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"valueChanged","value":"700"}})",
         {},
         0},
        {"toggle on",
         R"({"eventId":"__juce__togglebypass","payload":{"eventType":"valueChanged","value":true}})",
         {},
         1,
         {{param::bypass, true}, {param::bypass, false}},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::bypass), 1.0f); }},
        {"toggle text reads as off",
         R"({"eventId":"__juce__toggleexpand","payload":{"eventType":"valueChanged","value":"true"}})",
         {},
         1,
         {{param::expand, true}, {param::expand, false}},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::expand), 0.0f); }},
        {"combo half way rounds to even",
         R"({"eventId":"__juce__comboBoxmode","payload":{"eventType":"valueChanged","value":0.5}})",
         {},
         0,
         {},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::mode), 0.0f); }},
        {"combo three quarters",
         R"({"eventId":"__juce__comboBoxmode","payload":{"eventType":"valueChanged","value":0.75}})",
         {},
         1,
         {{param::mode, true}, {param::mode, false}},
         [](EditorTest& t) { EXPECT_EQ(t.plain(param::mode), 1.0f); }},
        {"drag start",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragStarted"}})",
         {},
         1,
         {{param::strum, true}}},
        {"second drag start",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragStarted"}})",
         {},
         0},
        {"drag end",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragEnded"}})",
         {},
         1,
         {{param::strum, false}}},
        {"unmatched drag end",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragEnded"}})",
         {},
         0},
        {"drag on a toggle",
         R"({"eventId":"__juce__togglebypass","payload":{"eventType":"sliderDragStarted"}})",
         {},
         0},
        {"the drag button", R"({"eventId":"__twk_midi_drag","payload":null})", {}, 0},
        {"unknown event id",
         R"({"eventId":"__juce__sliderpanic","payload":{"eventType":"valueChanged","value":1}})",
         {},
         0},
        {"unknown event type",
         R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"wiggle"}})",
         {},
         0},
        {"event id not text", R"({"eventId":5,"payload":{}})", {}, 0},
        {"not JSON", "{\"eventId\":", {}, 0},
        {"not an object", R"(["__juce__invoke"])", {}, 0},
        {"invalid UTF-8", "{\"eventId\":\"\xFF\"}", {}, 0},
        {"nested too deeply",
         R"({"eventId":"__juce__invoke","payload":{"name":"nope","params":)" +
             std::string(40, '[') + std::string(40, ']') + "}}",
         {},
         0},
        {"too long",
         R"({"eventId":"__juce__invoke","payload":{"name":")" + std::string(300 * 1024, 'a') +
             "\"}}",
         {},
         0},
    };
    // The flush count is reset for each row, and sent() and gestures() empty what they read, so
    // one row's effects are not counted for the next. Parameter values and open drags do carry
    // over.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.flushes = 0;
        // No poll follows, so the scripts compared are the direct answers to the message. A
        // changed value is therefore expected to send nothing here, even though a later push
        // could.
        inner->handle_message(c.message);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(host.flushes, c.flushes);
        std::vector<std::pair<std::size_t, bool>> marks;
        for (const Gesture& g : gestures())
            marks.emplace_back(g.index, g.begin);
        EXPECT_EQ(marks, c.gestures);
        // Runs last, after the comparisons, and looks at the engine's value, which the page's
        // messages do not show.
        if (c.check) c.check(*this);
    }
}

TEST_F(EditorTest, ComboPropertiesListTheChoices) {
    // The request is answered with two events, the properties and then the value. Only the first
    // carries the choices, which is why the test parses s[0].
    inner->handle_message(
        R"({"eventId":"__juce__comboBoxstyle","payload":{"eventType":"requestInitialUpdate"}})");
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    json p = json::parse(s[0].payload);
    EXPECT_EQ(p["choices"].size(), 16u);
    EXPECT_EQ(p["choices"][0], std::string(choice_names(param::style)[0]));
    EXPECT_EQ(p["parameterIndex"], 7);
}

TEST_F(EditorTest, AnInitialUpdateIsNotSentAgainByThePush) {
    {
        // Setting the value from the engine's side leaves a change for the next push to report.
        // The initial update already gives the page 250, so it has to mark the change as sent, or
        // the tick would repeat it.
        auto engine = shared->lock();
        engine->processor.params.set_plain(param::strum, 250.0f);
    }
    inner->handle_message(
        R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"requestInitialUpdate"}})");
    sent();
    EXPECT_TRUE(tick().empty());
}

// ---------------------------------------------------------------------------
// The state push

TEST_F(EditorTest, HeldNotesAndChordsAreSentWhenTheyChange) {
    // The three notes form one chord within one block, so a single tick reports them together. The
    // notes are sent before the chords, and the exact list of ids also shows that nothing else is
    // pushed.
    play({MidiMessage::note_on(1, 60, 100), MidiMessage::note_on(1, 64, 100),
          MidiMessage::note_on(1, 67, 100)});
    auto s = tick();
    ASSERT_EQ(ids_of(s), (std::vector<std::string>{"keyboardStateChanged", "chordsChanged"}));
    json k = json::parse(s[0].payload);
    EXPECT_EQ(k["inputNotes"], json::array({60, 64, 67}));
    // The output notes depend on the processor's settings, so they are taken from its own snapshot
    // instead of being written out. The output chord is named from the voiced notes, a different
    // snapshot from the active ones the keyboard shows.
    auto outputs = shared->lock()->processor.active_output_snapshot();
    EXPECT_EQ(k["outputNotes"], json(outputs));
    json c = json::parse(s[1].payload);
    EXPECT_EQ(c["inputChord"], chord::identify_chord(std::vector<std::int32_t>{60, 64, 67}));
    auto voiced = shared->lock()->processor.voiced_output_snapshot();
    EXPECT_EQ(c["outputChord"],
              chord::identify_chord(std::vector<std::int32_t>(voiced.begin(), voiced.end())));

    EXPECT_TRUE(tick().empty()) << "an idle tick sends nothing";

    play({MidiMessage::note_off(1, 60, 0), MidiMessage::note_off(1, 64, 0),
          MidiMessage::note_off(1, 67, 0)});
    s = tick();
    ASSERT_EQ(ids_of(s), (std::vector<std::string>{"keyboardStateChanged", "chordsChanged"}));
    // With nothing held, the lists are empty arrays and the chord names are "--". Both are still
    // sent, because the page would otherwise go on showing the released chord.
    EXPECT_EQ(s[0].payload, R"({"inputNotes":[],"outputNotes":[]})");
    EXPECT_EQ(s[1].payload, R"({"inputChord":"--","outputChord":"--"})");
}

TEST_F(EditorTest, NotesHeldWhenThePageFinishesLoadingAreShown) {
    // The view was primed while a chord was already held...
    play({MidiMessage::note_on(1, 60, 100), MidiMessage::note_on(1, 67, 100)});
    // Priming records the held notes as known and sends nothing, so the ordinary tick after it
    // finds no change either. Without on_load_finished, the new page would show no keys until the
    // player moved one.
    inner->poll(false);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(tick().empty());
    // ...so the freshly loaded page must be told.
    inner->on_load_finished();
    // The capture state is sent along with the notes although it did not change, since a finished
    // load makes the push forget what it had sent of these three.
    auto ids = ids_of(tick());
    EXPECT_EQ(ids, (std::vector<std::string>{"keyboardStateChanged", "chordsChanged",
                                             "midiCaptureChanged"}));
}

TEST_F(EditorTest, AStateLoadSendsItsEventsInOrderAndResizes) {
    {
        // What a state load leaves behind.
        auto engine = shared->lock();
        // The push notices a load by the counter, so both lines are needed: the counter triggers
        // the four events, and the percent they then read leads to the resize.
        engine->ui.WindowSizePercent = 150;
        engine->processor.state_load_counter += 1;
    }
    // A learn is left pending on purpose. The load may have replaced the controller links, and the
    // tick must drop it without sending midiLearnFinished.
    inner->learn_target = "strum";
    auto s = tick();
    EXPECT_EQ(ids_of(s), (std::vector<std::string>{"presetListChanged", "currentPresetChanged",
                                                   "uiStateChanged", "keyswitchLayoutChanged"}));
    EXPECT_EQ(s[1].payload, "\"\"") << "no preset chosen yet";
    json ui = json::parse(s[2].payload);
    EXPECT_EQ(ui["windowSizePercent"], 150);
    EXPECT_EQ(ui["showResizeHandle"], true);
    json ks = json::parse(s[3].payload);
    EXPECT_EQ(ks["names"].size(), 16u);
    EXPECT_EQ(ks["names"][0], "Spread (Cinematic)");
    EXPECT_EQ(ks["shortNames"][15], "LCK");
    EXPECT_TRUE(inner->learn_target.empty()) << "a load drops a pending learn";
    // 150 percent of 920 by 760 is 1380 by 1140. The host is asked once, and the editor's own size
    // and the view's follow after it agrees. The empty tick below shows that the counter is
    // remembered and the load is not handled again.
    EXPECT_EQ(host.resizes, (std::vector<Size>{{1380, 1140}}));
    EXPECT_EQ(inner->logical, (Size{1380, 1140}));
    EXPECT_EQ(kit.sizes.back(), (Size{1380, 1140}));
    EXPECT_TRUE(tick().empty());
}

TEST_F(EditorTest, ALearnedControllerIsLinkedAndReported) {
    {
        // Gives strum an existing link to controller 5, so that the test can show learning moves
        // the link instead of adding a second one.
        auto engine = shared->lock();
        engine->processor.link_midi_cc(5, "strum");
    }
    inner->learn_target = "strum";
    EXPECT_TRUE(tick().empty()) << "no controller yet: still waiting";
    EXPECT_EQ(inner->learn_target, "strum");
    // The status byte 0xB0 is a control change on channel 1, here for controller 20. The processor
    // sees it during the block, and the next tick makes the link and reports it.
    play({MidiMessage(0xB0, 20, 64)});
    auto s = tick();
    ASSERT_EQ(ids_of(s), (std::vector<std::string>{"midiLearnFinished"}));
    EXPECT_EQ(s[0].payload, R"({"cc":20,"paramId":"strum"})");
    {
        auto engine = shared->lock();
        EXPECT_EQ(engine->processor.cc_for_param("strum"), 20);
        EXPECT_EQ(engine->processor.midi_links.count(5), 0u) << "the old controller is unlinked";
    }
    // A target that names no parameter uses up the controller: nothing is reported, yet the target
    // is cleared, so the editor does not stay in learn mode for good.
    inner->learn_target = "nonsense";
    play({MidiMessage(0xB0, 21, 64)});
    EXPECT_TRUE(tick().empty());
    EXPECT_TRUE(inner->learn_target.empty());
}

TEST_F(EditorTest, CaptureProgressIsSentBeyondAMillisecond) {
    {
        // A change of state is sent at once. While the state stays the same, the length is sent
        // only once it differs by more than a millisecond from the one last sent, which keeps a
        // recording from filling every tick with messages.
        auto engine = shared->lock();
        engine->capture.state = MidiCapture::RECORDING;
    }
    auto s = tick();
    ASSERT_EQ(ids_of(s), (std::vector<std::string>{"midiCaptureChanged"}));
    EXPECT_EQ(s[0].payload, R"({"eventCount":0,"lengthSeconds":0.0,"state":2})");
    shared->lock()->capture.length_samples = 48; // exactly 1 ms at 48 kHz
    EXPECT_TRUE(tick().empty());
    // 96 samples at 48 kHz are 2 ms, measured against the 0.0 sent first and not against the 1 ms
    // that was held back. Small steps therefore add up and are sent in the end.
    shared->lock()->capture.length_samples = 96;
    s = tick();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(json::parse(s[0].payload)["lengthSeconds"], 0.002);
}

TEST_F(EditorTest, HostChangesReachThePageOncePerTickButNotADraggedSlider) {
    {
        // strum is set twice before the tick, and only the last value, 200, goes out. The two rows
        // do not follow parameterIndex: bypass has index 0 but comes after strum.
        auto engine = shared->lock();
        engine->processor.params.set_plain(param::strum, 100.0f);
        engine->processor.params.set_plain(param::strum, 200.0f);
        engine->processor.params.set_plain(param::bypass, 1.0f);
    }
    auto s = tick();
    EXPECT_EQ(s, (std::vector<Sent>{
                     {"__juce__sliderstrum", R"({"eventType":"valueChanged","value":200.0})"},
                     {"__juce__togglebypass", R"({"eventType":"valueChanged","value":true})"}}));
    // During a drag the page is the source of the value, and sending it back could pull the slider
    // away from the pointer. The change is held, not dropped: 300 goes out on the first tick after
    // the drag ends.
    inner->handle_message(
        R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragStarted"}})");
    inner->handle_message(
        R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"valueChanged","value":300}})");
    EXPECT_TRUE(tick().empty()) << "no echo while dragged";
    inner->handle_message(
        R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragEnded"}})");
    s = tick();
    EXPECT_EQ(s, (std::vector<Sent>{
                     {"__juce__sliderstrum", R"({"eventType":"valueChanged","value":300.0})"}}));
}

TEST_F(EditorTest, OpenDragsEndWhenThePageReloadsOrItsProcessDies) {
    // Both handlers have to leave the same state, so the second round can start new drags on the
    // same sliders. If the first had left a drag open, the second start would be ignored and the
    // count of gestures would be wrong.
    for (auto end : {&editor::Inner::on_load_started, &editor::Inner::on_web_process_died}) {
        inner->handle_message(
            R"({"eventId":"__juce__sliderstrum","payload":{"eventType":"sliderDragStarted"}})");
        inner->handle_message(
            R"({"eventId":"__juce__sliderbuffer","payload":{"eventType":"sliderDragStarted"}})");
        // Throws away the two begin gestures, so that the two left to read are the ends. A begin
        // without its end would leave the host thinking the control is still being touched.
        gestures();
        ((*inner).*end)();
        auto g = gestures();
        ASSERT_EQ(g.size(), 2u);
        EXPECT_FALSE(g[0].begin);
        EXPECT_FALSE(g[1].begin);
        EXPECT_TRUE(inner->dragging.none());
    }
    // A dead page's held keys are released.
    {
        auto engine = shared->lock();
        // Presses a key on the on-screen keyboard as the page would. The page that could send its
        // note-off is gone when its process dies, so on_web_process_died has to release it.
        engine->keyboards[0].note_on_at(0, 1, 60, 1.0f);
        MidiBuffer b = MidiBuffer::with_capacity(16);
        engine->keyboards[0].process_at(0, b, 64);
    }
    inner->on_web_process_died();
    EXPECT_FALSE(shared->lock()->keyboards[0].clicked(60));
}

TEST_F(EditorTest, MessagesFromAnotherAddressAreIgnored) {
    // on_message looks at the address the view is showing. The same message is dropped without an
    // answer here and answered once below, so the address alone makes the difference.
    kit.address = "https://elsewhere.example/";
    inner->on_message(R"({"eventId":"__juce__invoke","payload":{"name":"nope","resultId":1}})");
    EXPECT_TRUE(sent().empty());
    kit.address = "juce://juce.backend/";
    inner->on_message(R"({"eventId":"__juce__invoke","payload":{"name":"nope","resultId":1}})");
    EXPECT_EQ(sent().size(), 1u);
}

// ---------------------------------------------------------------------------
// Window size from the page and the host

TEST_F(EditorTest, ApplyingAPercentResizesOnceAndARefusalRestores) {
    // A size chosen in the page is written to the document at once, unlike the host's own resizes,
    // which wait until they stop.
    inner->apply_window_size_percent(150);
    EXPECT_EQ(host.resizes, (std::vector<Size>{{1380, 1140}}));
    inner->apply_window_size_percent(150);
    EXPECT_EQ(host.resizes.size(), 1u) << "the same size asks nothing of the host";
    auto doc = files::read_text_file(inner->files.ui_state);
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find("WindowSizePercent=\"150\""), std::string::npos);

    // The host refuses, so the step to 200 percent must leave no trace: the editor's size, the
    // view, the stored percent and the saved document all stay at or return to 150. A document
    // left at 200 would open the editor next time at a size the host had turned down.
    host.accept_resize = false;
    inner->apply_window_size_percent(200);
    EXPECT_EQ(host.resizes.back(), (Size{1840, 1520}));
    EXPECT_EQ(inner->logical, (Size{1380, 1140}));
    EXPECT_EQ(kit.sizes.back(), (Size{1380, 1140}));
    EXPECT_EQ(shared->lock()->ui.WindowSizePercent, 150);
    doc = files::read_text_file(inner->files.ui_state);
    EXPECT_NE(doc->find("WindowSizePercent=\"150\""), std::string::npos);
}

TEST_F(EditorTest, HostResizesWriteTheDocumentOnceTheyStop) {
    std::error_code ec;
    // Removes a document an earlier test may have written, since the check below depends on the
    // file not existing.
    fs::remove(inner->files.ui_state, ec);
    inner->set_size(1000, 826);
    inner->set_size(1100, 908);
    // The percent is known at once, 1100 / 920 = 119.6 and so 120; only the writing waits. The
    // view gets the size exactly as the host gave it, with no second correction of the height.
    EXPECT_EQ(shared->lock()->ui.WindowSizePercent, 120);
    EXPECT_EQ(kit.sizes.back(), (Size{1100, 908}));
    inner->save_ui_state_if_due();
    EXPECT_FALSE(fs::exists(inner->files.ui_state)) << "not while the host is still resizing";
    // Waits a little longer than the delay, so that the save is due for certain.
    // save_ui_state_if_due does nothing before that, so it can be called on every tick.
    std::this_thread::sleep_for(editor::UI_SAVE_DELAY + std::chrono::milliseconds(20));
    inner->save_ui_state_if_due();
    auto doc = files::read_text_file(inner->files.ui_state);
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find("WindowSizePercent=\"120\""), std::string::npos);
}

TEST_F(EditorTest, HidingTheKeyboardsIsAnnouncedToTheHost) {
    // Hiding the keyboards changes the shape from 920 by 760 to 920 by 616, so the resize hints
    // the host holds are out of date. It is told once, on the tick that notices, and not again.
    shared->lock()->ui.KeyboardVisible = false;
    tick();
    EXPECT_EQ(host.hint_changes, 1);
    tick();
    EXPECT_EQ(host.hint_changes, 1);
}

// ---------------------------------------------------------------------------
// The update check, over the toolkit's network client

namespace {

// The service's answer for every check in these tests, until one of them takes the reply away to
// act out a failure.
const std::string NEWER_REPLY =
    R"({"success": true, "latest_version": "2.1.0", "update_url": "https://example.test/get"})";

// An editor whose update checks ask the fake network for a service at a
// test address; their workers wait until the test runs them.
class UpdateEditorTest : public EditorTest {
  public:
    // The base set-up runs first and makes its own editor without these services. The stored
    // update state is removed so that nothing an earlier test left there, such as a skipped
    // version, changes the answers. The clock stands still, and start_thread reports success but
    // only queues the job.
    void SetUp() override {
        EditorTest::SetUp();
        std::error_code ignored;
        fs::remove_all(update::state_directory(), ignored);
        kit.http->reply = update::HttpResponse{200, NEWER_REPLY};
        services.client = kit.http_client();
        services.origin = "https://updates.test";
        services.clock = [] { return std::int64_t{1'800'000'000'000}; };
        services.start_thread = [this](std::function<void()> job) {
            jobs->push_back(std::move(job));
            return true;
        };
    }
    // Marks the automatic check as done, so that the editors of later tests, which are not given
    // these services, do not start one of their own.
    void TearDown() override { update::HAS_RUN_IN_PROCESS = true; }
    // A second editor of the same instance, with the test's services.
    std::shared_ptr<editor::Inner> open_editor() {
        auto e = std::make_shared<editor::Inner>(shared, host.ptr(), kit, services);
        e->parent = 0x400002;
        e->try_build_webview();
        e->open_url = [this](std::string_view url) {
            opened.emplace_back(url);
            return opener_answer;
        };
        kit.scripts.clear();
        return e;
    }
    // Runs the queued jobs on the test's thread, in order, until none is left. Each job is taken
    // off the queue before it runs, so it may queue another without disturbing the loop.
    void run_workers() {
        while (!jobs->empty()) {
            auto job = std::move(jobs->front());
            jobs->erase(jobs->begin());
            job();
        }
    }
    // Hides the base class's tick(), which polls another editor. All editors here share one
    // toolkit, so sent() returns the scripts of whichever ran since the last read.
    std::vector<Sent> tick(editor::Inner& e) {
        e.poll(true);
        return sent();
    }
    // For functions that answer at once. If there is no answer or more than one, the text "no
    // single answer" comes back, which then fails the caller's comparison. checkForUpdatesManual
    // answers on a later tick, so the tests send it by hand.
    json invoke(editor::Inner& e, std::string_view name, int result_id) {
        e.handle_message(R"({"eventId":"__juce__invoke","payload":{"name":")" + std::string(name) +
                         R"(","params":[],"resultId":)" + std::to_string(result_id) + "}}");
        auto s = sent();
        if (s.size() != 1) return "no single answer";
        json answer = json::parse(s[0].payload);
        EXPECT_EQ(answer["promiseId"], result_id);
        return answer["result"];
    }

    update::Services services;
    std::shared_ptr<std::vector<std::function<void()>>> jobs =
        std::make_shared<std::vector<std::function<void()>>>();
    std::vector<std::string> opened;
    // What the fake opener reports back. The address is recorded either way, so a test can tell an
    // opener that failed from one that was never called.
    bool opener_answer = false;
};

} // namespace

TEST_F(UpdateEditorTest, TheAutomaticCheckAnnouncesANewerVersionOncePerProcess) {
    // Allows one automatic check. It must be cleared after the set-up and before open_editor(),
    // which queues the check while it makes the editor.
    update::HAS_RUN_IN_PROCESS = false;
    auto first = open_editor();
    ASSERT_EQ(jobs->size(), 1u);
    // The check is queued but has not run, so the page is told there is no update. It does not
    // have to wait for the network.
    EXPECT_EQ(invoke(*first, "getUpdateInfo", 1),
              json::parse(R"({"available":false,"url":"","version":""})"));
    run_workers();
    {
        const std::lock_guard lock(kit.http->mutex);
        EXPECT_EQ(kit.http->urls, std::vector<std::string>{"https://updates.test" +
                                                           std::string(update::REQUEST_PATH)});
    }
    EXPECT_EQ(tick(*first),
              (std::vector<Sent>{{"updateStateChanged",
                                  R"({"available":true,"url":"https://example.test/get",)"
                                  R"("version":"2.1.0"})"}}));
    EXPECT_TRUE(tick(*first).empty());

    // Another editor of the process starts no second automatic check.
    auto second = open_editor();
    // The flag belongs to the process and not to the editor, so no job is queued. The second
    // editor also does not announce what the first one found.
    EXPECT_TRUE(jobs->empty());
    EXPECT_TRUE(tick(*second).empty());

    // The page's update calls on the editor that found it.
    EXPECT_EQ(
        invoke(*first, "getUpdateInfo", 2),
        json::parse(R"({"available":true,"url":"https://example.test/get","version":"2.1.0"})"));
    EXPECT_EQ(invoke(*first, "downloadUpdate", 3), false) << "the opener's own answer";
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/get"});
    opener_answer = true;
    EXPECT_EQ(invoke(*first, "downloadUpdate", 4), true);
    // Skipping stores the version and clears the editor's own result, so getUpdateInfo reports
    // nothing and a further download is refused. The two recorded addresses come from calls 3 and
    // 4.
    EXPECT_EQ(invoke(*first, "skipUpdate", 5), true);
    EXPECT_EQ(update::read_trimmed(update::SKIPPED_VERSION_FILE), "2.1.0");
    EXPECT_EQ(invoke(*first, "getUpdateInfo", 6),
              json::parse(R"({"available":false,"url":"","version":""})"));
    EXPECT_EQ(invoke(*first, "downloadUpdate", 7), false);
    EXPECT_EQ(opened.size(), 2u) << "nothing is opened once the version was skipped";
    EXPECT_TRUE(tick(*first).empty());
}

TEST_F(UpdateEditorTest, ManualChecksAreAnsweredOnTheTickAfterTheirAnswerArrives) {
    auto e = open_editor();
    run_workers(); // the process's automatic check, if this editor started it
    tick(*e);

    // Two requests with ids of different types, a number and a text. Both wait for the one check,
    // are answered in the order they came, and get their id back with its type unchanged.
    e->handle_message(
        R"({"eventId":"__juce__invoke","payload":{"name":"checkForUpdatesManual","params":[],"resultId":5}})");
    e->handle_message(
        R"({"eventId":"__juce__invoke","payload":{"name":"checkForUpdatesManual","params":[],"resultId":"six"}})");
    EXPECT_TRUE(sent().empty()) << "no answer before the check has one";
    EXPECT_EQ(jobs->size(), 1u) << "the second request waits for the check in flight";
    EXPECT_TRUE(tick(*e).empty());

    run_workers();
    const std::string newer =
        R"({"available":true,"success":true,"url":"https://example.test/get","version":"2.1.0"})";
    EXPECT_EQ(tick(*e),
              (std::vector<Sent>{
                  {"__juce__complete", R"({"promiseId":5,"result":)" + newer + "}"},
                  {"__juce__complete", R"({"promiseId":"six","result":)" + newer + "}"},
                  {"updateStateChanged", R"({"available":true,"url":"https://example.test/get",)"
                                         R"("version":"2.1.0"})"}}));
    EXPECT_TRUE(tick(*e).empty());

    // A service that does not answer: the page is told the check failed,
    // also when the answer is taken by the priming poll of a fresh view.
    kit.http->reply.reset();
    e->handle_message(
        R"({"eventId":"__juce__invoke","payload":{"name":"checkForUpdatesManual","resultId":7}})");
    run_workers();
    // poll(false) normally sends nothing, but an answer to a waiting call must not be lost this
    // way: the page's promise would never settle. The failure shows as success false, with the
    // address and version empty.
    e->poll(false);
    EXPECT_EQ(sent(), (std::vector<Sent>{{"__juce__complete",
                                          R"({"promiseId":7,"result":{"available":false,)"
                                          R"("success":false,"url":"","version":""}})"}}));
}

// ---------------------------------------------------------------------------
// Life through the gui extension

namespace {

class GuiTest : public ::testing::Test {
  protected:
    // The order matters: this thread is noted as the main one and the fake toolkit is installed
    // before the instance is made, so that no editor can reach the real one.
    void SetUp() override {
        note_main_thread();
        editor::use_toolkit(&kit);
        instance = std::make_unique<Instance>(host.get());
        plugin = &instance->plugin;
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timers = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        ASSERT_NE(gui, nullptr);
        ASSERT_NE(timers, nullptr);
    }
    void TearDown() override {
        // plugin->destroy frees the instance itself, so the pointer is released and not deleted a
        // second time. A test that destroyed the instance has already released it, and this is
        // skipped. The toolkit is taken away last, since closing an open editor still uses it.
        if (instance) plugin->destroy(plugin), instance.release();
        editor::use_toolkit(nullptr);
    }
    // Follows the order a host uses, create and then set_parent, and returns false if either
    // refuses. A true result does not promise a view: when building it fails, the editor stays
    // open and tries again on its timers.
    bool open(std::uint32_t parent = 0x400001) {
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
        clap_window_t w{CLAP_WINDOW_API_X11, {}};
        w.x11 = parent;
        return gui->set_parent(plugin, &w);
    }
    // Walks a copy, because a tick may close the editor and unregister its timers, which would
    // change the host's list in the middle of the loop.
    void fire_all() {
        auto copy = host.timers;
        for (auto [id, period] : copy)
            timers->on_timer(plugin, id);
    }
    static std::vector<std::string> error_lines() { return fakes::error_lines(); }

    fakes::FakeToolkit kit;
    fakes::FakeHost host;
    std::unique_ptr<Instance> instance;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timers = nullptr;
};

} // namespace

TEST_F(GuiTest, AnswersForX11EmbeddedOnly) {
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_COCOA, false));
    EXPECT_FALSE(gui->is_api_supported(plugin, nullptr, false));
    const char* api = nullptr;
    // Starts as true, so the false expected below can only have been written by the call.
    bool floating = true;
    EXPECT_TRUE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_WAYLAND, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(instance->editor);

    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE(gui->get_size(plugin, &w, &h)) << "no editor";
    EXPECT_FALSE(gui->set_size(plugin, 1000, 826));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = 1;
    EXPECT_FALSE(gui->set_parent(plugin, &window));
    // The height asked for plays no part: the width is raised from 500 to 690 and the height
    // follows from it, 690 * 760 / 920 = 570.
    w = 500;
    h = 100;
    EXPECT_TRUE(gui->adjust_size(plugin, &w, &h)) << "works without an editor";
    EXPECT_EQ(w, 690u);
    EXPECT_EQ(h, 570u);
    clap_gui_resize_hints_t hints{};
    EXPECT_TRUE(gui->get_resize_hints(plugin, &hints));
    EXPECT_TRUE(hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width, 920u);
    EXPECT_EQ(hints.aspect_ratio_height, 760u);
    EXPECT_FALSE(gui->set_scale(plugin, 2.0));
    EXPECT_TRUE(gui->can_resize(plugin));
    EXPECT_TRUE(gui->show(plugin));
    EXPECT_TRUE(gui->hide(plugin));
}

TEST_F(GuiTest, OpensAtTheStoredSizeTicksAndClosesCleanly) {
    // The stored percent is set before the editor opens, because that is when it is read. 250
    // counts as 200, so the view is built at 1840 by 1520 and does not have to be resized
    // afterwards.
    instance->shared->lock()->ui.WindowSizePercent = 250;
    ASSERT_TRUE(open());
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, 1840u) << "a percent above 200 opens at 200";
    EXPECT_EQ(h, 1520u);
    EXPECT_TRUE(kit.alive);
    EXPECT_EQ(kit.config.parent, 0x400001u);
    EXPECT_EQ(kit.config.start_url, "juce://juce.backend/");
    EXPECT_EQ(kit.config.width, 1840u);
    ASSERT_EQ(host.timers.size(), 2u);
    std::vector<std::uint32_t> periods;
    for (auto [id, p] : host.timers)
        periods.push_back(p);
    // Two timers in the order they were registered, with periods in milliseconds as CLAP gives
    // them.
    EXPECT_EQ(periods, (std::vector<std::uint32_t>{50, 16}));

    fire_all();
    EXPECT_GE(kit.pumps, 1);
    EXPECT_TRUE(kit.scripts.empty()) << "the primed view hears nothing from an idle engine";

    gui->destroy(plugin);
    EXPECT_FALSE(instance->editor);
    EXPECT_FALSE(kit.alive);
    EXPECT_TRUE(host.timers.empty());
}

TEST_F(GuiTest, AViewThatCannotBeBuiltIsRetriedAndLoggedOnceAMinute) {
    // The first attempts fail, yet open() succeeds and the timers keep running. They are what
    // retries the build, so the view appears on the first tick after the fault is gone.
    kit.fail = true;
    ASSERT_TRUE(open());
    fire_all();
    fire_all();
    EXPECT_FALSE(kit.alive);
    kit.fail = false;
    fire_all();
    EXPECT_TRUE(kit.alive);
    std::ifstream in(fakes::ScratchHome::home / "Library" / "Logs" / "Tonwick-drag.log");
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("the editor's web view could not be created: no display") !=
            std::string::npos)
            ++lines;
    // Several attempts failed within moments of each other, but the log has one line. Without the
    // limit, the timers would write one on every retry.
    EXPECT_EQ(lines, 1);
}

TEST_F(GuiTest, DestroyingTheInstanceClosesItsEditorFirst) {
    ASSERT_TRUE(open());
    // This share keeps the editor's inner part, and the engine it holds, alive past the destroy.
    // Only so can the test still look at the closed flag and the keys afterwards.
    auto inner = instance->editor->inner_ptr();
    {
        auto engine = instance->shared->lock();
        engine->keyboards[1].note_on_at(0, 1, 64, 1.0f);
        MidiBuffer b = MidiBuffer::with_capacity(16);
        engine->keyboards[1].process_at(0, b, 64);
    }
    std::weak_ptr<Shared> engine = instance->shared;
    plugin->destroy(plugin);
    // destroy has freed the instance, so the pointer gives it up. Otherwise TearDown would destroy
    // it again.
    instance.release();
    EXPECT_FALSE(kit.alive);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_TRUE(inner->closed);
    ASSERT_FALSE(engine.expired()) << "held here by the editor's share";
    EXPECT_FALSE(engine.lock()->lock()->keyboards[1].clicked(64)) << "page keys were released";
}

TEST_F(GuiTest, ADestroyFromInsideTheEditorWaitsForItsCallToReturn) {
    ASSERT_TRUE(open());
    bool alive_during = false;
    // Called by the fake host from within its resize request, which puts the destroy in the middle
    // of the editor's own call.
    host.during_resize = [&] {
        gui->destroy(plugin); // a host closing the editor while asked to resize
        alive_during = kit.alive;
    };
    editor::Inner& inner = instance->editor->inner();
    {
        // As the state push or a native function calls it.
        editor::Inner::Entry entry(inner);
        inner.apply_window_size_percent(150);
    }
    EXPECT_TRUE(alive_during) << "not torn down under the running call";
    EXPECT_FALSE(kit.alive) << "torn down once it returned";
    EXPECT_FALSE(instance->editor);
    EXPECT_TRUE(host.timers.empty());
}

// CLAP keeps the editor on the main thread: a host that destroys it, or the
// whole instance, from another thread has it done on the main thread, in
// the callback the plug-in asks for. Which thread is the main one the host's
// "clap.thread-check" says, where it offers it.
TEST_F(GuiTest, ADestroyOffTheMainThreadIsHandedToTheMainThread) {
    ASSERT_TRUE(open());
    // join() makes the order certain: the request is complete before the checks read the editor.
    // From the wrong thread, the destroy marks the editor closed and asks for a callback, and
    // leaves the view and timers alone.
    std::thread([&] { gui->destroy(plugin); }).join();
    EXPECT_TRUE(instance->editor) << "not torn down on the wrong thread";
    EXPECT_TRUE(instance->editor->inner().closed) << "but stopped";
    EXPECT_TRUE(kit.alive);
    EXPECT_EQ(host.callbacks_requested, 1);
    plugin->on_main_thread(plugin);
    EXPECT_FALSE(instance->editor);
    EXPECT_FALSE(kit.alive);
    EXPECT_TRUE(host.timers.empty());

    // The same for the instance: it ends in the callback.
    ASSERT_TRUE(open());
    auto engine = std::weak_ptr<Shared>(instance->shared);
    std::thread([&] { plugin->destroy(plugin); }).join();
    EXPECT_TRUE(kit.alive);
    // The count runs on from the first half, so 2 means one more callback. Until it is served the
    // whole instance stays alive, and only after on_main_thread may the pointer be released.
    EXPECT_EQ(host.callbacks_requested, 2);
    plugin->on_main_thread(plugin);
    instance.release();
    EXPECT_FALSE(kit.alive);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_TRUE(engine.expired()) << "the instance ended";
}

TEST_F(GuiTest, TheHostsThreadCheckNamesTheMainThread) {
    ASSERT_TRUE(open());
    // A host whose main thread is not the one that asked for the factory.
    bool main = false;
    // The host's answer outranks the thread noted in the set-up: the destroy comes from that very
    // thread and is still handed over, because the host says it is not the main one.
    host.is_main_thread = [&] { return main; };
    gui->destroy(plugin);
    EXPECT_GE(host.thread_checks, 1);
    EXPECT_TRUE(instance->editor) << "this thread is not the host's main thread";
    EXPECT_EQ(host.callbacks_requested, 1);
    main = true;
    plugin->on_main_thread(plugin);
    EXPECT_FALSE(instance->editor);
    EXPECT_FALSE(kit.alive);
}

TEST_F(GuiTest, ANewEditorIsNotClosedByAnEarlierHandedOverDestroy) {
    ASSERT_TRUE(open());
    std::thread([&] { gui->destroy(plugin); }).join();
    // The callback still owes a destroy, but to the editor that was open before. Opening again has
    // to cancel that request, or the host would lose the editor it has just shown.
    ASSERT_TRUE(open()) << "the host opens it again before serving the callback";
    plugin->on_main_thread(plugin);
    EXPECT_TRUE(instance->editor);
    EXPECT_TRUE(kit.alive);
}

// Nothing would ever drive a view without timers: no blank editor.
TEST_F(GuiTest, AHostWithoutTimersGetsNoEditorAndOneLogLine) {
    // Switched off after the instance was made and still noticed, so the refusal does not rest on
    // an answer stored in the set-up.
    host.offer_timers = false;
    EXPECT_FALSE(open());
    EXPECT_FALSE(kit.alive);
    auto lines = error_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "2.0.1 the editor is not shown: the host offers no timers (clap.timer-support)");
}

TEST_F(GuiTest, TheViewShowsTheThemesBackgroundFromItsFirstFrame) {
    for (bool light : {false, true}) {
        // The theme is set while no editor is open, and the colour is read from the settings the
        // view was built with. Setting it only once the page has loaded would show a flash of the
        // wrong colour first.
        instance->shared->lock()->ui.ThemeIsLight = light;
        ASSERT_TRUE(open());
        EXPECT_EQ(kit.config.background, light ? 0xcbd5e1u : 0x050608u);
        gui->destroy(plugin);
    }
}

TEST_F(GuiTest, AFaultInATickStopsTheEditorAndIsLogged) {
    ASSERT_TRUE(open());
    // The changed parameter below makes the tick send a script, and that throws inside the timer
    // callback. The exception must be caught there, since it may not pass through the host's C
    // call.
    kit.on_evaluate = [](const std::string&) { throw std::runtime_error("script failed"); };
    instance->shared->lock()->processor.params.set_plain(param::strum, 300.0f);
    fire_all();
    EXPECT_TRUE(instance->editor->inner().closed);
    auto lines = error_lines();
    // The fault leaves two lines, the error itself and then what it means for the user. They are
    // counted from the end because earlier tests may have written to the same log.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("panic on thread "), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("script failed"), std::string::npos);
    EXPECT_EQ(lines.back(),
              "2.0.1 editor timer failed; the editor stopped updating (close and reopen it)");
    // The toolkit works again and a new change is waiting, yet nothing is sent. The editor does
    // not recover by itself; it has to be closed and opened again.
    kit.on_evaluate = nullptr;
    kit.scripts.clear();
    instance->shared->lock()->processor.params.set_plain(param::strum, 400.0f);
    fire_all();
    EXPECT_TRUE(kit.scripts.empty()) << "frozen";
}

TEST_F(GuiTest, TheProgramIsLookedForBesideTheFileHoldingThePlugin) {
    // Linked into this test program, as into the standalone: beside it.
    std::error_code ec;
    // The expected path is built from the running executable, which is the file that holds the
    // plug-in's code here. Inside a host it would be the plug-in's own file, so the working
    // directory must play no part.
    EXPECT_EQ(editor::program_path(),
              (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "tonwick-editor")
                  .string());
}
