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
// is written, a panel is shown or the host is called. Work too slow for the
// host's main thread (bundles, imports) runs on the editor's worker
// (`Background`) and answers on the editor's tick.

#include "bridge.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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

// What follows work done on the worker: it runs on the main thread at the
// editor's next tick, with the page's promise, and answers it now or keeps it
// (to show a panel, or to hand the worker more work).
using Continuation = std::function<NativeAnswer(Inner& inner, Promise& promise)>;
// Work for the worker. It runs on another thread, so it reaches nothing of
// the editor or the engine: it holds copies of what it needs (the data
// folder's paths, a chosen path, a text) and leaves the rest to its
// continuation.
using BackgroundWork = std::function<Continuation()>;

// The editor's worker: one thread at a time per editor, doing the work handed
// to it in order, so two imports never run side by side. Work outlives its
// editor: closed while work runs, the editor no longer hears of it, and the
// worker finishes the work (a bundle half imported would be worse) and ends.
// Only the worker's queue is shared between the threads.
class Background {
  public:
    Background();
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Main thread: hands `work` to the worker and keeps the page's promise
    // for its continuation.
    void run(Promise& promise, BackgroundWork work);
    // Main thread, on the editor's tick: runs the continuations of the work
    // done since the last tick, in the order the work was handed over.
    void deliver(Inner& inner);
    // True while work is waiting, running or waiting for its continuation.
    bool busy() const;

    // Starts the worker thread; false when there is none to be had, and the
    // work then runs at once on the calling thread. Tests replace it.
    std::function<bool(std::function<void()>)> start_thread;

  private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::map<std::uint64_t, Promise> waiting_; // by work id, for the continuations
    std::uint64_t next_id_ = 0;
};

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
