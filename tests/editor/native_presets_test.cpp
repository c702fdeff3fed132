// The page's preset, bundle and keyswitch-layout functions, called through
// the bridge of an open editor over a real engine, with a scratch data folder
// and file panels the tests answer.

#include "editor_fakes.h"
#include "page_events.h"

#include "documents.h"
#include "editor.h"
#include "files.h"
#include "native.h"
#include "platform.h"
#include "scratch_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using editor::json;
using fakes::Sent;
namespace fs = std::filesystem;

namespace {

// A preset document as the factory writes it, and one with another root.
const std::string HARP(files::FACTORY_PRESETS[12].text);
const std::string STRINGS(files::FACTORY_PRESETS[2].text);
const std::string FOREIGN = "<KeyswitchLayout count=\"3\"/>";

// Missing parent folders are created first, so a test can name any nested path. The tests also
// lean on this the other way round: write(default_preset / "occupied", "") turns default_preset
// itself into a folder with something in it, which no file can then replace. An existing file is
// truncated.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The bytes come back untranslated, so comparisons are exact. A file that cannot be opened gives
// an empty string rather than a failure, so compare against a text that is not empty, or check
// existence separately.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Plain byte order, which is not the order the page gets: upper case sorts before lower case, and
// "Pad (2).xml" before "Pad.xml" because a space is less than a dot. Expected lists passed through
// here or files_in() must be written in this order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry counts, including folders, symlinks and files that are no presets, so comparing the
// whole result also shows that nothing unexpected was left behind. The sort is needed because a
// directory iterator has no defined order.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return sorted(names);
}

// What one call did: its answer (none while a panel keeps it) and the other
// events the page received, in order.
struct Outcome {
    // No value at all differs from a JSON false or null: it means no completion message was sent,
    // so the page is still waiting.
    std::optional<json> answer;
    std::vector<Sent> events;
};

std::vector<std::string> ids(const Outcome& o) {
    return fakes::ids_of(o.events);
}

// An editor over a fresh engine in a scratch HOME, its view built.
class NativePresets : public ::testing::Test {
  public:
    // The first assertion makes sure that the data folder really lies in the scratch HOME before a
    // test writes or deletes anything there.
    void SetUp() override {
        inner = open_editor();
        presets = inner->files.presets;
        ASSERT_EQ(presets, home.path() / "Library/Tonwick/Presets");
        ASSERT_TRUE(fs::is_directory(presets));
    }

    // Each editor opened here works on the fixture's one `shared` instance, so opening another one
    // keeps the engine state and the current preset name. The worker and the update service are
    // replaced before the view is built.
    std::shared_ptr<editor::Inner> open_editor(bool with_view = true) {
        update::Services quiet;
        // Returns false without running the function it is given, so whatever the update service
        // wants to do on a thread does not happen during these tests.
        quiet.start_thread = [](std::function<void()>) { return false; };
        auto e = std::make_shared<editor::Inner>(shared, host.ptr(), kit, quiet);
        // The worker's work runs at once, on this thread; its answers still
        // reach the page on the next tick.
        e->background.start_thread = [](std::function<void()> work) {
            // Running the work before returning means that the files are already written when the
            // native call returns. Only the answer is still outstanding, and settle() fetches it.
            work();
            return true;
        };
        // Without a view the editor gets no parent either, which is the state
        // OnePanelAtATimeAndNoneWithoutAView asks for.
        if (with_view) {
            e->parent = 0x400001;
            e->try_build_webview();
        }
        // Drops whatever building the view sent to the page, so that the first collect() holds
        // only what the test itself caused.
        kit.scripts.clear();
        return e;
    }

    // Calls a native function as the page does and collects what it sent.
    Outcome call(std::string_view name, const json& params = json::array()) {
        // The order matters: the worker's answer becomes a script only during a tick, so
        // collecting before settle() would report a call as unanswered. The result id is always 1,
        // so tests with two calls in flight use invoke() with ids of their own.
        invoke(name, params, 1);
        settle();
        return collect();
    }
    // The page's invoke message, nothing more.
    void invoke(std::string_view name, const json& params, int result_id) {
        // The message goes in as JSON text through handle_message(), so the editor's parsing and
        // its lookup of the function by name are exercised along with the function.
        json payload = json::object();
        payload["name"] = std::string(name);
        payload["params"] = params;
        payload["resultId"] = result_id;
        json message = json::object();
        message["eventId"] = "__juce__invoke";
        message["payload"] = payload;
        inner->handle_message(message.dump());
    }
    // Answers the last panel shown.
    Outcome answer_panel(std::optional<std::string> path) {
        EXPECT_FALSE(kit.panels.empty());
        // The callback is copied out before it runs, so it does not depend on the list of panels
        // staying as it is. The panel itself stays in the list, which is why kit.panels.size()
        // counts all panels shown since the test began, not the open ones.
        auto done = kit.panels.back().done;
        done(std::move(path));
        settle();
        return collect();
    }
    // The editor's ticks until the worker's answers have reached the page.
    void settle() {
        // At most ten ticks, so work that a test holds back ends the loop instead of hanging it,
        // and the outcome then has no answer. The check of `inner` lets answer_panel() run after a
        // test has destroyed the editor.
        for (int tick = 0; tick < 10 && inner && inner->background.busy(); ++tick)
            inner->poll(true);
    }
    // Splits the scripts sent since the last call into the one completion and the remaining
    // events, whose order is kept. A second completion in the same batch is a failure, so tests
    // expecting two answers decode kit.scripts themselves. Clearing at the end makes each outcome
    // stand for one step only.
    Outcome collect() {
        Outcome o;
        for (Sent& s : fakes::decode_all(kit.scripts)) {
            if (s.id == "__juce__complete") {
                json complete = json::parse(s.payload);
                EXPECT_FALSE(o.answer.has_value()) << "answered twice";
                o.answer = complete["result"];
            } else {
                o.events.push_back(std::move(s));
            }
        }
        kit.scripts.clear();
        return o;
    }

    // Returns a copy, and the engine lock is released with the statement, so a result taken before
    // a call can be compared with one taken after it.
    Params params() { return shared->lock()->processor.params; }
    std::string current() { return shared->current_preset; }
    std::vector<std::string> listed() { return sorted(inner->files.preset_list()); }

    harness::ScratchHome home; // before the engine, whose data folder lies in it
    fakes::FakeToolkit kit;
    fakes::FakeHost host;
    // Members are destroyed in reverse order, so the editor goes first, then the instance it
    // shares, then the host and toolkit it was built on, and the scratch HOME last.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<editor::Inner> inner;
    fs::path presets;
};

// The parameters as a preset document leaves an engine that held `before`.
Params after_preset(const std::string& text, const Params& before) {
    // The expected values come from the engine's own preset loader run on a separate processor,
    // not from a list of numbers. Starting from `before` matters, because a parameter that a
    // preset leaves alone, such as bypass, must keep the value it had.
    Processor reference;
    UiSettings ui;
    reference.params = before;
    state::load_xml_preset_state(reference, ui, text);
    return reference.params;
}

// ---------------------------------------------------------------------------
// Loading, saving, deleting, the default preset and the factory reset

TEST_F(NativePresets, TheCurrentPresetBelongsToTheInstanceAndStartsEmpty) {
    EXPECT_EQ(call("getCurrentPreset").answer, json(""));
    write(presets / "Harp.xml", HARP);
    EXPECT_EQ(call("loadPreset", {"Harp"}).answer, json(true));

    // Closed and opened again: the new editor shows the same name.
    inner->close();
    // The name survives because it is kept in `shared`, which the closed editor and the new one
    // have in common, and not in the editor.
    inner = open_editor();
    EXPECT_EQ(call("getCurrentPreset").answer, json("Harp"));
    // So does its push after a load.
    shared->lock()->processor.state_load_counter += 1;
    // Raising state_load_counter by hand stands in for a state load. The tick after it makes the
    // editor push its state to the page again.
    inner->poll(true);
    const auto pushed = collect().events;
    // Searched for rather than compared as a whole, because the same push carries other events
    // too, such as presetListChanged.
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), Sent{"currentPresetChanged", "\"Harp\""}),
              pushed.end());

    // Another instance starts without one.
    auto other = std::make_shared<Shared>();
    EXPECT_EQ(other->current_preset, "");
}

