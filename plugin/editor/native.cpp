/*
 * Resolves page calls by name to their handlers, carries each call's answer back to the page, and
 * moves slow work off the main thread. `Background::run` parks the promise under a fresh id and
 * queues the work, `Queue::drain` does it and leaves a continuation under the same id, and
 * `deliver` joins the two again on the main thread. The queue is the only state both threads
 * touch; the parked promises stay with the main thread. A promise answers at most once, and moving
 * it moves the duty to answer.
 */
#include "native.h"

#include "editor.h"
#include "guard.h"
#include "update.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace editor {

// The array's length is fixed by NATIVE_FUNCTION_COUNT: a row too many does not compile, but a row
// too few leaves an entry with an empty name and a null handler. Change the count together with
// the rows.
const std::array<NativeFunction, NATIVE_FUNCTION_COUNT> NATIVE_FUNCTIONS = {{
    {"getKeyswitchLayout", native::get_keyswitch_layout},
    {"setKeyswitchLayout", native::set_keyswitch_layout},
    {"saveKeyswitchLayout", native::save_keyswitch_layout},
    {"loadKeyswitchLayout", native::load_keyswitch_layout},
    {"deleteKeyswitchLayout", native::delete_keyswitch_layout},
    {"saveKeyswitchDefault", native::save_keyswitch_default},
    {"resetKeyswitchLayout", native::reset_keyswitch_layout},
    {"audioMidiSettings", native::audio_midi_settings},
    {"getPresets", native::get_presets},
    {"loadPreset", native::load_preset},
    {"savePreset", native::save_preset},
    {"deletePreset", native::delete_preset},
    {"setDefaultPreset", native::set_default_preset},
    {"factoryReset", native::factory_reset},
    {"importPreset", native::import_preset},
    {"exportPreset", native::export_preset},
    {"importPresetBundle", native::import_preset_bundle},
    {"exportPresetBundle", native::export_preset_bundle},
    {"getCurrentPreset", native::get_current_preset},
    {"panic", native::panic},
    {"setWindowSize", native::set_window_size},
    {"getUpdateInfo", native::get_update_info},
    {"checkForUpdatesManual", native::check_for_updates_manual},
    {"getUIState", native::get_ui_state},
    {"getMidiLearnAssignment", native::get_midi_learn_assignment},
    {"startMidiLearn", native::start_midi_learn},
    {"unlearnMidi", native::unlearn_midi},
    {"showAudioMidiSettings", native::show_audio_midi_settings},
    {"saveTheme", native::save_theme},
    {"saveScrollInput", native::save_scroll_input},
    {"noteOn", native::note_on},
    {"noteOff", native::note_off},
    {"saveScrollOutput", native::save_scroll_output},
    {"saveKeyboardVisible", native::save_keyboard_visible},
    {"skipUpdate", native::skip_update},
    {"downloadUpdate", native::download_update},
    {"openLink", native::open_link},
    {"startMidiCapture", native::start_midi_capture},
    {"stopMidiCapture", native::stop_midi_capture},
    {"resetMidiCapture", native::reset_midi_capture},
    {"beginMidiDrag", native::begin_midi_drag},}};

const NativeFunction* find_native_function(std::string_view name) {
    auto it = std::find_if(NATIVE_FUNCTIONS.begin(), NATIVE_FUNCTIONS.end(),
                           [&](const NativeFunction& f) { return f.name == name; });
    // The pointer leads into the constant table, so it stays valid and nobody frees it.
    return it == NATIVE_FUNCTIONS.end() ? nullptr : &*it;
}

Promise::Promise(std::weak_ptr<Inner> inner, json result_id)
    : inner_(std::move(inner)), result_id_(std::move(result_id)), pending_(true) {}

// The source stops pending here; otherwise its destructor would answer null before the new holder
// could answer.
Promise::Promise(Promise&& other) noexcept
    : inner_(std::move(other.inner_)), result_id_(std::move(other.result_id_)),
      pending_(std::exchange(other.pending_, false)) {}

