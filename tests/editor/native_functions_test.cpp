// The page's native functions of the view, learn, keyboards, capture and
// links, called as the page calls them, over a real engine behind a fake
// toolkit and a fake host.

#include "editor_fakes.h"

#include "bridge.h"
#include "clap_host.h"
#include "editor.h"
#include "native.h"
#include "page_events.h"
#include "program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

using editor::json;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it, so nothing here may free it.
const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

// Reads the whole log afresh on each call. A log that does not exist yet gives an empty list, not
// a failure. The log outlives a single test, so callers compare the counts before and after a call
// and never rely on an absolute number.
std::vector<std::string> drag_log_lines() {
    std::ifstream in(fakes::ScratchHome::home / "Library" / "Logs" / "Tonwick-drag.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Opened in binary so that the result can be compared byte for byte with a take's MIDI data. A
// file that cannot be opened reads as an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An editor with its view, over a fresh prepared engine, in a DAW or in the
// standalone application.
class Natives {
  public:
    // The engine is prepared before the editor core is built over it. The lock is a temporary that
    // ends with its statement, so it is free again when Inner is constructed and the view is
    // built.
    explicit Natives(bool standalone = false) : host(standalone) {
        shared->lock()->processor.prepare_to_play(48000.0);
        inner = std::make_shared<editor::Inner>(shared, host.ptr(), kit);
        inner->parent = 0x400001;
        inner->try_build_webview();
    }

    // Goes straight to the function table, without the page's message envelope or a promise. This
    // suits functions that answer at once; drag() below takes the longer way through
    // handle_message.
    json call(std::string_view name, json args = json::array()) {
        return inner->call_native(name, args);
    }
    // beginMidiDrag as the page calls it, with a promise; the view answers
    // `started` later, as the editor program's DragDone does. The page's
    // answer, or nothing when it got none.
    std::optional<json> drag(bool started) {
        // Scripts left from building the view or from earlier calls would otherwise be decoded
        // below as if they answered this drag.
        kit.scripts.clear();
        inner->handle_message(
            R"({"eventId":"__juce__invoke","payload":{"name":"beginMidiDrag","params":[],"resultId":9}})");
        // Must be read before answer_drags, which makes the view's answer arrive and so adds a
        // script of its own.
        const bool answered_at_once = !kit.scripts.empty();
        kit.answer_drags(started);
        EXPECT_TRUE(!answered_at_once || kit.drag_answers.empty());
        // The scripts may carry other events too, so only the completion of a promise counts. Its
        // payload is itself JSON text and is parsed a second time to reach the result.
        for (const fakes::Sent& sent : fakes::decode_all(kit.scripts))
            if (sent.id == "__juce__complete") return json::parse(sent.payload)["result"];
        return std::nullopt;
    }
    // One block of the real processor; the output's all-notes-off messages.
    int notes_off_sent(const std::vector<MidiMessage>& input = {}) {
        // Held until the function returns, so the block and the reading of its output happen under
        // one lock, as on a host's audio thread. Callers must not be holding the engine's lock
        // already.
        auto engine = shared->lock();
        MidiBuffer in = MidiBuffer::with_capacity(64);
        for (const MidiMessage& m : input)
            in.add(m, 0);
        MidiBuffer out = MidiBuffer::with_capacity(4096);
        engine->processor.process_block_into(in, 256, 2, out);
        int all_notes_off = 0;
        // Masking the low four bits drops the channel, so 0xB0 to 0xBF all count as control
        // changes. Byte 1 is the controller number, and 123 is all notes off.
        for (const MidiEvent& e : out)
            if ((e.message.status() & 0xF0) == 0xB0 && e.message.data_bytes[1] == 123)
                ++all_notes_off;
        return all_notes_off;
    }
    // Returns a copy, so a test can keep the settings from before a call and compare them later
    // without holding the lock.
    UiSettings ui() { return shared->lock()->ui; }
    // The gesture marks queued for the host since the last call, as
    // (parameter row, begin).
    std::vector<std::pair<std::size_t, bool>> gestures() {
        // The marks are copied and cleared under one lock, so none can be queued between the two
        // steps and get lost.
        auto engine = shared->lock();
        std::vector<std::pair<std::size_t, bool>> marks;
        for (const Gesture& g : engine->gestures)
            marks.emplace_back(g.index, g.begin);
        engine->gestures.clear();
        return marks;
    }

    // The order of these members matters: they are destroyed from the last to the first, so this
    // reference to the editor core goes before the engine, the host and the toolkit it was built
    // on.
    fakes::FakeToolkit kit;
    fakes::FakeHost host;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<editor::Inner> inner;
};

} // namespace

// ---------------------------------------------------------------------------
// Arguments: missing ones answer false (or -1) and change nothing; present
// ones are read as the page sends them.

TEST(NativeArguments, MissingArgumentsAnswerFalseAndChangeNothing) {
    // A call counts as incomplete even when only its last argument is absent: noteOn with a
    // keyboard and a key but no velocity is refused. An unknown function answers null rather than
    // false, which keeps it apart from a known one that refused.
    struct Case {
        std::string_view name;
        json args;
        json answer;
    } cases[] = {
        {"noteOn", json::array({false, 60}), false},
        {"noteOn", json::array(), false},
        {"noteOff", json::array({true}), false},
        {"setWindowSize", json::array(), false},
        {"saveTheme", json::array(), false},
        {"saveScrollInput", json::array(), false},
        {"saveScrollOutput", json::array(), false},
        {"saveKeyboardVisible", json::array(), false},
        {"openLink", json::array(), false},
        {"getMidiLearnAssignment", json::array(), -1},
        {"startMidiLearn", json::array(), false},
        {"unlearnMidi", json::array(), false},
        {"noSuchFunction", json::array({1}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        // A fresh fixture for each row, so that a change made by one call cannot become the
        // starting state of the next.
        Natives n;
        int opened = 0;
        // The comma expression counts the call and then reports success, so a link opened by
        // mistake shows both in the count and in an answer of true.
        n.inner->open_url = [&](std::string_view) { return ++opened, true; };
        const UiSettings before = n.ui();
        EXPECT_EQ(n.call(c.name, c.args), c.answer);
        EXPECT_EQ(n.ui(), before);
        EXPECT_TRUE(n.host.resizes.empty());
        EXPECT_EQ(opened, 0);
        EXPECT_TRUE(n.inner->learn_target.empty());
        // Taken only now because ui() above takes the same lock for itself.
        auto engine = n.shared->lock();
        EXPECT_TRUE(engine->keyboards[0].pending().empty());
        EXPECT_TRUE(engine->keyboards[1].pending().empty());
    }
}

TEST(NativeArguments, ViewSettersStoreTheirFieldAsThePageSendsIt) {
    // Each row brings its own predicate, since the setters write different fields. The rows fix
    // how loose values are read: the text "1" is true but "yes" is false, "30" becomes 30, 200.9
    // becomes 200, an extra argument is ignored, and a window size of 10 is raised to 75.
    struct Case {
        std::string_view name;
        json args;
        std::function<bool(const UiSettings&)> stored;
    } cases[] = {
        {"saveTheme", json::array({true}), [](auto& ui) { return ui.ThemeIsLight; }},
        {"saveTheme", json::array({"1"}), [](auto& ui) { return ui.ThemeIsLight; }},
        {"saveTheme", json::array({"yes"}), [](auto& ui) { return !ui.ThemeIsLight; }},
        {"saveScrollInput", json::array({"30"}),
         [](auto& ui) { return ui.LowestVisibleKey == 30; }},
        // Keys are stored as sent, unclamped; numbers are truncated.
        {"saveScrollOutput", json::array({200.9}),
         [](auto& ui) { return ui.LowestVisibleKeyOutput == 200; }},
        {"saveKeyboardVisible", json::array({0}), [](auto& ui) { return !ui.KeyboardVisible; }},
        {"setWindowSize", json::array({150, "extra"}),
         [](auto& ui) { return ui.WindowSizePercent == 150; }},
        {"setWindowSize", json::array({10}), [](auto& ui) { return ui.WindowSizePercent == 75; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        Natives n;
        EXPECT_EQ(n.call(c.name, c.args), true);
        EXPECT_TRUE(c.stored(n.ui()));
        // Written to the view document at once.
        std::ifstream doc(n.inner->files.ui_state);
        EXPECT_TRUE(doc.good());
    }
}

TEST(NativeView, HidingTheKeyboardsKeepsTheWidthAndShortensTheEditor) {
    Natives n;
    EXPECT_EQ(n.call("saveKeyboardVisible", json::array({false})), true);
    EXPECT_EQ(n.inner->logical, (editor::Size{920, 616}));
    // An assertion that stops the test, because back() on an empty list is undefined.
    ASSERT_FALSE(n.host.resizes.empty());
    EXPECT_EQ(n.host.resizes.back(), (editor::Size{920, 616}));
    EXPECT_EQ(n.call("getUIState")["keyboardVisible"], false);
}

// ---------------------------------------------------------------------------
// Page keyboards

TEST(NativeKeyboards, TheFirstArgumentChoosesTheKeyboard) {
    // True, nonzero numbers and the texts "1" and "true" mean the input keyboard, index 0.
    // Everything else in the table, including null and the text "yes", falls to the output
    // keyboard, index 1, and is not refused.
    struct Case {
        json is_input;
        std::size_t keyboard;
    } cases[] = {
        {true, 0},  {"1", 0},   {"true", 0}, {1, 0}, {2.5, 0},
        {false, 1}, {"yes", 1}, {"0", 1},    {0, 1}, {nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.is_input.dump());
        Natives n;
        EXPECT_EQ(n.call("noteOn", json::array({c.is_input, 60, 0.8})), true);
        EXPECT_EQ(n.call("noteOff", json::array({c.is_input, "60"})), true);
        auto engine = n.shared->lock();
        const auto& played = engine->keyboards[c.keyboard].pending();
        ASSERT_EQ(played.size(), 2u);
        // The velocity is scaled to MIDI's range and rounded: 0.8 * 127 = 101.6, which gives 102.
        // The key of the note-off was sent as the text "60" and still names key 60.
        EXPECT_EQ(played[0].message, MidiMessage::note_on(1, 60, 102));
        EXPECT_EQ(played[1].message, MidiMessage::note_off(1, 60, 0));
        EXPECT_TRUE(engine->keyboards[1 - c.keyboard].pending().empty());
    }
}

TEST(NativeKeyboards, AVelocityThatIsNotANumberIsSilentAndAFloodIsCapped) {
    Natives n;
    EXPECT_EQ(n.call("noteOn", json::array({true, 61, "0.8"})), true);
    {
        // The inner scope frees the lock before the flood below, whose calls need it themselves.
        auto engine = n.shared->lock();
        ASSERT_EQ(engine->keyboards[0].pending().size(), 1u);
        EXPECT_EQ(engine->keyboards[0].pending()[0].message, MidiMessage::note_on(1, 61, 0));
    }
    // Ten thousand messages with no block in between to take them out of the queue. The remainder
    // keeps every key within 0 to 127.
    for (int i = 0; i < 5000; ++i) {
        n.call("noteOn", json::array({true, i % 128, 1.0}));
        n.call("noteOff", json::array({true, i % 128}));
    }
    auto engine = n.shared->lock();
    const auto& queued = engine->keyboards[0].pending();
    EXPECT_LE(queued.size(), keyboard::PENDING_RESERVED);
    // An unchanged capacity shows that the queue never grew past its reserved storage; the size
    // alone would not reveal a reallocation.
    EXPECT_EQ(queued.capacity(), keyboard::PENDING_RESERVED);
}

// ---------------------------------------------------------------------------
// MIDI learn

TEST(NativeLearn, AnswersForTargetsLinksAndPendingLearns) {
    Natives n;
    EXPECT_EQ(n.call("getMidiLearnAssignment", json::array({"nonsense"})), -1);
    // A valid target without a link gives the same -1 as an unknown name. The two differ only in
    // startMidiLearn, which refuses the unknown name.
    EXPECT_EQ(n.call("getMidiLearnAssignment", json::array({"locktop"})), -1);
    EXPECT_EQ(n.call("startMidiLearn", json::array({"nonsense"})), false);

    n.shared->lock()->processor.learn_mailbox = 7; // a controller from before the learn
    EXPECT_EQ(n.call("startMidiLearn", json::array({"strum"})), true);
    EXPECT_EQ(n.inner->learn_target, "strum");
    // Starting a learn empties the mailbox to -1. If the old 7 stayed there, a controller moved
    // before the learn could be taken for its answer.
    EXPECT_EQ(n.shared->lock()->processor.learn_mailbox, -1);

    // No link to remove: false, and the learn keeps waiting.
    EXPECT_EQ(n.call("unlearnMidi", json::array({"strum"})), false);
    EXPECT_EQ(n.inner->learn_target, "strum");

    {
        // Two links are made so that removing one can be shown to leave the other: controller 22
        // must still answer for locktop at the end.
        auto engine = n.shared->lock();
        engine->processor.link_midi_cc(21, "strum");
        engine->processor.link_midi_cc(22, "locktop");
    }
    EXPECT_EQ(n.call("getMidiLearnAssignment", json::array({"locktop"})), 22);
    EXPECT_EQ(n.call("unlearnMidi", json::array({"strum"})), true);
    // Removing a link also ends the learn that was waiting for the same target, unlike the failed
    // attempt above, which left it waiting.
    EXPECT_TRUE(n.inner->learn_target.empty());
    EXPECT_EQ(n.call("getMidiLearnAssignment", json::array({"strum"})), -1);
    EXPECT_EQ(n.call("getMidiLearnAssignment", json::array({"locktop"})), 22);
}

// ---------------------------------------------------------------------------
// Capture and its drag

namespace {

// Records one chord into the take, as the processing call does.
void capture_a_chord(Shared& shared) {
    // Writes to the capture directly, without running the processor. The take must have been
    // started first, and the caller must not hold the lock. Both notes start at frame 0 and end at
    // frame 200, inside the one block of 256 frames, so the take holds complete notes.
    auto engine = shared.lock();
    MidiBuffer out = MidiBuffer::with_capacity(16);
    out.add(MidiMessage::note_on(1, 60, 100), 0);
    out.add(MidiMessage::note_on(1, 64, 100), 0);
    out.add(MidiMessage::note_off(1, 60, 0), 200);
    out.add(MidiMessage::note_off(1, 64, 0), 200);
    engine->capture.capture(out, 0, 256, TransportInfo{}, 48000.0);
}

} // namespace

TEST(NativeCapture, StartStopAndResetDriveTheTake) {
    Natives n;
    EXPECT_EQ(n.call("startMidiCapture"), true);
    EXPECT_EQ(n.shared->lock()->capture.state, MidiCapture::ARMED);
    // Stopping an armed take that received no notes answers false, so the test has to start again
    // before it records the chord.
    EXPECT_EQ(n.call("stopMidiCapture"), false); // nothing recorded
    EXPECT_EQ(n.call("startMidiCapture"), true);
    capture_a_chord(*n.shared);
    EXPECT_EQ(n.call("stopMidiCapture"), true);
    EXPECT_EQ(n.shared->lock()->capture.state, MidiCapture::STOPPED);
    EXPECT_EQ(n.call("resetMidiCapture"), true);
    EXPECT_EQ(n.shared->lock()->capture.state, MidiCapture::IDLE);
}

TEST(NativeCapture, ADragBeforeAnythingWasCapturedAnswersFalseAndLogsOneLine) {
    Natives n;
    const auto before = drag_log_lines();
    EXPECT_EQ(n.drag(true), json(false));
    const auto after = drag_log_lines();
    // Must stop the test on failure, since back() below needs at least one line. The text is then
    // matched only at the line's end, which leaves whatever comes before it free to vary.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(after.back().ends_with(" No MIDI has been captured yet.")) << after.back();
    // The view was ready to accept a drag, so the answer of false came from the missing take: the
    // toolkit was never asked.
    EXPECT_TRUE(n.kit.drags.empty());
}

TEST(NativeCapture, ADragOffersTheTakesFileAndAnswersWhetherItStarted) {
    Natives n;
    n.call("startMidiCapture");
    capture_a_chord(*n.shared);
    n.call("stopMidiCapture");
    // Taken from the engine before the drag, as the reference for the bytes that the exported file
    // must hold.
    const auto expected = n.shared->lock()->capture.midi_file_bytes();

    // The page's promise waits for the view's answer.
    n.kit.scripts.clear();
    // Sent by hand and not through drag(), because that helper answers the view's side at once and
    // would hide the wait this test looks at.
    n.inner->handle_message(
        R"({"eventId":"__juce__invoke","payload":{"name":"beginMidiDrag","params":[],"resultId":3}})");
    EXPECT_TRUE(n.kit.scripts.empty()) << "no answer before the view knows";
    ASSERT_EQ(n.kit.drag_answers.size(), 1u);
    n.kit.answer_drags(true);
    ASSERT_EQ(fakes::decode_all(n.kit.scripts).size(), 1u);
    EXPECT_EQ(fakes::decode_all(n.kit.scripts)[0].payload, R"({"promiseId":3,"result":true})");
    ASSERT_EQ(n.kit.drags.size(), 1u);
    const fs::path path = n.kit.drags[0];
    EXPECT_EQ(path.parent_path(),
              fakes::ScratchHome::home / "Library" / "Caches" / "Tonwick" / "TonwickCapturedMidi");
    EXPECT_EQ(path.extension(), ".mid");
    EXPECT_EQ(file_bytes(path), std::string(expected.begin(), expected.end()));

    // The page's own drag message runs the same function; the file written
    // once is offered again.
    n.inner->handle_message(R"({"eventId":"__twk_midi_drag","payload":null})");
    ASSERT_EQ(n.kit.drags.size(), 2u);
    EXPECT_EQ(n.kit.drags[1], n.kit.drags[0]);
    // Settles the second drag, so that the next drag() does not find an older answer still waiting
    // in the toolkit.
    n.kit.answer_drags(true);

    // A view that could not start the drag (or whose program died first):
    // false.
    EXPECT_EQ(n.drag(false), json(false));

    // No view at all: false at once, and the drag log says why.
    n.inner->web_view.reset();
    const auto before = drag_log_lines();
    EXPECT_EQ(n.call("beginMidiDrag"), false);
    EXPECT_EQ(drag_log_lines().size(), before.size() + 1);
    // Two drags came from the messages and one from the refused drag; the call without a view adds
    // none.
    EXPECT_EQ(n.kit.drags.size(), 3u);
}

TEST(NativeCapture, TheFileOfADroppedTakeIsDeleted) {
    Natives n;
    // Both calls discard a stopped take, and the take's exported file must go with it. The passes
    // share one fixture, so the second also shows that a new take can be recorded and exported
    // after a drop.
    for (const char* drop : {"startMidiCapture", "resetMidiCapture"}) {
        SCOPED_TRACE(drop);
        n.call("startMidiCapture");
        capture_a_chord(*n.shared);
        n.call("stopMidiCapture");
        ASSERT_EQ(n.drag(true), json(true));
        const fs::path exported = n.kit.drags.back();
        // Without this check the last expectation would also pass if the file had never been
        // written.
        ASSERT_TRUE(fs::exists(exported));
        EXPECT_EQ(n.call(drop), true);
        EXPECT_FALSE(fs::exists(exported));
    }
}

// ---------------------------------------------------------------------------
// Panic

TEST(NativePanic, EveryPressSilencesOnceAndThePulseEndsWithGestures) {
    Natives n;
    // The press and the release each queue the same pair of marks, a begin and an end around the
    // changed value, so one constant serves for both.
    const std::vector<std::pair<std::size_t, bool>> pulse_edge = {{param::panic, true},
                                                                  {param::panic, false}};
    // Locks the engine on each call, so it must not be used while the test itself holds the lock.
    auto panic_value = [&] { return n.shared->lock()->processor.params.raw(param::panic); };

    EXPECT_EQ(n.call("panic"), true);
    EXPECT_EQ(panic_value(), 1.0f);
    EXPECT_EQ(n.gestures(), pulse_edge);
    // Kept to show that the release asks the host for another flush, and not just the press.
    const int flushes = n.host.flushes;
    EXPECT_EQ(n.notes_off_sent(), 16); // one all-notes-off per channel
    EXPECT_EQ(n.notes_off_sent(), 0);  // held on: nothing more

    n.inner->poll(true); // the processor has acted: the pulse ends
    EXPECT_EQ(panic_value(), 0.0f);
    EXPECT_EQ(n.gestures(), pulse_edge);
    EXPECT_GT(n.host.flushes, flushes);
    EXPECT_EQ(n.notes_off_sent(), 0);

    // The second press silences again.
    n.call("panic");
    EXPECT_EQ(n.notes_off_sent(), 16);
    n.inner->poll(true);
    EXPECT_EQ(panic_value(), 0.0f);

    // Two presses between ticks each silence.
    n.call("panic");
    EXPECT_EQ(n.notes_off_sent(), 16);
    // The value is still 1 from the press before, so the processor cannot recognise this press by
    // a change from 0 to 1. Each press has to reach it in some way besides the parameter's value.
    n.call("panic");
    EXPECT_EQ(n.notes_off_sent(), 16);
    n.inner->poll(true);
    EXPECT_EQ(panic_value(), 0.0f);
}

TEST(NativePanic, WithoutBlocksThePulseEndsAfterItsTimeoutOrWhenTheEditorCloses) {
    Natives n;
    auto panic_value = [&] { return n.shared->lock()->processor.params.raw(param::panic); };
    n.call("panic");
    n.inner->poll(true); // no block ran yet: the press waits for one
    EXPECT_EQ(panic_value(), 1.0f);
    // Moves the deadline into the past instead of sleeping until it is reached, so the next poll
    // gives up waiting for a block.
    n.inner->panic_deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    n.inner->poll(true);
    EXPECT_EQ(panic_value(), 0.0f);

    n.call("panic");
    // No poll follows, so closing has to end the pulse itself; otherwise the parameter would stay
    // at 1 with no editor left to release it.
    n.inner->close();
    EXPECT_EQ(panic_value(), 0.0f);
}

// The same through the plug-in as a host runs it: the panic press reaches the
// host as a gesture around the value 1, the next tick's release as a gesture
// around 0, and every press silences the output once.
TEST(NativePanic, TheHostSeesEachPressAsAPulseAndHearsEachOne) {
    note_main_thread();
    fakes::FakeToolkit kit;
    fakes::FakeHost fake_host;
    // Installed before the GUI is created. The toolkit is a local of this test, so the pointer is
    // taken back at the end, before the object goes out of scope.
    editor::use_toolkit(&kit);
    const clap_plugin_t* plugin =
        FACTORY.create_plugin(&FACTORY, fake_host.get(), "com.orrevin.tonwick");
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 512));
    const auto* gui =
        static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = 0x400001;
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    editor::Inner& inner = instance_of(plugin)->editor->inner();

    struct Heard {
        int all_notes_off = 0;
        std::vector<std::pair<std::uint16_t, double>> panic_events; // type, value
    };
    // Output events carry the id that the host knows, not the row index param::panic used with the
    // engine above.
    const clap_id panic_id = host_id("panic");
    // Runs one block of 64 frames with no input events and sorts what comes out. Panic events are
    // kept in the order of the output, so comparing lists also checks that the value lies between
    // its gesture's begin and end.
    auto block = [&] {
        host::InputEvents in;
        host::OutputEvents out;
        host::Block audio(64);
        auto process = audio.process(64, in, out);
        EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
        Heard heard;
        for (const auto& e : out) {
            if (e.header.type == CLAP_EVENT_MIDI) {
                auto midi = e.as<clap_event_midi_t>();
                if ((midi.data[0] & 0xF0) == 0xB0 && midi.data[1] == 123) ++heard.all_notes_off;
            } else if (e.header.type == CLAP_EVENT_PARAM_VALUE && e.param.param_id == panic_id) {
                heard.panic_events.push_back({e.header.type, e.param.value});
            } else if ((e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                        e.header.type == CLAP_EVENT_PARAM_GESTURE_END) &&
                       e.gesture.param_id == panic_id) {
                // Gesture events have no value; the 0.0 is a filler that matches the tables below.
                heard.panic_events.push_back({e.header.type, 0.0});
            }
        }
        return heard;
    };
    const std::vector<std::pair<std::uint16_t, double>> pulse_on = {
        {CLAP_EVENT_PARAM_GESTURE_BEGIN, 0.0},
        {CLAP_EVENT_PARAM_VALUE, 1.0},
        {CLAP_EVENT_PARAM_GESTURE_END, 0.0}};
    const std::vector<std::pair<std::uint16_t, double>> pulse_off = {
        {CLAP_EVENT_PARAM_GESTURE_BEGIN, 0.0},
        {CLAP_EVENT_PARAM_VALUE, 0.0},
        {CLAP_EVENT_PARAM_GESTURE_END, 0.0}};

    // The order within a press matters: a block must act on the press before poll will release it,
    // and a further block is needed to carry the release to the host. The second round shows that
    // the release leaves panic ready to fire again.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        EXPECT_EQ(inner.call_native("panic", json::array()), true);
        Heard first = block();
        EXPECT_EQ(first.all_notes_off, 16);
        EXPECT_EQ(first.panic_events, pulse_on);
        inner.poll(true);
        Heard second = block();
        EXPECT_EQ(second.all_notes_off, 0);
        EXPECT_EQ(second.panic_events, pulse_off);
    }

    // The GUI goes first, and the plug-in is deactivated before it is destroyed, as CLAP requires.
    gui->destroy(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    editor::use_toolkit(nullptr);
}

// ---------------------------------------------------------------------------
// Standalone settings

TEST(NativeSettings, InsideADawThereIsNoApplicationToAsk) {
    Natives n(false);
    // The nested braces build an array holding one object, {"cmd":"state"}, which is the single
    // argument the page sends.
    EXPECT_EQ(n.call("audioMidiSettings", json::array({{{"cmd", "state"}}})), nullptr);
    EXPECT_EQ(n.call("showAudioMidiSettings"), false);
    EXPECT_EQ(n.call("getUIState")["showResizeHandle"], true);
}

TEST(NativeSettings, TheStandaloneAnswersEvenAReplyLargerThanTheFirstBuffer) {
    Natives n(true);
    // The padding makes the reply too long for the first buffer. The field midiOutputs is
    // deliberately not a list, so the printed summary must count it as 0 and not fail.
    json reply = {{"outputs", json::array({"Out 1", "Out 2"})},
                  {"midiInputs", json::array({"Keys"})},
                  {"midiOutputs", "not a list"},
                  {"padding", std::string(100000, 'x')}};
    n.host.settings_reply = reply.dump();

    testing::internal::CaptureStdout();
    setenv("TWK_STANDALONE_CHECK", "1", 1);
    json answer = n.call("audioMidiSettings", json::array({{{"cmd", "state"}}}));
    // Removed at once, so that the later call in this test runs outside the check mode and prints
    // nothing.
    unsetenv("TWK_STANDALONE_CHECK");
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(answer, reply);
    // The first request finds its buffer too small and the second repeats it with enough room, so
    // the host is asked exactly twice for one call from the page.
    ASSERT_EQ(n.host.settings_requests.size(), 2u);
    EXPECT_EQ(n.host.settings_requests[0].request, R"({"cmd":"state"})");
    EXPECT_LT(n.host.settings_requests[0].capacity, n.host.settings_reply.size());
    EXPECT_GT(n.host.settings_requests[1].capacity, n.host.settings_reply.size());
    EXPECT_EQ(printed, "settings panel asked {\"cmd\":\"state\"}: 2 audio outputs, 1 MIDI inputs, "
                       "0 MIDI outputs\n");

    // Without an argument the request is null; a reply that is not JSON
    // answers null; nothing is printed outside the check mode.
    n.host.settings_reply = "{broken";
    testing::internal::CaptureStdout();
    EXPECT_EQ(n.call("audioMidiSettings"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(n.host.settings_requests.back().request, "null");

    EXPECT_EQ(n.call("showAudioMidiSettings"), true);
    EXPECT_EQ(n.host.settings_shown, 1);
    EXPECT_EQ(n.call("getUIState")["showResizeHandle"], false);
}

// ---------------------------------------------------------------------------
// Updates and links

TEST(NativeLinks, OpeningAnswersWhatTheOpenerDid) {
    // When the opener is reached, its own result becomes the answer. The last two rows show when
    // it is not: a stored update address that is plain http, or none at all, answers false
    // although this opener would have reported success.
    struct Case {
        std::string_view name;
        json args;
        std::string stored_url; // the update found, for downloadUpdate
        bool opener_starts;
        json answer;
        std::vector<std::string> opened;
    } cases[] = {
        {"openLink",
         json::array({"https://example.org/help"}),
         "",
         true,
         true,
         {"https://example.org/help"}},
        {"openLink",
         json::array({"https://example.org/help"}),
         "",
         false,
         false,
         {"https://example.org/help"}},
        {"downloadUpdate",
         json::array(),
         "https://example.org/get",
         true,
         true,
         {"https://example.org/get"}},
        {"downloadUpdate",
         json::array(),
         "https://example.org/get",
         false,
         false,
         {"https://example.org/get"}},
        {"downloadUpdate", json::array(), "http://example.org/get", true, false, {}},
        {"downloadUpdate", json::array(), "", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.stored_url);
        Natives n;
        std::vector<std::string> opened;
        n.inner->open_url = [&](std::string_view url) {
            // Copied into a string, because a view is only good while the text behind it lives.
            opened.emplace_back(url);
            return c.opener_starts;
        };
        {
            // The update record has its own mutex, separate from the engine's lock. The scope ends
            // before the call below, which needs the stored address.
            const std::lock_guard lock(n.inner->update->mutex);
            n.inner->update->url = c.stored_url;
        }
        EXPECT_EQ(n.call(c.name, c.args), c.answer);
        EXPECT_EQ(opened, c.opened);
    }
}

TEST(NativeLinks, TheDesktopOpenerRefusesWhatIsNotAWebAddress) {
    // Here open_url keeps the opener the editor came with, so it is that opener's own check that
    // answers false.
    Natives n;
    EXPECT_EQ(n.call("openLink", json::array({"file:///etc/passwd"})), false);
    EXPECT_EQ(n.call("openLink", json::array({"--help"})), false);
}

TEST(NativeUpdates, BeforeAnyCheckNothingIsAvailable) {
    Natives n;
    EXPECT_EQ(n.call("getUpdateInfo"), (json{{"available", false}, {"url", ""}, {"version", ""}}));
    // Compares the exact text as well, which also fixes the order of the keys and the absence of
    // spaces.
    EXPECT_EQ(n.call("getUpdateInfo").dump(), R"({"available":false,"url":"","version":""})");
}

// ---------------------------------------------------------------------------
// The list reader shared by the functions that take arrays

TEST(NativeArguments, IntListReadsOnlyTheEntriesItUses) {
    // Fractions are cut toward zero, so -3.9 gives -3. Entries that are not numbers, even "4" and
    // true, become 0 and keep their place, so later entries do not shift. Numbers out of range
    // stop at the limits of 32 bits, the lowest written as -2147483647 - 1 because its digits
    // alone do not fit an int. A value that is not an array gives an empty list.
    struct Case {
        json value;
        std::size_t limit;
        std::vector<std::int32_t> list;
    } cases[] = {
        {json::array({1, 2.9, -3.9, "4", true, nullptr}), 12, {1, 2, -3, 0, 0, 0}},
        {json::array({1e12, -1e12}), 12, {2147483647, -2147483647 - 1}},
        {json::array({1, 2, 3}), 2, {1, 2}},
        {json::array(), 12, {}},
        {json::object(), 12, {}},
        {"12", 12, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(editor::int_list(c.value, c.limit), c.list) << c.value.dump();

    json huge = json::array();
    for (int i = 0; i < 100000; ++i)
        huge.push_back(i);
    const auto list = editor::int_list(huge, 12);
    EXPECT_EQ(list.size(), 12u);
    // The storage must follow the limit and not the length of the input, so an enormous array from
    // the page costs no more than 12 entries.
    EXPECT_LE(list.capacity(), 12u);
}

// ---------------------------------------------------------------------------
// The page's calls against blocks running on another thread, as in a host:
// every call reaches the engine only under its lock.

TEST(NativeThreadRace, PageCallsWhileBlocksRun) {
    Natives n;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        // Both buffers are made once, before the loop, and reused by all blocks.
        MidiBuffer in = MidiBuffer::with_capacity(EVENT_BUFFER_ROOM);
        MidiBuffer out = MidiBuffer::with_capacity(OUTPUT_BUFFER_ROOM);
        while (!stop.load()) {
            // Taken anew for each block and freed at the end of the pass, which gives the page's
            // calls their chance to get in between.
            auto engine = n.shared->lock();
            // The input keyboard adds its notes to this buffer, so it is emptied first or old
            // notes would be played again. The output keyboard joins after the processor and
            // before the capture, so its notes are part of the take.
            in.clear();
            engine->keyboards[0].process(in, 64, n.shared->created);
            engine->processor.process_block_into(in, 64, 2, out);
            engine->keyboards[1].process(out, 64, n.shared->created);
            engine->capture.capture(out, 0, 64, TransportInfo{}, 48000.0);
        }
    });
    n.call("startMidiCapture");
    for (int i = 0; i < 300; ++i) {
        // Even rounds play the input keyboard and odd ones the output keyboard, on the twelve keys
        // from 60 to 71.
        n.call("noteOn", json::array({i % 2 == 0, 60 + i % 12, 0.7}));
        n.call("noteOff", json::array({i % 2 == 0, 60 + i % 12}));
        if (i % 50 == 0) n.call("panic");
        // The take is copied while the audio thread records into it.
        if (i % 60 == 59) n.drag(true);
        // Starts a new take in the middle of the run, while the audio thread may be recording into
        // the old one.
        if (i == 200) n.call("startMidiCapture");
        n.inner->poll(true);
    }
    n.call("stopMidiCapture");
    n.drag(true);
    stop = true;
    // The thread uses the fixture by reference, so it must have ended before the fixture is
    // destroyed.
    audio.join();
    // Whether a block ran between a press and a later poll depends on the scheduler, so a pulse
    // could still be open here. It is ended explicitly to make the final value certain.
    n.inner->end_panic(true);
    EXPECT_EQ(n.shared->lock()->processor.params.raw(param::panic), 0.0f);
}