TEST_F(NativePresets, LoadPresetParsesThenAppliesWhatAPresetMayChange) {
    write(presets / "Harp.xml", HARP);
    {
        // Three values that a preset must leave alone are set beforehand, so a loader that
        // overwrote them would be caught. The inner block gives the engine back before params()
        // and call() need it.
        auto engine = shared->lock();
        engine->processor.params.set_plain(param::bypass, 1.0f);
        engine->processor.keyswitch_count = 4;
        engine->ui.ThemeIsLight = true;
    }
    const Params before = params();
    const std::uint32_t loads = shared->lock()->processor.state_load_counter;

    const Outcome o = call("loadPreset", {"Harp"});
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(o.events, (std::vector<Sent>{{"currentPresetChanged", "\"Harp\""}}));
    EXPECT_EQ(current(), "Harp");
    EXPECT_EQ(params(), after_preset(HARP, before));
    // Guards the comparison above: if the preset changed nothing, a load that did nothing at all
    // would pass it as well.
    EXPECT_NE(params(), before);
    auto engine = shared->lock();
    EXPECT_EQ(engine->processor.params.raw(param::bypass), 1.0f) << "bypass is the instance's";
    EXPECT_EQ(engine->processor.keyswitch_count, 4);
    EXPECT_TRUE(engine->ui.ThemeIsLight);
    // One load counts exactly once.
    EXPECT_EQ(engine->processor.state_load_counter, loads + 1);
}

TEST_F(NativePresets, APresetThatCannotBeLoadedChangesNothing) {
    write(presets / "Harp.xml", HARP);
    // A preset is loaded first so that "changes nothing" can be seen: the name must stay "Harp"
    // and the parameters must stay Harp's, not fall back to defaults.
    ASSERT_EQ(call("loadPreset", {"Harp"}).answer, json(true));
    write(presets / "Foreign.xml", FOREIGN);
    write(presets / "Broken.xml", "<TonwickState><x/>"); // never closed
    // A lone byte E9 is a Latin-1 letter but not valid UTF-8, so the document is refused for its
    // encoding although its root is right.
    write(presets / "Latin1.xml", "<TonwickState style=\"\xE9\"/>");
    // Well formed and with the right root. The filler alone is as long as the limit, so the
    // surrounding tag pushes the file past it and size is the only reason to refuse it.
    write(presets / "Huge.xml",
          "<TonwickState note=\"" + std::string(files::MAX_PRESET_SIZE, 'x') + "\"/>");
    fs::create_directory(presets / "Folder.xml");
    // A good preset one folder up, so "../Outside" has to be refused because of where it points
    // and not because nothing is there.
    write(home.path() / "Library/Tonwick/Outside.xml", STRINGS);

    const Params before = params();
    // The empty array is a call without a name. "../default" points at the very file
    // setDefaultPreset writes, and the last one is an absolute path.
    const json cases[] = {json::array(),        json({"Missing"}),    json({"Foreign"}),
                          json({"Broken"}),     json({"Latin1"}),     json({"Huge"}),
                          json({"Folder"}),     json({"../Outside"}), json({"../default"}),
                          json({"/etc/passwd"})};
    for (const json& args : cases) {
        SCOPED_TRACE(args.dump());
        for (const char* function : {"loadPreset", "setDefaultPreset"}) {
            const Outcome o = call(function, args);
            EXPECT_EQ(o.answer, json(false)) << function;
            EXPECT_TRUE(o.events.empty()) << function;
        }
        EXPECT_EQ(current(), "Harp");
        EXPECT_EQ(params(), before);
    }
    // setDefaultPreset must not leave a default behind when the preset it was given could not be
    // loaded.
    EXPECT_FALSE(fs::exists(home.path() / "Library/Tonwick/default.xml"));
}

TEST_F(NativePresets, SavePresetKeepsTheNameAsGivenAndRefusesBlankOnes) {
    struct Case {
        json args;
        json answer;
        std::string file; // written, or "" for none
    } cases[] = {
        {json::array(), false, ""},
        {json({"   "}), false, ""},
        {json({"\t\n"}), false, ""},
        {json({"../Escape"}), false, ""},
        {json({std::string(300, 'n')}), false, ""}, // longer than a file name may be
        {json({" Pad "}), true, " Pad .xml"},
        {json({7}), true, "7.xml"},
    };
    // Moves the engine off its defaults, so that the saved text has something to show beyond a
    // fresh engine's state.
    shared->lock()->processor.params.set_plain(param::strum, 250.0f);
    // Taken once for all cases, since saving does not alter the engine. The lambda holds the lock
    // only while the state is written out, so the calls below find the engine free.
    const std::string expected = [&] {
        auto engine = shared->lock();
        return state::get_xml_preset_state(engine->processor, engine->ui);
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::vector<std::string> before = files_in(presets);
        const std::string name_before = current();
        const Outcome o = call("savePreset", c.args);
        EXPECT_EQ(o.answer, c.answer);
        // A refused name must leave no trace: no event, no new file, and the current name as it
        // was.
        if (c.file.empty()) {
            EXPECT_TRUE(o.events.empty());
            EXPECT_EQ(files_in(presets), before);
            EXPECT_EQ(current(), name_before);
            continue;
        }
        EXPECT_EQ(read(presets / c.file), expected);
        // A name that is no string is used as its JSON text, so the number 7 becomes the preset
        // "7" in the file "7.xml". A string is used with its outer spaces, so " Pad " stays " Pad
        // ", although a name of nothing but blanks is refused.
        const std::string name =
            c.args[0].is_string() ? c.args[0].get<std::string>() : c.args[0].dump();
        EXPECT_EQ(current(), name);
        // Asserted, not just expected, because the lines below index both events. The list comes
        // before the current name, so the page knows the new preset by the time it is told to
        // select it.
        ASSERT_EQ(ids(o), (std::vector<std::string>{"presetListChanged", "currentPresetChanged"}));
        // Both sides are sorted here, since only the contents matter.
        // EveryPresetListThePageGetsIsSorted covers the order.
        EXPECT_EQ(sorted(json::parse(o.events[0].payload).get<std::vector<std::string>>()),
                  listed());
        EXPECT_EQ(o.events[1].payload, json(name).dump());
    }
    EXPECT_FALSE(fs::exists(home.path() / "Library/Tonwick/Escape.xml"));
}

TEST_F(NativePresets, APresetStoredWithAnUpperCaseExtensionIsTheSamePreset) {
    write(presets / "Pad.XML", HARP);
    EXPECT_EQ(call("getPresets").answer, json({"Pad"}));
    EXPECT_EQ(call("loadPreset", {"Pad"}).answer, json(true));

    // Saved over in place, not beside it.
    EXPECT_EQ(call("savePreset", {"Pad"}).answer, json(true));
    // Where file names are case-sensitive, writing to "Pad.xml" would have made a second file, and
    // the list would hold the same name twice. Saving therefore has to find the stored file first
    // and write to that.
    EXPECT_EQ(files_in(presets), (std::vector<std::string>{"Pad.XML"}));

    // Exported.
    const fs::path target = home.path() / "out.xml";
    EXPECT_EQ(call("exportPreset", {"Pad"}).answer, std::nullopt);
    EXPECT_EQ(answer_panel(target.string()).answer, json(true));
    // Compared with the stored file and not with HARP, because the save above has rewritten it
    // from the engine's state.
    EXPECT_EQ(read(target), read(presets / "Pad.XML"));

    // Deleted.
    const Outcome o = call("deletePreset", {"Pad"});
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
    EXPECT_EQ(o.events[0].payload, "[]");
    EXPECT_TRUE(files_in(presets).empty());
}

