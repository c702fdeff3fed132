// What the host learns of changes that live only in the saved state (the
// keyswitch layout, MIDI-learn links, the view settings kept with the
// project): each one marks the project dirty once through "clap.state", so
// that closing the host asks to save it. Changes the host sees as parameter
// values, and what the project does not keep, mark nothing.
//
// The plug-in is linked in and driven through the host kit, whose host
// counts the calls of mark_dirty; the page's calls reach an editor over the
// instance's own engine, behind a fake toolkit.

#include "editor_fakes.h"

#include "clap_host.h"
#include "editor.h"

#include <gtest/gtest.h>

using editor::json;

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

class StateOnlyChanges : public ::testing::Test {
  protected:
    StateOnlyChanges() {
        plugin.activate(48000.0, 1, 512);
        Instance* instance = instance_of(plugin.plugin);
        inner = std::make_shared<editor::Inner>(instance->shared, instance->host, kit);
        inner->parent = 0x400001;
        inner->try_build_webview();
    }

    json call(std::string_view name, json args) { return inner->call_native(name, args); }
    // One block with a controller from the player's keyboard, then the
    // editor's next tick, which finishes a pending learn.
    void turn_controller(std::uint8_t cc) {
        host::InputEvents in;
        in.midi(0, 0xB0, cc, 100);
        host::OutputEvents out;
        host::Block block(256);
        plugin.process(block, 256, in, out);
        inner->poll(true);
    }
    // The marks since the last call.
    int marks() { return std::exchange(host.dirty_marks, 0); }

    const host::Library library{clap_entry};
    host::Host host;
    host::Plugin plugin{library, host};
    fakes::FakeToolkit kit;
    std::shared_ptr<editor::Inner> inner;
};

} // namespace

TEST_F(StateOnlyChanges, AKeyswitchLayoutMarksTheProjectOnceWhenItChanges) {
    const json layout = json::array({3, json::array({7, 8, 11})});
    EXPECT_TRUE(call("setKeyswitchLayout", layout).is_object());
    EXPECT_EQ(marks(), 1);
    call("setKeyswitchLayout", layout); // the same again
    EXPECT_EQ(marks(), 0);
    call("resetKeyswitchLayout", json::array());
    EXPECT_EQ(marks(), 1);

    // A saved layout loaded back is a change; saving one is not.
    call("setKeyswitchLayout", layout);
    EXPECT_EQ(call("saveKeyswitchLayout", json::array({"Three"})), "Three"); // the name written
    call("resetKeyswitchLayout", json::array());
    EXPECT_EQ(marks(), 2);
    EXPECT_EQ(call("loadKeyswitchLayout", json::array({"Three"})), true);
    EXPECT_EQ(marks(), 1);
}

TEST_F(StateOnlyChanges, LearningAndUnlearningAControllerEachMarkOnce) {
    EXPECT_EQ(call("startMidiLearn", json::array({"strum"})), true);
    turn_controller(21);
    EXPECT_EQ(call("getMidiLearnAssignment", json::array({"strum"})), 21);
    EXPECT_EQ(marks(), 1);

    // The same controller learned again for the same target changes nothing.
    call("startMidiLearn", json::array({"strum"}));
    turn_controller(21);
    EXPECT_EQ(marks(), 0);
    // Turning a learned controller moves a parameter: the host sees that.
    turn_controller(21);
    EXPECT_EQ(marks(), 0);

    EXPECT_EQ(call("unlearnMidi", json::array({"strum"})), true);
    EXPECT_EQ(marks(), 1);
    EXPECT_EQ(call("unlearnMidi", json::array({"strum"})), false); // nothing left
    EXPECT_EQ(marks(), 0);

    // A preset carries its links: loading one with other links is a change.
    call("startMidiLearn", json::array({"style"}));
    turn_controller(7);
    EXPECT_EQ(call("savePreset", json::array({"With link"})), true);
    call("unlearnMidi", json::array({"style"}));
    EXPECT_EQ(marks(), 2);
    EXPECT_EQ(call("loadPreset", json::array({"With link"})), true);
    EXPECT_EQ(marks(), 1);
    EXPECT_EQ(call("loadPreset", json::array({"With link"})), true);
    EXPECT_EQ(marks(), 0);
}

TEST_F(StateOnlyChanges, ViewSettingsOfTheStateMarkOnceTheWindowSizeNever) {
    struct Case {
        std::string_view name;
        json args;
        int marks;
    } cases[] = {
        {"saveTheme", json::array({true}), 1},
        {"saveTheme", json::array({true}), 0},
        {"saveTheme", json::array({false}), 1},
        {"saveScrollInput", json::array({36}), 1},
        {"saveScrollOutput", json::array({60}), 1},
        {"saveKeyboardVisible", json::array({false}), 1},
        // Kept with the user's view settings, not with the project.
        {"setWindowSize", json::array({150}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        EXPECT_EQ(call(c.name, c.args), true);
        EXPECT_EQ(marks(), c.marks);
    }
}

// What the host sees as values, or loads itself, is no state-only change.
TEST_F(StateOnlyChanges, ParameterChangesAndStateLoadsMarkNothing) {
    host::InputEvents in;
    in.param(0, host_id("style"), 4.0);
    host::OutputEvents out;
    host::Block block(256);
    plugin.process(block, 256, in, out);
    inner->set_from_ui(param::strum, false, 250.0f);
    inner->poll(true);
    const auto saved = plugin.save();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(plugin.load(*saved));
    plugin.idle();
    inner->poll(true);
    EXPECT_EQ(marks(), 0);
}
