#pragma once
// The page's native functions: one table of every name the page may call,
// each with its handler. The handlers are grouped by domain, one file each:
// native_presets.cpp (presets and bundles), native_keyswitch.cpp (keyswitch
// layouts), native_view.cpp (view settings, panic, audio/MIDI settings,
// links and updates), native_learn.cpp (MIDI learn), native_keyboards.cpp
// (page keyboards) and native_capture.cpp (capture and its drag).
//
// Threads: main thread only, inside the view's message handler or a panel's
// answer. The engine lock is taken for short copies only, never while a file
// is written, a panel is shown or the host is called.

#include "bridge.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace editor {

class Inner;

// The page's promise of one call. A handler that cannot answer at once (a
// file panel is open) keeps it and answers later. A promise dropped without
// an answer answers null, so the page never waits for ever; an answer after
// the editor closed goes nowhere.
class Promise {
  public:
    Promise() = default; // answers nowhere (a call the page made without a promise)
    Promise(std::weak_ptr<Inner> inner, json result_id);
    Promise(Promise&& other) noexcept;
    Promise& operator=(Promise&& other) noexcept;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise();

    // Sends the answer to the page; only the first answer counts.
    void resolve(json answer);
    // Hands the promise's id to code that answers it another way; this
    // promise then answers nothing.
    json release();
    bool pending() const { return pending_; }

  private:
    std::weak_ptr<Inner> inner_;
    json result_id_;
    bool pending_ = false;
};

// A handler's answer: a value now, or nothing when it kept the promise.
using NativeAnswer = std::optional<json>;
using NativeHandler = NativeAnswer (*)(Inner& inner, const json& args, Promise& promise);

struct NativeFunction {
    std::string_view name;
    NativeHandler handler;
};

// The keyswitch layout resetKeyswitchLayout restores: style n on key n, all
// twelve keys in use.
inline constexpr std::array<std::int32_t, 12> DEFAULT_KEYSWITCH_LAYOUT = {0, 1, 2, 3, 4,  5,
                                                                          6, 7, 8, 9, 10, 11};

// Every native function, in the order the page is told their names.
extern const std::array<NativeFunction, NATIVE_FUNCTION_COUNT> NATIVE_FUNCTIONS;
// The function of that exact name (case-sensitive), or null.
const NativeFunction* find_native_function(std::string_view name);

namespace native {

// native_presets.cpp
NativeAnswer get_presets(Inner&, const json&, Promise&);
NativeAnswer get_current_preset(Inner&, const json&, Promise&);
NativeAnswer load_preset(Inner&, const json&, Promise&);
NativeAnswer save_preset(Inner&, const json&, Promise&);
NativeAnswer delete_preset(Inner&, const json&, Promise&);
NativeAnswer set_default_preset(Inner&, const json&, Promise&);
NativeAnswer factory_reset(Inner&, const json&, Promise&);
NativeAnswer import_preset(Inner&, const json&, Promise&);
NativeAnswer export_preset(Inner&, const json&, Promise&);
NativeAnswer import_preset_bundle(Inner&, const json&, Promise&);
NativeAnswer export_preset_bundle(Inner&, const json&, Promise&);

// native_keyswitch.cpp
NativeAnswer get_keyswitch_layout(Inner&, const json&, Promise&);
NativeAnswer set_keyswitch_layout(Inner&, const json&, Promise&);
NativeAnswer save_keyswitch_layout(Inner&, const json&, Promise&);
NativeAnswer load_keyswitch_layout(Inner&, const json&, Promise&);
NativeAnswer delete_keyswitch_layout(Inner&, const json&, Promise&);
NativeAnswer save_keyswitch_default(Inner&, const json&, Promise&);
NativeAnswer reset_keyswitch_layout(Inner&, const json&, Promise&);

// native_view.cpp
NativeAnswer audio_midi_settings(Inner&, const json&, Promise&);
NativeAnswer show_audio_midi_settings(Inner&, const json&, Promise&);
NativeAnswer panic(Inner&, const json&, Promise&);
NativeAnswer set_window_size(Inner&, const json&, Promise&);
NativeAnswer get_ui_state(Inner&, const json&, Promise&);
NativeAnswer save_theme(Inner&, const json&, Promise&);
NativeAnswer save_scroll_input(Inner&, const json&, Promise&);
NativeAnswer save_scroll_output(Inner&, const json&, Promise&);
NativeAnswer save_keyboard_visible(Inner&, const json&, Promise&);
NativeAnswer get_update_info(Inner&, const json&, Promise&);
NativeAnswer check_for_updates_manual(Inner&, const json&, Promise&);
NativeAnswer skip_update(Inner&, const json&, Promise&);
NativeAnswer download_update(Inner&, const json&, Promise&);
NativeAnswer open_link(Inner&, const json&, Promise&);

// native_learn.cpp
NativeAnswer get_midi_learn_assignment(Inner&, const json&, Promise&);
NativeAnswer start_midi_learn(Inner&, const json&, Promise&);
NativeAnswer unlearn_midi(Inner&, const json&, Promise&);

// native_keyboards.cpp
NativeAnswer note_on(Inner&, const json&, Promise&);
NativeAnswer note_off(Inner&, const json&, Promise&);

// native_capture.cpp
NativeAnswer start_midi_capture(Inner&, const json&, Promise&);
NativeAnswer stop_midi_capture(Inner&, const json&, Promise&);
NativeAnswer reset_midi_capture(Inner&, const json&, Promise&);
NativeAnswer begin_midi_drag(Inner&, const json&, Promise&);

} // namespace native

} // namespace editor