TEST_F(NativePresets, DeletingTheCurrentPresetKeepsItsName) {
    ASSERT_EQ(call("savePreset", {"Pad"}).answer, json(true));
    // On POSIX systems, removing a file depends on the permissions of its folder, not on its own,
    // so a read-only preset can still be deleted.
    fs::permissions(presets / "Pad.xml", fs::perms::owner_read);
    const Outcome o = call("deletePreset", {"Pad"});
    EXPECT_EQ(o.answer, json(true));
    // There is no currentPresetChanged: the sound in the engine is unchanged, and so is its name,
    // even though no file stands behind it any more.
    EXPECT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
    EXPECT_FALSE(fs::exists(presets / "Pad.xml"));
    EXPECT_EQ(current(), "Pad");

    write(home.path() / "Library/Tonwick/Victim.xml", HARP);
    // A second delete of the same name, no name, a file that exists outside the folder, and the
    // parent folder itself. All answer false and send no event.
    for (const json& args : {json({"Pad"}), json::array(), json({"../Victim"}), json({".."})}) {
        SCOPED_TRACE(args.dump());
        const Outcome again = call("deletePreset", args);
        EXPECT_EQ(again.answer, json(false));
        EXPECT_TRUE(again.events.empty());
    }
    EXPECT_TRUE(fs::exists(home.path() / "Library/Tonwick/Victim.xml"));
}

TEST_F(NativePresets, ANameOutsideTheTableAnswersNullAndDoesNothing) {
    write(presets / "Harp.xml", HARP);
    // Function names must match exactly, with neither case folding nor trimming. The answer is
    // null, not false, so it differs from a known function that failed.
    for (const char* name : {"getpresets", "GETPRESETS", "getPresets ", "loadpreset"}) {
        SCOPED_TRACE(name);
        const Outcome o = call(name, {"Harp"});
        EXPECT_EQ(o.answer, json(nullptr));
        EXPECT_TRUE(o.events.empty());
    }
    // "loadpreset" was given the name of a preset that exists, so a loose match would show here as
    // a loaded preset.
    EXPECT_EQ(current(), "");
    EXPECT_EQ(params(), Params{});
}

// The page shows the lists as they come: they come sorted by lower-cased
// name, whatever order the folder lists its files in.
TEST_F(NativePresets, EveryPresetListThePageGetsIsSorted) {
    for (const char* n : {"b", "Piano", "A", "cello", "Zebra", "Bass"})
        write(presets / (std::string(n) + ".xml"), HARP);
    // By bytes "Zebra" would come before "b". Compared in lower case, "b" comes first of all after
    // "A", because it is the beginning of "bass", then "cello", "piano" and "zebra". The names
    // themselves keep their case.
    const json sorted_names = {"A", "b", "Bass", "cello", "Piano", "Zebra"};
    EXPECT_EQ(call("getPresets").answer, sorted_names);

    Outcome o = call("savePreset", {"organ"});
    ASSERT_EQ(ids(o), (std::vector<std::string>{"presetListChanged", "currentPresetChanged"}));
    EXPECT_EQ(json::parse(o.events[0].payload),
              json({"A", "b", "Bass", "cello", "organ", "Piano", "Zebra"}));
    o = call("deletePreset", {"organ"});
    ASSERT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
    EXPECT_EQ(json::parse(o.events[0].payload), sorted_names);

    // The push after a state load.
    shared->lock()->processor.state_load_counter += 1;
    inner->poll(true);
    const auto pushed = collect().events;
    // The push holds several events, so the list is picked out by its id.
    const auto list = std::find_if(pushed.begin(), pushed.end(),
                                   [](const Sent& e) { return e.id == "presetListChanged"; });
    ASSERT_NE(list, pushed.end());
    EXPECT_EQ(json::parse(list->payload), sorted_names);

    // A bundle of every preset holds them in the same order.
    const fs::path target = home.path() / "all.json";
    // Without an argument the bundle takes every preset in the folder.
    call("exportPresetBundle");
    ASSERT_EQ(answer_panel(target.string()).answer, json(true));
    // The names are read back in the order in which they stand in the written file, without
    // sorting, since that order is what is being checked.
    const json written = json::parse(read(target));
    json names = json::array();
    for (const json& e : written["presets"])
        names.push_back(e["name"]);
    EXPECT_EQ(names, sorted_names);
}

TEST_F(NativePresets, SetDefaultPresetWritesThePresetAsTheEngineHoldsIt) {
    write(presets / "Harp.xml", HARP);
    const Outcome o = call("setDefaultPreset", {"Harp"});
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(o.events, (std::vector<Sent>{{"currentPresetChanged", "\"Harp\""}}));
    const fs::path default_preset = home.path() / "Library/Tonwick/default.xml";
    {
        auto engine = shared->lock();
        // The default is the engine's state written out after the load, so it also covers what the
        // preset document itself left open.
        EXPECT_EQ(read(default_preset), state::get_xml_preset_state(engine->processor, engine->ui));
    }
    EXPECT_NE(read(default_preset), HARP) << "not a copy of the file";

    // A default that cannot be written is a failure, though the preset loaded.
    fs::remove(default_preset);
    // A folder that is not empty now stands where default.xml belongs, so it can be neither opened
    // as a file nor replaced by one. The file had to go first, since no folder can be made under a
    // regular file.
    write(default_preset / "occupied", "");
    write(presets / "Strings.xml", STRINGS);
    const Outcome failed = call("setDefaultPreset", {"Strings"});
    EXPECT_EQ(failed.answer, json(false));
    // Loading comes before writing and is not undone, so after a false answer the new preset is
    // nevertheless the current one.
    EXPECT_EQ(current(), "Strings");
}

TEST_F(NativePresets, FactoryResetRestoresTheFactorySetAndTheDefaults) {
    write(presets / "Mine.xml", HARP);
    // Gives the reset something to undo, so that the comparison with Params{} below means
    // something.
    shared->lock()->processor.params.set_plain(param::strum, 300.0f);
    const Outcome o = call("factoryReset");
    EXPECT_EQ(o.answer, json(true));
    ASSERT_EQ(ids(o), (std::vector<std::string>{"presetListChanged", "currentPresetChanged"}));
    EXPECT_EQ(o.events[1].payload, "\"Factory Default\"");
    EXPECT_EQ(current(), "Factory Default");
    EXPECT_EQ(params(), Params{});
    EXPECT_EQ(listed().size(), files::FACTORY_PRESET_COUNT);
    // The reset replaces the whole folder's contents: the user's own presets go, and exactly the
    // factory set is left.
    EXPECT_FALSE(fs::exists(presets / "Mine.xml"));
    {
        auto engine = shared->lock();
        EXPECT_EQ(read(home.path() / "Library/Tonwick/default.xml"),
                  state::get_xml_preset_state(engine->processor, engine->ui));
    }

    // default.xml cannot be written: the reset failed, and says so.
    const fs::path default_preset = home.path() / "Library/Tonwick/default.xml";
    fs::remove(default_preset);
    write(default_preset / "occupied", "");
    // Set directly, without an event, so that the name is neither empty nor "Factory Default" and
    // a failed reset that touched it would be noticed.
    shared->current_preset = "Mine";
    const Outcome failed = call("factoryReset");
    EXPECT_EQ(failed.answer, json(false));
    // Unlike a successful reset, a failed one tells the page nothing.
    EXPECT_TRUE(failed.events.empty());
    EXPECT_EQ(current(), "Mine");
}

// ---------------------------------------------------------------------------
// Import and export of single presets