Promise& Promise::operator=(Promise&& other) noexcept {
    if (this != &other) {
        // The promise being overwritten still owes an answer, and its id is lost on the next
        // lines, so it answers null first.
        if (pending_) resolve(nullptr);
        inner_ = std::move(other.inner_);
        result_id_ = std::move(other.result_id_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

Promise::~Promise() {
    if (pending_) resolve(nullptr);
}

// `pending_` is cleared before anything is sent, so a second call, or one made from within `emit`,
// returns at once. The one answer is spent even when the editor has gone.
void Promise::resolve(json answer) {
    if (!pending_) return;
    pending_ = false;
    auto inner = inner_.lock();
    if (!inner || inner->closed) return;
    json complete = json::object();
    complete["promiseId"] = std::move(result_id_);
    complete["result"] = std::move(answer);
    inner->emit("__juce__complete", complete);
}

// Whoever takes the id takes over the duty to answer it, as the destructor now stays silent.
json Promise::release() {
    pending_ = false;
    return std::move(result_id_);
}

// What the main thread and the worker share: the work to do and the
// continuations of the work done, under one mutex taken alone.
struct Background::Queue {
    // Held only to move entries in or out, never while work or a continuation runs, so the main
    // thread does not wait for slow work.
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, BackgroundWork>> work;
    std::vector<std::pair<std::uint64_t, Continuation>> done;
    bool running = false; // a worker is draining `work`

    // The worker: does the work in order until none is left.
    static void drain(const std::shared_ptr<Queue>& queue) {
        for (;;) {
            std::pair<std::uint64_t, BackgroundWork> next;
            {
                const std::lock_guard lock(queue->mutex);
                if (queue->work.empty()) {
                    // Cleared under the same lock that found the queue empty. Work added before is
                    // seen by this loop, and work added after finds `running` false and starts a
                    // new worker, so none is stranded.
                    queue->running = false;
                    return;
                }
                next = std::move(queue->work.front());
                queue->work.pop_front();
            }
            // A fault in the work answers false; the worker goes on.
            Continuation then =
                fault::guarded("editor worker", Continuation(), [&] { return next.second(); });
            if (!then) then = [](Inner&, Promise&) -> NativeAnswer { return json(false); };
            next.second = nullptr; // what the work held goes here, on the worker
            const std::lock_guard lock(queue->mutex);
            queue->done.emplace_back(next.first, std::move(then));
        }
    }
};

Background::Background()
    : start_thread(update::start_detached_thread), queue_(std::make_shared<Queue>()) {}

// Drops only the editor's share of the queue; a worker still draining holds its own.
Background::~Background() = default;

void Background::run(Promise& promise, BackgroundWork work) {
    const std::uint64_t id = ++next_id_;
    // The caller's promise is empty from here on, so a handler that calls this returns no answer
    // of its own.
    waiting_.emplace(id, std::move(promise));
    bool start = false;
    {
        const std::lock_guard lock(queue_->mutex);
        queue_->work.emplace_back(id, std::move(work));
        // Two quick calls show the rule: the first finds false and starts a worker, the second
        // finds true and only queues.
        start = !std::exchange(queue_->running, true);
    }
    if (!start) return; // the running worker takes it next
    // The worker holds the queue, never the editor.
    if (!start_thread([queue = queue_] { Queue::drain(queue); })) Queue::drain(queue_);
}

void Background::deliver(Inner& inner) {
    std::vector<std::pair<std::uint64_t, Continuation>> done;
    {
        const std::lock_guard lock(queue_->mutex);
        // Swapped out so that continuations run unlocked: one may call `run`, which takes this
        // mutex. Work finished meanwhile waits for the next call.
        done.swap(queue_->done);
    }
    for (auto& [id, then] : done) {
        auto it = waiting_.find(id);
        if (it == waiting_.end()) continue;
        Promise promise = std::move(it->second);
        // Erased before the continuation runs, since that may park the promise again under a new
        // id.
        waiting_.erase(it);
        NativeAnswer answer = fault::guarded("editor worker answer", NativeAnswer(json(false)),
                                             [&] { return then(inner, promise); });
        // No answer means the continuation moved the promise elsewhere; if it did not, the promise
        // answers null at the end of this pass.
        if (answer) promise.resolve(std::move(*answer));
    }
}

bool Background::busy() const {
    // Read without the lock, because only the main thread touches `waiting_`.
    if (!waiting_.empty()) return true;
    const std::lock_guard lock(queue_->mutex);
    return queue_->running || !queue_->work.empty() || !queue_->done.empty();
}

} // namespace editor