TEST_F(NativePresets, ImportShowsAPanelAndNeverReplacesAPreset) {
    write(presets / "Pad.xml", STRINGS);
    const fs::path source = home.path() / "in/Pad.XML";
    write(source, HARP);

    EXPECT_EQ(call("importPreset").answer, std::nullopt) << "answered when the panel closes";
    ASSERT_EQ(kit.panels.size(), 1u);
    const editor::FilePanel& panel = kit.panels[0].panel;
    EXPECT_EQ(panel.kind, editor::FilePanel::Kind::Open);
    EXPECT_EQ(panel.title, "Import Preset");
    EXPECT_EQ(panel.folder, home.path().string());
    EXPECT_EQ(panel.filter_name, "Preset");
    EXPECT_EQ(panel.extension, "xml");

    Outcome o = answer_panel(source.string());
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
    // The existing preset keeps its contents and the import goes beside it under the next free
    // name.
    EXPECT_EQ(read(presets / "Pad.xml"), STRINGS);
    EXPECT_EQ(read(presets / "Pad (2).xml"), HARP) << "stored with a lower-case extension";

    // Names taken by entries the list does not show are passed over too.
    fs::create_directory(presets / "Pad (3).xml");
    // A link whose target does not exist. An ordinary existence check follows it and reports the
    // name as free, and writing through it would create "nowhere" outside the folder. With 2 a
    // file, 3 a folder and 4 this link, the import must arrive at 5.
    fs::create_symlink(home.path() / "nowhere", presets / "Pad (4).xml");
    call("importPreset");
    EXPECT_EQ(answer_panel(source.string()).answer, json(true));
    EXPECT_EQ(read(presets / "Pad (5).xml"), HARP);
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
    EXPECT_EQ(current(), "") << "an import loads nothing";
}

TEST_F(NativePresets, ImportTakesOnlyPresetDocuments) {
    write(home.path() / "in/Foreign.xml", FOREIGN);
    write(home.path() / "in/Broken.xml", "<TonwickState><x/>");
    write(home.path() / "in/Huge.xml",
          "<TonwickState note=\"" + std::string(files::MAX_PRESET_SIZE, 'x') + "\"/>");
    // Closing the panel without a choice is no failure, so it answers true, as does a path that
    // ends without a file name. A file that was chosen but is not a usable preset answers false.
    struct Case {
        std::optional<std::string> chosen;
        json answer;
    } cases[] = {
        {std::nullopt, true}, // cancelled
        {"/", true},          // no file name
        {(home.path() / "in/Foreign.xml").string(), false},
        {(home.path() / "in/Broken.xml").string(), false},
        {(home.path() / "in/Huge.xml").string(), false},
        {(home.path() / "in/Missing.xml").string(), false},
        {(home.path() / "in").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("cancelled"));
        call("importPreset");
        EXPECT_EQ(answer_panel(c.chosen).answer, c.answer);
        EXPECT_TRUE(files_in(presets).empty());
    }
}

TEST_F(NativePresets, ExportCopiesThePresetWholeButNeverOntoItself) {
    write(presets / "Harp.xml", HARP);
    // The preset is looked up before a panel is shown, so the user is not asked for a place to
    // store something that does not exist.
    for (const json& args : {json::array(), json({"Missing"}), json({"../default"})}) {
        EXPECT_EQ(call("exportPreset", args).answer, json(false)) << args.dump();
        EXPECT_TRUE(kit.panels.empty()) << "no panel for a preset that is not there";
    }

    const fs::path target = home.path() / "exports/Harp copy.xml";
    fs::create_directories(target.parent_path());
    // The target already exists, so the export has to replace its contents rather than look for a
    // free name as an import does.
    write(target, "old");
    EXPECT_EQ(call("exportPreset", {"Harp"}).answer, std::nullopt);
    ASSERT_EQ(kit.panels.size(), 1u);
    EXPECT_EQ(kit.panels[0].panel.kind, editor::FilePanel::Kind::Save);
    EXPECT_EQ(kit.panels[0].panel.title, "Export Preset");
    EXPECT_EQ(kit.panels[0].panel.filter_name, "Preset");
    EXPECT_EQ(kit.panels[0].panel.extension, "xml");
    EXPECT_EQ(answer_panel(target.string()).answer, json(true));
    EXPECT_EQ(read(target), HARP);

    // Both names lead to the preset's own file, but comparing path texts would not reveal it.
    // Writing to either could cut off the source while it is being copied, so the export has to
    // recognise the same file behind a different name.
    fs::create_hard_link(presets / "Harp.xml", home.path() / "exports/linked.xml");
    fs::create_symlink(presets / "Harp.xml", home.path() / "exports/pointer.xml");
    struct Case {
        std::optional<std::string> chosen;
        json answer;
    } cases[] = {
        {std::nullopt, true},
        {(presets / "Harp.xml").string(), false},
        {(presets / "./Harp.xml").string(), false},
        {(home.path() / "exports/linked.xml").string(), false},
        {(home.path() / "exports/pointer.xml").string(), false},
        {(home.path() / "no folder/Harp.xml").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("cancelled"));
        call("exportPreset", {"Harp"});
        EXPECT_EQ(answer_panel(c.chosen).answer, c.answer);
        // Checked after each choice, since a refused export that had already opened its target
        // would have emptied the stored preset.
        EXPECT_EQ(read(presets / "Harp.xml"), HARP);
    }
    // The link was refused, not swapped for a regular file.
    EXPECT_TRUE(fs::is_symlink(home.path() / "exports/pointer.xml"));
}

// ---------------------------------------------------------------------------
// Bundles

class Bundles : public NativePresets {
  public:
    // Imports a bundle with the given text through the panel.
    Outcome import(const std::string& text) {
        // The path is the same each time and is overwritten, so a test can import several texts in
        // a row. The call itself must stay unanswered until the panel gives it the path.
        const fs::path path = home.path() / "bundle.json";
        write(path, text);
        EXPECT_EQ(call("importPresetBundle").answer, std::nullopt);
        return answer_panel(path.string());
    }
    // A null name leaves the key out altogether, which differs from a name that is present but
    // blank or a number. The name is not checked here, so tests can build faulty entries too.
    static json entry(const json& name, const std::string& xml) {
        json e = json::object();
        if (!name.is_null()) e["name"] = name;
        e["xml"] = xml;
        return e;
    }
    static std::string bundle(const json& entries) {
        return json{{"format", "TonwickPresetBundle"}, {"presets", entries}, {"version", 1}}.dump();
    }
};

TEST_F(Bundles, AnExportedBundleIsCompactWithItsMembersInOrder) {
    write(presets / "A.xml", HARP);
    write(presets / "B.xml", STRINGS);
    // The arrays are spelled out because the JSON library turns a braced list of pairs into an
    // object: {{"A", "B"}} would become {"A":"B"} and not a list holding a list of names.
    EXPECT_EQ(call("exportPresetBundle", json::array({json::array({"A", "B"})})).answer,
              std::nullopt);
    ASSERT_EQ(kit.panels.size(), 1u);
    EXPECT_EQ(kit.panels[0].panel.kind, editor::FilePanel::Kind::Save);
    EXPECT_EQ(kit.panels[0].panel.title, "Export Preset Bundle");
    EXPECT_EQ(kit.panels[0].panel.filter_name, "Bundle");
    EXPECT_EQ(kit.panels[0].panel.extension, "json");
    const fs::path target = home.path() / "two.json";
    EXPECT_EQ(answer_panel(target.string()).answer, json(true));
    // The whole text is compared, so white space, a different order of keys or another number
    // format would all show. json(HARP).dump() gives the document as a quoted JSON string with its
    // own quotes escaped.
    EXPECT_EQ(read(target), "{\"format\":\"TonwickPresetBundle\",\"presets\":[{\"name\":\"A\","
                            "\"xml\":" +
                                json(HARP).dump() + "},{\"name\":\"B\",\"xml\":" +
                                json(STRINGS).dump() + "}],\"version\":1}");

    // Cancelled: nothing written, still true. Unwritable: false.
    call("exportPresetBundle");
    EXPECT_EQ(answer_panel(std::nullopt).answer, json(true));
    call("exportPresetBundle");
    // The export does not create missing folders on the way to its target.
    EXPECT_EQ(answer_panel((home.path() / "no folder/x.json").string()).answer, json(false));
}

TEST_F(Bundles, TheNamesToExport) {
    write(presets / "A.xml", HARP);
    write(presets / "B.xml", STRINGS);
    write(presets / "5.xml", HARP);
    write(presets / "Empty.xml", "");
    write(presets / "Up.XML", STRINGS);
    // An argument that is absent, empty or not an array means every preset. A list that names only
    // missing or empty presets is still a choice: it shows the panel and writes a bundle without
    // members, instead of falling back to all of them. The number 5 is taken as the name "5".
    struct Case {
        const char* what;
        json args;
        std::vector<std::string> names;
    } cases[] = {
        {"an empty array", json::array({json::array()}), {"5", "A", "B", "Up"}},
        {"no argument", json::array(), {"5", "A", "B", "Up"}},
        {"not an array", json::array({"A"}), {"5", "A", "B", "Up"}},
        {"a string and a number", json::array({json::array({"A", 5})}), {"5", "A"}},
        {"a file with an upper-case extension", json::array({json::array({"Up"})}), {"Up"}},
        {"missing and empty ones", json::array({json::array({"Missing", "Empty"})}), {}},
        {"a name outside", json::array({json::array({"../default", "B"})}), {"B"}},
    };
    // Makes "../default" point at a file that exists and is a valid preset, so leaving it out has
    // to come from the name.
    write(home.path() / "Library/Tonwick/default.xml", HARP);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = home.path() / "out.json";
        call("exportPresetBundle", c.args);
        ASSERT_EQ(answer_panel(target.string()).answer, json(true));
        std::vector<std::string> names;
        const json written = json::parse(read(target));
        for (const json& e : written["presets"])
            names.push_back(e["name"].get<std::string>());
        EXPECT_EQ(sorted(names), c.names);
    }
}

TEST_F(Bundles, NothingToExportAnswersFalseWithoutAPanel) {
    // The fresh folder holds no presets, and this is known before any panel is shown, so the user
    // is not asked where to put an empty bundle.
    EXPECT_EQ(call("exportPresetBundle").answer, json(false));
    EXPECT_EQ(call("exportPresetBundle", {json::array()}).answer, json(false));
    EXPECT_TRUE(kit.panels.empty());
}

TEST_F(Bundles, ABundleBeyondTheCapsIsNotMade) {
    // More entries than an import takes.
    for (int i = 0; i < 1001; ++i) {
        fs::path file = presets / "P"; // not "P" + text: GCC 12 warns falsely (-Wrestrict)
        file += std::to_string(i) + ".xml";
        write(file, "<TonwickState/>");
    }
    EXPECT_EQ(call("exportPresetBundle").answer, json(false));
    EXPECT_TRUE(kit.panels.empty());
    // The cap applies to the presets asked for, not to those in the folder, so two names out of
    // the 1001 are accepted.
    EXPECT_EQ(call("exportPresetBundle", json::array({json::array({"P1", "P2"})})).answer,
              std::nullopt);
    // Closes the panel, because only one may be open at a time and the later calls must get as far
    // as showing one.
    answer_panel(std::nullopt);

    // More names than a bundle holds, even names of no preset, are refused
    // before anything is read.
    json names = json::array();
    for (int i = 0; i < 1001; ++i)
        names.push_back(std::to_string(i) + " missing");
    // invoke() is used instead of call() so that no tick runs in between. The answer must already
    // be there and the worker idle, which shows that the refusal came straight from counting the
    // names.
    invoke("exportPresetBundle", json::array({names}), 1);
    EXPECT_FALSE(inner->background.busy());
    EXPECT_EQ(collect().answer, json(false));
    EXPECT_EQ(kit.panels.size(), 1u);
    // From 1001 names to 1000, the largest number allowed.
    names.erase(names.begin());
    EXPECT_EQ(call("exportPresetBundle", json::array({names})).answer, std::nullopt);
    EXPECT_EQ(kit.panels.size(), 2u) << "a thousand names may be asked for";
    answer_panel(std::nullopt);

    // More bytes than an import reads.
    for (const auto& f : fs::directory_iterator(presets))
        fs::remove(f.path());
    // The tag around the filler takes 20 bytes, so each file is 80 bytes short of the limit for a
    // single preset. No file is refused by itself, and only their sum can be too much.
    const std::string big =
        "<TonwickState n=\"" + std::string(files::MAX_PRESET_SIZE - 100, 'x') + "\"/>";
    for (int i = 0; i < 17; ++i)
        write(presets / ("Big" + std::to_string(i) + ".xml"), big);
    EXPECT_EQ(call("exportPresetBundle").answer, json(false));
    EXPECT_EQ(kit.panels.size(), 2u);
}

TEST_F(Bundles, ImportedEntriesGetFreeNamesAndBadOnesAreSkipped) {
    write(presets / "Pad.xml", STRINGS);
    write(presets / "Imported Preset 3.xml", STRINGS);
    // A name made from a position counts every entry from 1, the skipped ones too. The number 12
    // stands eighth and the blank name ninth, which gives "Imported Preset 8" and "Imported Preset
    // 9". The third entry's name is already taken in the folder, so it becomes "Imported Preset 3
    // (2)".
    const json entries = json::array({
        entry("Pad", HARP),
        entry("Pad", HARP),
        entry(nullptr, HARP),      // third: no name
        entry("Foreign", FOREIGN), // another root
        entry("Blank", "  \n "),   // nothing in it
        json::array({"not", "an entry"}),
        json{{"name", "Number"}, {"xml", 5}},
        entry(json(12), HARP), // a name that is no string: numbered by position
        entry("   ", HARP),    // a blank name: the same
        entry("a/b: c", HARP), // cleaned into a file name
        entry("Huge", "<TonwickState n=\"" + std::string(files::MAX_PRESET_SIZE, 'x') + "\"/>"),
    });
    const Outcome o = import(bundle(entries));
    // Skipped entries do not make the import a failure, and the page gets one list event for the
    // whole bundle, not one for each preset.
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
    // The two "Pad" entries become (2) and (3) beside the existing one, since a name used earlier
    // in the same bundle is taken as well. In "a/b: c" the slash and the colon each become an
    // underscore and the inner space stays.
    EXPECT_EQ(files_in(presets),
              (std::vector<std::string>{"Imported Preset 3 (2).xml", "Imported Preset 3.xml",
                                        "Imported Preset 8.xml", "Imported Preset 9.xml",
                                        "Pad (2).xml", "Pad (3).xml", "Pad.xml", "a_b_ c.xml"}));
    EXPECT_EQ(read(presets / "Pad.xml"), STRINGS);
    EXPECT_EQ(read(presets / "Pad (3).xml"), HARP);
    EXPECT_EQ(read(presets / "Imported Preset 3 (2).xml"), HARP);
    EXPECT_EQ(current(), "");
}

TEST_F(Bundles, WhatIsNoBundle) {
    const std::string preset = entry("P", HARP).dump();
    // The expected events also give the expected number of files: each case that sends
    // presetListChanged writes one preset, and each other case writes none. The empty list is the
    // one that succeeds without an event, because nothing in the folder has changed.
    struct Case {
        const char* what;
        std::string text;
        json answer;
        std::vector<std::string> events;
    } cases[] = {
        {"no format is still a bundle",
         "{\"presets\":[" + preset + "]}",
         true,
         {"presetListChanged"}},
        {"an empty list", bundle(json::array()), true, {}},
        {"no list", "{\"format\":\"TonwickPresetBundle\",\"version\":1}", false, {}},
        {"a list that is no array", "{\"presets\":{\"name\":\"P\"}}", false, {}},
        {"not an object", "[" + preset + "]", false, {}},
        {"not JSON", "{\"presets\":[", false, {}},
        {"not UTF-8", "{\"presets\":[],\"x\":\"\xFF\"}", false, {}},
        {"nested too deeply",
         "{\"presets\":[],\"x\":" + std::string(40, '[') + std::string(40, ']') + "}",
         false,
         {}},
        {"more than 1000 entries",
         bundle(json::array())
             .replace(bundle(json::array()).find("[]"), 2,
                      [&] {
                          // One entry and then 1000 more make 1001, one past the limit. The result
                          // takes the place of the "[]" in an empty bundle, so the rest of the
                          // document stays valid.
                          std::string many = "[" + preset;
                          for (int i = 1; i < 1001; ++i)
                              many += "," + preset;
                          return many + "]";
                      }()),
         false,
         {}},
        {"larger than 16 MiB",
         "{\"presets\":[" + preset + "],\"x\":\"" + std::string(16u << 20, 'x') + "\"}",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied before each case, so that the number of files afterwards belongs
        // to that case alone.
        for (const auto& f : fs::directory_iterator(presets))
            fs::remove(f.path());
        const Outcome o = import(c.text);
        EXPECT_EQ(o.answer, c.answer);
        EXPECT_EQ(ids(o), c.events);
        EXPECT_EQ(files_in(presets).size(), c.events.size());
    }
    // Cancelled, and a file that cannot be read.
    call("importPresetBundle");
    EXPECT_EQ(answer_panel(std::nullopt).answer, json(true));
    call("importPresetBundle");
    EXPECT_EQ(answer_panel((home.path() / "missing.json").string()).answer, json(false));
}

TEST_F(Bundles, AnEntryThatCannotBeWrittenIsAFailure) {
    // The presets folder has become a file.
    fs::remove_all(presets);
    // A regular file now stands where the folder was, so an entry that is valid in itself cannot
    // be stored.
    write(presets, "");
    const Outcome o = import(bundle(json::array({entry("P", HARP)})));
    // A failed write makes the whole import answer false, unlike a faulty entry, which is passed
    // over. The list event is sent even so.
    EXPECT_EQ(o.answer, json(false));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"presetListChanged"}));
}

TEST_F(Bundles, ANewFileIsMadeOnlyUnderAFreeName) {
    write(presets / "Pad.xml", STRINGS);
    // The function returns the path it really used, which callers need because it can differ from
    // the name they asked for.
    const auto made = files::create_unique_preset_file(presets, "Pad", HARP);
    EXPECT_EQ(made, presets / "Pad (2).xml");
    // Creating a new file reports a name in use and leaves what is there alone. The caller can
    // then try the next number, without a gap between checking the name and taking it.
    EXPECT_EQ(platform::create_new_file(presets / "Pad (2).xml", "x"), platform::Created::taken);
    EXPECT_EQ(platform::create_new_file(presets / "Pad.xml", "x"), platform::Created::taken);
    // A link to nowhere counts as a taken name too. Following it would have created the target,
    // which the check below rules out.
    fs::create_symlink(home.path() / "nowhere", presets / "Link.xml");
    EXPECT_EQ(platform::create_new_file(presets / "Link.xml", "x"), platform::Created::taken);
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
    EXPECT_EQ(read(presets / "Pad (2).xml"), HARP);
    // No temporary file is left behind.
    EXPECT_EQ(files_in(presets), (std::vector<std::string>{"Link.xml", "Pad (2).xml", "Pad.xml"}));
}

// ---------------------------------------------------------------------------
// The editor's worker: imports and bundle exports run off the main thread

class Worker : public Bundles {
  public:
    // The worker's thread is started by the test, which holds its work until
    // it runs it.
    void hold_work() {
        // Replaces the immediate worker of open_editor() for the current editor only, so an editor
        // opened later would need this call again. Returning true tells the editor that its thread
        // has started, and it stays busy until the held work has run.
        inner->background.start_thread = [this](std::function<void()> work) {
            held.push_back(std::move(work));
            return true;
        };
    }
    // Runs the held work on a thread of its own, as the worker does.
    void run_held_work() {
        std::vector<std::function<void()>> work;
        // The held work is moved out first, so anything started while it runs goes into the
        // emptied list and not into the one being walked through.
        work.swap(held);
        // A separate thread makes sure that the work does not count on being on the main thread.
        // Joining it before returning means that a test can look at the files straight afterwards.
        std::thread([&] {
            for (auto& w : work)
                w();
        }).join();
    }
    fs::path bundle_file(const std::string& name, const json& entries) {
        const fs::path path = home.path() / name;
        write(path, bundle(entries));
        return path;
    }
    // Belongs to the fixture and not to the editor, so the work can still be run once the editor
    // and the instance are gone.
    std::vector<std::function<void()>> held;
};

TEST_F(Worker, ABundleIsImportedOffTheMainThreadAndAnsweredOnTheTick) {
    hold_work();
    const fs::path path =
        bundle_file("b.json", json::array({entry("Pad", HARP), entry("Lead", STRINGS)}));
    EXPECT_EQ(call("importPresetBundle").answer, std::nullopt);
    // The ticks inside answer_panel() find no result, since the work has not run. That is what
    // separates "waiting" from "answered" here.
    const Outcome chosen = answer_panel(path.string());
    EXPECT_EQ(chosen.answer, std::nullopt) << "the page waits for the worker";
    EXPECT_TRUE(chosen.events.empty());
    EXPECT_TRUE(files_in(presets).empty()) << "nothing done on the main thread";
    ASSERT_EQ(held.size(), 1u);

    run_held_work();
    // The files are there before any tick: the worker writes them by itself, and only the report
    // to the page waits for the editor.
    EXPECT_EQ(files_in(presets), (std::vector<std::string>{"Lead.xml", "Pad.xml"}));
    EXPECT_TRUE(kit.scripts.empty()) << "the worker reaches the page only through the tick";
    inner->poll(true);
    const Outcome done = collect();
    EXPECT_EQ(done.answer, json(true));
    EXPECT_EQ(done.events, (std::vector<Sent>{{"presetListChanged", R"(["Lead","Pad"])"}}));
    EXPECT_FALSE(inner->background.busy());
}

TEST_F(Worker, TwoImportsRunOneAfterTheOtherAndEachIsAnswered) {
    hold_work();
    const fs::path first = bundle_file("1.json", json::array({entry("Pad", HARP)}));
    const fs::path second = bundle_file("2.json", json::array({entry("Pad", STRINGS)}));
    // Different result ids are needed to tell the two answers apart, and the panel callbacks are
    // called directly so that no tick comes between the two imports.
    invoke("importPresetBundle", json::array(), 1);
    kit.panels.back().done(first.string());
    invoke("importPresetBundle", json::array(), 2);
    kit.panels.back().done(second.string());
    EXPECT_EQ(held.size(), 1u) << "one worker: the second import waits for the first";

    run_held_work();
    // Both bundles hold a "Pad", so the names show the order: the first import gets the plain name
    // and the second has to move on to "Pad (2)".
    EXPECT_EQ(read(presets / "Pad.xml"), HARP);
    EXPECT_EQ(read(presets / "Pad (2).xml"), STRINGS);
    inner->poll(true);
    std::vector<std::string> answers;
    for (const Sent& sent : fakes::decode_all(kit.scripts))
        if (sent.id == "__juce__complete") answers.push_back(sent.payload);
    // Each answer carries the id of its own call, and they arrive in the order in which the
    // imports were asked for.
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"promiseId":1,"result":true})",
                                                 R"({"promiseId":2,"result":true})"}));
}

TEST_F(Worker, WorkOutlivesItsEditorAndItsInstance) {
    hold_work();
    write(presets / "Lead.xml", STRINGS);
    const fs::path path = bundle_file("b.json", json::array({entry("Pad", HARP)}));
    call("importPresetBundle");
    answer_panel(path.string());
    // Queued behind the import in the same worker, so the held work covers both kinds of job when
    // the editor disappears.
    invoke("exportPresetBundle", json::array(), 2);
    ASSERT_EQ(held.size(), 1u);

    // The editor closes, then the instance goes, while the work waits.
    inner->close();
    // After these two lines the fixture holds neither the editor nor the instance, so the work can
    // rely only on what it carries with it.
    inner.reset();
    shared.reset();
    run_held_work();
    // The import the user asked for is completed even so, but with the editor gone nothing may be
    // sent to the page.
    EXPECT_EQ(files_in(presets), (std::vector<std::string>{"Lead.xml", "Pad.xml"}));
    EXPECT_TRUE(kit.scripts.empty());
}

// Imports and exports on real worker threads while the editor ticks, then
// closes with work under way (run under ThreadSanitizer in CI).
TEST_F(Worker, ThreadRaceImportsAndExportsWhileTheEditorTicksAndCloses) {
    std::mutex started;
    std::vector<std::thread> threads;
    inner->background.start_thread = [&](std::function<void()> work) {
        // Guards the list of threads while one is added. The joins at the end need no lock, as the
        // editor that starts threads is gone by then.
        const std::lock_guard lock(started);
        threads.emplace_back(std::move(work));
        return true;
    };
    json entries = json::array();
    // Thirty entries share only four names: "Pad 0" and "Pad 1" come eight times each, "Pad 2" and
    // "Pad 3" seven times. Nearly every entry therefore has to search for a free number while the
    // editor ticks.
    for (int i = 0; i < 30; ++i)
        entries.push_back(entry("Pad " + std::to_string(i % 4), HARP));
    const fs::path path = bundle_file("b.json", entries);
    const fs::path out = home.path() / "out.json";
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        invoke("importPresetBundle", json::array(), round);
        kit.panels.back().done(path.string());
        // Counted after the import's panel, so a higher number in the loop below can only mean the
        // panel of the export. That one appears during the ticks, once the worker has prepared the
        // bundle.
        const std::size_t panels = kit.panels.size();
        invoke("exportPresetBundle", json::array(), 100 + round);
        if (round == ROUNDS - 1) break; // the editor goes with work under way
        while (inner->background.busy()) {
            inner->poll(true);
            if (kit.panels.size() > panels && kit.panels.back().done) {
                // The callback is taken out and cleared, so later passes of the loop do not answer
                // the same panel again while the worker is still writing.
                auto done = std::move(kit.panels.back().done);
                kit.panels.back().done = nullptr;
                done(out.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The export was queued behind the import of its round and so must see its result: 30
        // presets in the first round and 60 in the second.
        EXPECT_EQ(json::parse(read(out))["presets"].size(), entries.size() * (round + 1));
    }
    inner->close();
    inner.reset();
    // Joined only after the editor has been destroyed, so the last round's import really overlaps
    // with the closing.
    for (std::thread& t : threads)
        t.join();
    // Three imports of 30 entries make 90 files. The last import counts in full although its
    // editor closed while it was under way.
    EXPECT_EQ(files_in(presets).size(), entries.size() * ROUNDS);
}

// ---------------------------------------------------------------------------
// File panels

TEST_F(NativePresets, OnePanelAtATimeAndNoneWithoutAView) {
    // Gives both exports something to export. Otherwise they would answer false for lack of a
    // preset before the open panel came into play.
    write(presets / "A.xml", HARP);
    EXPECT_EQ(call("importPreset").answer, std::nullopt);
    for (auto [name, args] :
         {std::pair{"importPreset", json::array()}, std::pair{"exportPreset", json({"A"})},
          std::pair{"importPresetBundle", json::array()},
          std::pair{"exportPresetBundle", json::array()}}) {
        // A second panel is not queued: the call is answered at once with true, just as if the
        // user had cancelled it, and the open panel is left as it is.
        EXPECT_EQ(call(name, args).answer, json(true)) << name << " answers as cancelled";
    }
    EXPECT_EQ(kit.panels.size(), 1u);
    EXPECT_EQ(answer_panel(std::nullopt).answer, json(true));
    // Once the panel is closed another may open.
    EXPECT_EQ(call("exportPreset", {"A"}).answer, std::nullopt);
    EXPECT_EQ(kit.panels.size(), 2u);
    answer_panel(std::nullopt);

    inner = open_editor(false);
    // Called directly and not through a message, since without a view there is no page to receive
    // a completion. The return value is the answer itself.
    EXPECT_EQ(inner->call_native("importPreset", json::array()), json(true));
    EXPECT_EQ(kit.panels.size(), 2u);
}

TEST_F(NativePresets, APanelAnsweredAfterItsEditorClosedDoesNothing) {
    write(home.path() / "in/Pad.xml", HARP);
    call("importPreset");
    // Refused because the import's panel is still open, hence the single panel below.
    call("exportPresetBundle");
    ASSERT_EQ(kit.panels.size(), 1u);
    inner->close();
    // The callback outlives the view it was made for. It must recognise that the editor has closed
    // and neither read the chosen file nor send anything.
    answer_panel((home.path() / "in/Pad.xml").string());
    EXPECT_TRUE(kit.scripts.empty());
    EXPECT_TRUE(files_in(presets).empty());

    // And after it is gone altogether.
    inner = open_editor();
    call("importPreset");
    ASSERT_EQ(kit.panels.size(), 2u);
    // This time the editor is destroyed and not just closed, so the callback must not reach for it
    // at all.
    inner.reset();
    answer_panel((home.path() / "in/Pad.xml").string());
    EXPECT_TRUE(kit.scripts.empty());
    EXPECT_TRUE(files_in(presets).empty());
}

TEST_F(NativePresets, NamesFromFilesReachThePageAsData) {
    // Anything but a slash may stand in a file name.
    const std::string name = "x');alert(1);-- \\ \"q\" \xE2\x80\xA8 <script>";
    write(presets / (name + ".xml"), HARP);
    inner->handle_message(
        R"({"eventId":"__juce__invoke","payload":{"name":"getPresets","params":[],"resultId":1}})");
    ASSERT_EQ(kit.scripts.size(), 1u);
    const std::string& script = kit.scripts[0];
    // The payload is one single-quoted string literal: every quote inside it
    // is escaped, and no line break ends the script early.
    const std::string head = "window.__JUCE__.backend.emitByBackend(\"__juce__complete\", '";
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with("');"));
    // Cuts off the opening, which includes the first quote, and the three closing characters,
    // leaving just what stands between the quotes.
    const std::string literal = script.substr(head.size(), script.size() - head.size() - 3);
    for (std::size_t i = 0; i < literal.size(); ++i) {
        // A backslash and the character after it belong together, so both are stepped over.
        // Looking only at the character before a quote would misread an escaped backslash followed
        // by a bare quote.
        if (literal[i] == '\\') {
            ++i;
            continue;
        }
        EXPECT_NE(literal[i], '\'') << "an unescaped quote at " << i;
    }
    // JSON allows U+2028 unescaped inside a string, but older JavaScript engines treat it as a
    // line break there, so it may not appear in raw form.
    EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
    const Outcome o = collect();
    // Decoding gives back the exact name, so the characters were escaped and not removed or
    // replaced.
    EXPECT_EQ(o.answer, json({name}));
}

// ---------------------------------------------------------------------------
// Keyswitch layouts

class KeyswitchLayouts : public NativePresets {
  public:
    void SetUp() override {
        // The base fixture must run first, as it opens the editor and sets the paths used here.
        // The layout has a style in all twelve places but a count of nine, so changes beyond the
        // count can be seen as well.
        NativePresets::SetUp();
        set_layout({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, 9);
    }
    // Writes to the engine directly and sends no event, so tests can set up a state without adding
    // to what the page receives.
    void set_layout(const std::array<std::int32_t, 12>& styles, std::int32_t count) {
        auto engine = shared->lock();
        engine->processor.keyswitch_styles = styles;
        engine->processor.keyswitch_count = count;
    }
    std::pair<std::array<std::int32_t, 12>, std::int32_t> layout() {
        auto engine = shared->lock();
        return {engine->processor.keyswitch_styles, engine->processor.keyswitch_count};
    }
    json object() {
        // layout() hands back copies and has released the engine by the time keyswitch_value()
        // runs. The result is the object for the layout in force now, so call it after the step
        // under test.
        const auto [styles, count] = layout();
        return inner->keyswitch_value(styles, count);
    }
    fs::path folder() { return inner->files.keyswitch_layouts; }
};

TEST_F(KeyswitchLayouts, SetKeyswitchLayout) {
    using Styles = std::array<std::int32_t, 12>;
    // Styles that are not given keep their old values, and the count is held between 1 and 12. In
    // the last case the count "40" becomes 12. Of the styles, 99 becomes 15, -4 becomes 0, 3.9 is
    // cut to 3, while "7", true and null each become 0, and the two values after the twelfth are
    // ignored.
    struct Case {
        const char* what;
        json args;
        bool answered; // with the keyswitch object and its event
        Styles styles;
        std::int32_t count;
    } cases[] = {
        {"three keys, two styles",
         json::array({3, json::array({12, 13})}),
         true,
         {12, 13, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0},
         3},
        {"no keys, no styles",
         json::array({0, json::array()}),
         true,
         {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0},
         1},
        {"one argument", json::array({3}), false, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, 9},
        {"styles not an array",
         json::array({3, "12,13"}),
         false,
         {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0},
         9},
        {"values clamped, read as numbers, twelve at most",
         json::array(
             {"40", json::array({99, -4, "7", 3.9, true, nullptr, 1, 1, 1, 1, 1, 2, 9, 9})}),
         true,
         {15, 0, 0, 3, 0, 0, 1, 1, 1, 1, 1, 2},
         12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same layout, because the case before may have changed it.
        set_layout({5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, 9);
        const Outcome o = call("setKeyswitchLayout", c.args);
        EXPECT_EQ(layout(), std::make_pair(c.styles, c.count));
        if (!c.answered) {
            EXPECT_EQ(o.answer, json(false));
            EXPECT_TRUE(o.events.empty());
            continue;
        }
        // Answer and event are both compared with the object built from the engine's state after
        // the call, so they have to show the clamped values and not the arguments.
        EXPECT_EQ(o.answer, object());
        ASSERT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
        EXPECT_EQ(json::parse(o.events[0].payload), object());
    }
}

TEST_F(KeyswitchLayouts, GetAndResetKeyswitchLayout) {
    Outcome o = call("getKeyswitchLayout");
    EXPECT_EQ(o.answer, object());
    EXPECT_EQ((*o.answer)["count"], 9);
    EXPECT_TRUE(o.events.empty());

    o = call("resetKeyswitchLayout");
    EXPECT_EQ(layout(), std::make_pair(editor::DEFAULT_KEYSWITCH_LAYOUT, 12));
    EXPECT_EQ(o.answer, object());
    EXPECT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
}

TEST_F(KeyswitchLayouts, SavedLayoutsAreLoadedAndDeletedByName) {
    // Blank names and missing names write nothing and say nothing.
    for (const json& args : {json::array(), json({"   "})}) {
        const Outcome o = call("saveKeyswitchLayout", args);
        EXPECT_EQ(o.answer, json(false));
        EXPECT_TRUE(o.events.empty());
    }
    // Refusing a name does not even create the layouts folder, which first appears with the first
    // layout saved.
    EXPECT_FALSE(fs::exists(folder()));

    // The answer names the layout as the list shows it: the data folder cleans the name.
    Outcome o = call("saveKeyswitchLayout", {" My: Layout "});
    // Unlike a preset's name, a layout's name loses its outer spaces, and the colon becomes an
    // underscore.
    EXPECT_EQ(o.answer, json("My_ Layout"));
    ASSERT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
    EXPECT_EQ(json::parse(o.events[0].payload)["layouts"], json({"My_ Layout"}));
    EXPECT_EQ(read(folder() / "My_ Layout.xml"),
              state::keyswitch_layout_xml(layout().first, layout().second));

    // All styles zero and a count of two, so a load that works is recognised by the count going
    // back to nine.
    set_layout({}, 2);
    // The name as the list shows it and the name as first typed lead to the same file, since
    // loading cleans names just as saving does.
    for (const char* name : {"My_ Layout", " My: Layout "}) {
        SCOPED_TRACE(name);
        o = call("loadKeyswitchLayout", {name});
        EXPECT_EQ(o.answer, json(true));
        EXPECT_EQ(layout().second, 9);
        EXPECT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
        set_layout({}, 2);
    }

    // A missing layout, or one that is no layout, answers false but the page
    // still hears the layout in force.
    write(folder() / "Foreign.xml", HARP);
    // "Foreign" exists but holds a preset document, so its root is wrong for a layout.
    for (const char* name : {"Missing", "Foreign", "../Presets/x"}) {
        SCOPED_TRACE(name);
        o = call("loadKeyswitchLayout", {name});
        EXPECT_EQ(o.answer, json(false));
        EXPECT_EQ(layout().second, 2);
        // The event is sent although the load failed, so a page that had already shown the chosen
        // layout returns to the real one.
        ASSERT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
        EXPECT_EQ(json::parse(o.events[0].payload)["count"], 2);
    }

    o = call("deleteKeyswitchLayout", {"My_ Layout"});
    EXPECT_EQ(o.answer, json(true));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));
    EXPECT_EQ(json::parse(o.events[0].payload)["layouts"], json({"Foreign"}));
    o = call("deleteKeyswitchLayout", {"My_ Layout"});
    EXPECT_EQ(o.answer, json(false));
    EXPECT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));

    // Without any name there is no event either. That differs from a name that is not found, which
    // answers false but still sends the layout.
    for (const char* function : {"loadKeyswitchLayout", "deleteKeyswitchLayout"}) {
        o = call(function);
        EXPECT_EQ(o.answer, json(false)) << function;
        EXPECT_TRUE(o.events.empty()) << function;
    }
}

TEST_F(KeyswitchLayouts, ALayoutStoredWithAnUpperCaseExtensionIsTheSameLayout) {
    write(folder() / "Big.XML", "<KeyswitchLayout count=\"5\" styles=\"1,2,3\"/>");
    EXPECT_EQ((*call("getKeyswitchLayout").answer)["layouts"], json({"Big"}));
    EXPECT_EQ(call("loadKeyswitchLayout", {"Big"}).answer, json(true));
    // The count may be larger than the number of styles listed: here it is 5 with only three
    // styles in the document.
    EXPECT_EQ(layout().second, 5);
    EXPECT_EQ(layout().first[2], 3);
    EXPECT_EQ(call("saveKeyswitchLayout", {"Big"}).answer, json("Big"));
    EXPECT_EQ(files_in(folder()), (std::vector<std::string>{"Big.XML"}));
    EXPECT_EQ(call("deleteKeyswitchLayout", {"Big"}).answer, json(true));
    EXPECT_TRUE(files_in(folder()).empty());
}

TEST_F(KeyswitchLayouts, AWriteThatFailsAnswersFalse) {
    // A folder with something in it stands where the layout's file would go, so the write must
    // fail.
    fs::create_directories(folder() / "Taken.xml" / "occupied");
    const Outcome o = call("saveKeyswitchLayout", {"Taken"});
    EXPECT_EQ(o.answer, json(false));
    // As with loading, a failed save under a valid name still sends the layout in force.
    EXPECT_EQ(ids(o), (std::vector<std::string>{"keyswitchLayoutChanged"}));

    // The default layout is a single file beside the layouts folder and not in it, so it does not
    // turn up in the list as a layout.
    const fs::path default_layout = home.path() / "Library/Tonwick/KeyswitchDefault.xml";
    EXPECT_EQ(call("saveKeyswitchDefault").answer, json(true));
    EXPECT_EQ(read(default_layout), state::keyswitch_layout_xml(layout().first, layout().second));
    fs::remove(default_layout);
    fs::create_directories(default_layout / "occupied");
    const Outcome failed = call("saveKeyswitchDefault");
    EXPECT_EQ(failed.answer, json(false));
    // Saving the default sends no event when it fails, in contrast to saving under a name above.
    EXPECT_TRUE(failed.events.empty());
}

} // namespace
