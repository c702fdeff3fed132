/*
 * Runs an open editor: it sends the engine's state to the page and applies what the page posts to
 * the engine. Editor is the host's side and owns the timers, the watched descriptor and its hold
 * on the toolkit; Inner holds the web view and the values last sent. Each timer tick either builds
 * the missing web view or polls, which copies the engine's state under its lock and sends only the
 * differences. Messages travel the other way through on_message to a parameter, a gesture or a
 * native function. Calls from outside hold an Entry, which delays a close until they return.
 */
#include "editor.h"

#include "native.h"

#include "chord.h"
#include "documents.h"
#include "guard.h"
#include "log.h"
#include "program.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace editor {

const std::array<std::string_view, 16> KEYSWITCH_SHORT_NAMES = {
    "SPR", "WIDE", "CLU", "OCT", "BASS", "MID", "SHN", "D2",
    "D3",  "PWR",  "PWS", "RL9", "GTR",  "BAL", "NAT", "LCK",
};

namespace {

// Changes are detected on the bits rather than with ==, because a NaN differs from itself and
// would be sent again at each poll.
std::uint32_t bits_of(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// The keys come out in ascending order, so two lists are equal exactly when the sets are.
std::vector<std::uint32_t> keys_of(const std::bitset<128>& set) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < 128; ++k)
        if (set[k]) keys.push_back(k);
    return keys;
}

std::string chord_name(const std::vector<std::uint32_t>& keys) {
    std::vector<std::int32_t> pitches(keys.begin(), keys.end());
    return chord::identify_chord(pitches);
}

// Null when the host lacks the extension. Callers also test the single function pointers before
// they call them.
const clap_host_gui_t* host_gui(const HostPtr& host) {
    return static_cast<const clap_host_gui_t*>(host.extension(CLAP_EXT_GUI));
}

const clap_host_timer_support_t* host_timers(const HostPtr& host) {
    return static_cast<const clap_host_timer_support_t*>(host.extension(CLAP_EXT_TIMER_SUPPORT));
}

const clap_host_posix_fd_support_t* host_fds(const HostPtr& host) {
    return static_cast<const clap_host_posix_fd_support_t*>(
        host.extension(CLAP_EXT_POSIX_FD_SUPPORT));
}

} // namespace

// Forgets what the page was told, so that the next poll tells a newly loaded page again. Empty
// lists match a page that shows no notes. The capture gets values that no real capture has, a
// count of UINT64_MAX and a length of -1 seconds, so its state is sent even when nothing was
// recorded. Relay values are left alone, as each control asks for its own with
// requestInitialUpdate.
void Polled::reprime() {
    input_notes.clear();
    output_notes.clear();
    voiced_notes.clear();
    input_chord.clear();
    output_chord.clear();
    capture_events = UINT64_MAX;
    capture_state = 0;
    capture_seconds = -1.0;
}

// ---------------------------------------------------------------------------
// Inner

Inner::Inner(std::shared_ptr<Shared> shared_engine, HostPtr host_pointer, Toolkit& kit,
             std::optional<update::Services> services)
    : shared(std::move(shared_engine)), host(host_pointer), toolkit(kit),
      update_services(services ? std::move(*services)
                               : update::production_services(kit.http_client())) {
    // Asked before the lock: the host may call back into the plug-in.
    standalone = host.is_standalone();
    std::int32_t percent = 100;
    {
        auto engine = shared->lock();
        percent = engine->ui.WindowSizePercent;
        keyboard_visible = engine->ui.KeyboardVisible;
        // Starts from the present count, so that a state loaded before the editor opened is not
        // taken for a new load.
        polled.load_counter = engine->processor.state_load_counter;
        files = engine->files;
    }
    logical = size_for_percent(opening_percent(percent), keyboard_visible);
    start_automatic_check(update, update_services);
}

Inner::~Inner() = default;

// Holds Inner alive and counts how deeply the calls are nested. A timer call that pumps the
// toolkit can lead to on_message, which makes a second Entry; a close asked for in there waits
// until the count is back at 0.
Inner::Entry::Entry(Inner& inner) : keep_(inner.shared_from_this()) {
    ++keep_->depth_;
}

Inner::Entry::~Entry() {
    if (--keep_->depth_ == 0 && keep_->deferred_close) {
        // The editor was closed from inside this call: close it now that
        // nothing of it is on the stack any more.
        auto closing = std::move(keep_->deferred_close);
        // keep_ still holds Inner here, so the members that the closing touches outlive it.
        fault::guarded("editor close", [&] { closing.reset(); });
    }
}

// Asks the host to collect the parameter changes even while it is not processing audio. Without
// it, a change made with the transport or engine idle could wait for the next block.
void Inner::request_flush() const {
    const auto* params = static_cast<const clap_host_params_t*>(host.extension(CLAP_EXT_PARAMS));
    if (params != nullptr && params->request_flush != nullptr) params->request_flush(host.host);
}

// Does nothing once closed, without a parent window, or when a view exists, so it can be called on
// each tick. A size the host has set in pixels wins over the logical size, which is scaled
// instead: 800 by 600 at a scale of 1.5 gives 1200 by 900.
void Inner::try_build_webview() {
    if (closed || !parent || web_view) return;
    Size size = pending_physical.value_or(
        Size{round_u32(logical.width * scale), round_u32(logical.height * scale)});
    ViewConfig config;
    config.parent = *parent;
    config.width = size.width;
    config.height = size.height;
    {
        auto engine = shared->lock();
        config.background = engine->ui.ThemeIsLight ? LIGHT_BACKGROUND : DARK_BACKGROUND;
    }
    config.start_url = std::string(START_URL);
    config.scripts = init_scripts(standalone);
    std::string error;
    auto view = toolkit.create_view(config, *this, error);
    if (!view) {
        // Retried every tick; the log keeps one line a minute of it.
        auto now = std::chrono::steady_clock::now();
        // The flag lets the first failure through at once, before there is an earlier time to
        // compare with.
        if (!build_failure_logged_ || now - last_build_failure_log_ >= std::chrono::minutes(1)) {
            logs::drag_log("the editor's web view could not be created: " + error);
            last_build_failure_log_ = now;
            build_failure_logged_ = true;
        }
        return;
    }
    web_view = std::move(view);
    // Records the present values as already sent, without sending them: the page has not loaded
    // yet and could not receive them.
    poll(false);
}

// Without a web view the event is dropped; a later page asks for its values itself.
void Inner::emit(std::string_view event_id, const json& payload) {
    if (web_view) web_view->evaluate(emit_script(event_id, payload));
}

// A tick costs a single evaluate call, however many events it carries.
void Inner::emit_all(const std::vector<Event>& events) {
    if (!web_view || events.empty()) return;
    std::vector<std::string> scripts;
    scripts.reserve(events.size());
    for (const Event& e : events)
        scripts.push_back(emit_script(e.id, e.payload));
    web_view->evaluate(batch_script(scripts));
}

json Inner::ui_state_value(const UiSettings& ui) const {
    json v = json::object();
    v["themeIsLight"] = ui.ThemeIsLight;
    v["keyboardVisible"] = ui.KeyboardVisible;
    v["lowestVisibleKey"] = ui.LowestVisibleKey;
    v["outputLowestVisibleKey"] = ui.LowestVisibleKeyOutput;
    v["windowSizePercent"] = ui.WindowSizePercent;
    v["showResizeHandle"] = !standalone;
    return v;
}

json Inner::keyswitch_value(const std::array<std::int32_t, 12>& styles, std::int32_t count) const {
    json v = json::object();
    v["count"] = count;
    v["styles"] = styles;
    json names = json::array(), short_names = json::array();
    // The keyswitch names are the style parameter's own choice names.
    for (std::string_view n : choice_names(param::style))
        names.push_back(std::string(n));
    for (std::string_view n : KEYSWITCH_SHORT_NAMES)
        short_names.push_back(std::string(n));
    v["names"] = std::move(names);
    v["shortNames"] = std::move(short_names);
    v["layouts"] = files.keyswitch_layout_list();
    return v;
}

json Inner::preset_list() const {
    return files.preset_list();
}

// One pass has four stages: copy the engine's state under the lock, compare the copy with
// `polled`, collect events for what differs, and send them together. `polled` is updated even when
// emit_on is false, which is how the first poll after building the view primes it. Everything that
// calls the host, names chords or builds JSON happens after the lock is released, so the lock is
// held only for copying.
void Inner::poll(bool emit_on) {
    end_panic();
    Frame f;
    const bool learning = !learn_target.empty();
    bool load_seen = false;
    {
        auto engine = shared->lock();
        // Taken once the lock is held, so last_lock_ns measures how long it is kept and not how
        // long it was waited for.
        const auto started = std::chrono::steady_clock::now();
        const Processor& p = engine->processor;
        f.params = p.params;
        f.inputs = p.held_input_set();
        f.voiced = p.voiced_output_set();
        f.outputs = p.sounding_output_set();
        f.load_counter = p.state_load_counter;
        load_seen = f.load_counter != polled.load_counter;
        // A state load drops a pending learn before it could take the
        // controller, so the mailbox is left alone then.
        if (learning && !load_seen) {
            f.learn_cc = engine->processor.learn_mailbox;
            // Emptied as it is read, so that one controller movement completes only one learn.
            engine->processor.learn_mailbox = -1;
        }
        f.capture_state = engine->capture.state;
        f.capture_events = engine->capture.events.size();
        f.capture_length = engine->capture.length_samples;
        f.sample_rate = p.sample_rate;
        f.keyswitch_styles = p.keyswitch_styles;
        f.keyswitch_count = p.keyswitch_count;
        f.ui = engine->ui;
        last_lock_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    }

    std::vector<Event> relays, events;
    std::int32_t loaded_percent = 0;

    // A state or preset load.
    if (load_seen) {
        // A load replaces the parameters and links that a pending learn was aimed at, so the learn
        // is dropped. The window size is only noted here and applied further down.
        polled.load_counter = f.load_counter;
        learn_target.clear();
        events.push_back({"currentPresetChanged", shared->current_preset});
        events.push_back({"uiStateChanged", ui_state_value(f.ui)});
        loaded_percent = clamp_percent(f.ui.WindowSizePercent);
    }

    // A finished MIDI learn.
    if (!learn_target.empty()) {
        // An empty mailbox holds -1, which turns into 4294967295 as an unsigned number. The one
        // comparison with 127 thus refuses it together with numbers that are no MIDI controller.
        const auto cc = static_cast<std::uint32_t>(f.learn_cc);
        if (cc <= 127) {
            if (params::learn_target(learn_target)) {
                bool linked = false;
                {
                    auto engine = shared->lock();
                    Processor& p = engine->processor;
                    std::int32_t old = p.cc_for_param(learn_target);
                    // Moving a parameter from controller 7 to controller 74 unlinks 7 first;
                    // otherwise both would drive it. Learning 74 again when it is already linked
                    // changes nothing, so `linked` stays false and the project is not marked as
                    // changed.
                    if (old >= 0 && static_cast<std::uint32_t>(old) != cc) p.unlink_midi_cc(old);
                    linked = old < 0 || static_cast<std::uint32_t>(old) != cc;
                    p.link_midi_cc(cc, learn_target);
                }
                // Links live only in the saved state.
                if (linked) host.mark_dirty();
                json done = json::object();
                done["paramId"] = learn_target;
                done["cc"] = cc;
                events.push_back({"midiLearnFinished", std::move(done)});
            }
            // The learn ends here even when the target is not a known one; otherwise each later
            // controller would be tried against it.
            learn_target.clear();
        }
    }

    // Held and sounding notes, and the chords they make.
    auto inputs = keys_of(f.inputs);
    auto outputs = keys_of(f.outputs);
    auto voiced = keys_of(f.voiced);
    // The keyboards show the sounding notes, whereas the chord names below come from the voiced
    // ones. While a chord is strummed the two sets can differ, so each is compared with its own
    // earlier list.
    if (inputs != polled.input_notes || outputs != polled.output_notes) {
        json k = json::object();
        k["inputNotes"] = inputs;
        k["outputNotes"] = outputs;
        events.push_back({"keyboardStateChanged", std::move(k)});
    }
    if (inputs != polled.input_notes || voiced != polled.voiced_notes) {
        std::string in_chord = chord_name(inputs);
        std::string out_chord = chord_name(voiced);
        // Different notes often make the same chord, so the names are compared too and the page
        // hears only of a new name.
        if (in_chord != polled.input_chord || out_chord != polled.output_chord) {
            polled.input_chord = in_chord;
            polled.output_chord = out_chord;
            json c = json::object();
            c["inputChord"] = std::move(in_chord);
            c["outputChord"] = std::move(out_chord);
            events.push_back({"chordsChanged", std::move(c)});
        }
    }
    // Moved only now, because both comparisons above need the earlier lists.
    polled.input_notes = std::move(inputs);
    polled.output_notes = std::move(outputs);
    polled.voiced_notes = std::move(voiced);

    // The capture's progress.
    const double rate = f.sample_rate > 0.0 ? f.sample_rate : 44100.0;
    const double seconds = static_cast<double>(f.capture_length) / rate;
    // The length has a tolerance of a millisecond: at 48000 Hz, 24 more samples are 0.0005 s and
    // send nothing, while 480 are 0.01 s and do.
    if (f.capture_state != polled.capture_state || f.capture_events != polled.capture_events ||
        std::fabs(seconds - polled.capture_seconds) > 0.001) {
        polled.capture_state = f.capture_state;
        polled.capture_events = f.capture_events;
        polled.capture_seconds = seconds;
        json c = json::object();
        c["state"] = f.capture_state;
        c["eventCount"] = f.capture_events;
        c["lengthSeconds"] = seconds;
        events.push_back({"midiCaptureChanged", std::move(c)});
    }

    // Parameter values; a slider being dragged is not echoed back to it.
    for (const Relay& relay : RELAYS) {
        // The stored value is left untouched during the drag, so the first poll after it sends the
        // final value if it differs from the one last sent.
        if (dragging[relay.param]) continue;
        const float v = f.params.normalized(relay.param);
        auto& last = polled.relay_values[relay.param];
        if (last && *last == bits_of(v)) continue;
        last = bits_of(v);
        json payload = json::object();
        payload["eventType"] = "valueChanged";
        payload["value"] = relay_value(relay.kind, relay.param, v);
        relays.push_back({relay_event_id(relay), std::move(payload)});
    }

    if (load_seen) {
        // Put at the front, so that the page has the new list before currentPresetChanged names an
        // entry of it.
        events.insert(events.begin(), Event{"presetListChanged", preset_list()});
        events.push_back(
            {"keyswitchLayoutChanged", keyswitch_value(f.keyswitch_styles, f.keyswitch_count)});
    }

    // The host keeps the window's aspect: tell it when the keyboards come or go.
    if (f.ui.KeyboardVisible != keyboard_visible) {
        keyboard_visible = f.ui.KeyboardVisible;
        if (const auto* gui = host_gui(host); gui != nullptr && gui->resize_hints_changed)
            gui->resize_hints_changed(host.host);
    }

    // The update check's news, and the manual checks that have their answer.
    // Answers are sent even by the priming poll: they were taken from the
    // state and the page is waiting for them.
    UpdatePoll news = poll_update_state(*update);
    if (news.found)
        events.push_back({"updateStateChanged", update_state_changed_payload(*news.found)});
    // Completions go in before the test of emit_on and so are sent in either case; the relays and
    // other events follow them only when emit_on is set.
    std::vector<Event> out;
    for (const UpdateCompletion& c : news.completions)
        out.push_back({"__juce__complete", update_completion_payload(c)});

    // Called with no lock held, since it takes the engine's lock itself and asks the host to
    // resize the window.
    if (load_seen) apply_window_size_percent(loaded_percent);

    if (emit_on) {
        out.insert(out.end(), std::make_move_iterator(relays.begin()),
                   std::make_move_iterator(relays.end()));
        out.insert(out.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    }
    emit_all(out);
    // The page's calls the worker has finished.
    background.deliver(*this);
}

// Sorts a posted message into one of three kinds: the MIDI drag, a call to a native function, or a
// relay's event. A message that does not parse, is no object or has an unknown event id is dropped
// without an answer. Fields of the wrong type count as missing.
void Inner::handle_message(std::string_view text) {
    auto message = parse_message(text);
    if (!message || !message->is_object()) return;
    const json& m = *message;
    std::string event_id;
    if (auto it = m.find("eventId"); it != m.end() && it->is_string())
        event_id = it->get<std::string>();
    json payload = nullptr;
    if (auto it = m.find("payload"); it != m.end()) payload = *it;

    if (event_id == "__twk_midi_drag") {
        call_native("beginMidiDrag", json::array());
        return;
    }
    if (event_id == "__juce__invoke") {
        std::string name;
        json args = json::array();
        json result_id = nullptr;
        if (payload.is_object()) {
            if (auto it = payload.find("name"); it != payload.end() && it->is_string())
                name = it->get<std::string>();
            if (auto it = payload.find("params"); it != payload.end() && it->is_array()) args = *it;
            if (auto it = payload.find("resultId"); it != payload.end()) result_id = *it;
        }
        // The promise holds Inner weakly, so an answer that is still pending does not keep a
        // closed editor alive.
        Promise promise(weak_from_this(), std::move(result_id));
        // A handler that returns a value is answered at once. One that returns none was handed the
        // promise to resolve later, so nothing is sent here.
        if (NativeAnswer answer = call_native(name, args, promise))
            promise.resolve(std::move(*answer));
        return;
    }

    const Relay* relay = relay_of_event_id(event_id);
    if (relay == nullptr) return;
    const std::string relay_id = relay_event_id(*relay);
    const std::size_t index = relay->param;
    std::string event_type;
    json value = nullptr;
    bool has_value = false;
    if (payload.is_object()) {
        if (auto it = payload.find("eventType"); it != payload.end() && it->is_string())
            event_type = it->get<std::string>();
        if (auto it = payload.find("value"); it != payload.end()) {
            value = *it;
            has_value = true;
        }
    }

    if (event_type == "requestInitialUpdate") {
        // The properties go first, because the page needs a slider's range or a combo box's
        // choices to make sense of the value that follows.
        emit(relay_id, relay_properties(*relay));
        float v = 0.0f;
        {
            auto engine = shared->lock();
            v = engine->processor.params.normalized(index);
        }
        json changed = json::object();
        changed["eventType"] = "valueChanged";
        changed["value"] = relay_value(relay->kind, index, v);
        emit(relay_id, changed);
        // Remembered as sent, so that the next poll does not send the same value again.
        polled.relay_values[index] = bits_of(v);
    } else if (event_type == "valueChanged") {
        switch (relay->kind) {
        case RelayKind::Slider:
            // A slider sends plain values and opens no gesture here, as its drag messages mark the
            // beginning and end. A toggle and a combo box change in one step, so set_from_ui wraps
            // each change in a gesture of its own.
            if (has_value && value.is_number())
                set_from_ui(index, false, saturate_float(value.get<double>()));
            break;
        case RelayKind::Toggle: {
            bool on = (value.is_boolean() && value.get<bool>()) ||
                      (value.is_number() && value.get<double>() != 0.0);
            set_from_ui(index, true, on ? 1.0f : 0.0f);
            break;
        }
        case RelayKind::ComboBox:
            if (has_value && value.is_number())
                set_from_ui(index, true,
                            ParamSpec::convert_from_0to1(PARAM_SPECS[index],
                                                         saturate_float(value.get<double>())));
            break;
        }
    } else if (relay->kind == RelayKind::Slider && event_type == "sliderDragStarted") {
        if (dragging[index]) return; // one open drag per slider
        // From here until the drag ends, poll leaves this slider out, so that the engine's value
        // does not pull the handle back under the mouse.
        dragging.set(index);
        {
            auto engine = shared->lock();
            engine->begin_gesture(index);
        }
        request_flush();
    } else if (relay->kind == RelayKind::Slider && event_type == "sliderDragEnded") {
        if (!dragging[index]) return; // an end without its begin
        dragging.reset(index);
        {
            auto engine = shared->lock();
            engine->end_gesture(index);
        }
        request_flush();
    }
}

NativeAnswer Inner::call_native(std::string_view name, const json& args, Promise& promise) {
    const NativeFunction* function = find_native_function(name);
    // An unknown name is answered with null, so that the page's call ends instead of waiting for
    // ever.
    if (function == nullptr) return json(nullptr);
    return function->handler(*this, args, promise);
}

json Inner::call_native(std::string_view name, const json& args) {
    // For calls from native code that have no page call to answer: the promise is empty, and a
    // handler that would answer later gives null here.
    Promise none;
    return call_native(name, args, none).value_or(nullptr);
}

// Takes a plain value and does nothing when its normalised form is already set, so a page that
// repeats a value causes neither a gesture nor a flush. Begin, value and end are recorded under
// one lock, so the audio side cannot find the gesture half written.
void Inner::set_from_ui(std::size_t index, bool gesture, float plain) {
    if (index >= PARAM_COUNT) return;
    {
        auto engine = shared->lock();
        Params& p = engine->processor.params;
        const float normalized = ParamSpec::convert_to_0to1(PARAM_SPECS[index], plain);
        if (bits_of(normalized) == bits_of(p.normalized(index))) return;
        if (gesture) engine->begin_gesture(index);
        p.set_normalized(index, normalized);
        if (gesture) engine->end_gesture(index);
    }
    request_flush();
}

// Ends the gestures whose sliderDragEnded can no longer come, because the page is reloading, has
// died or is being closed. Left open, they would make the host believe that the control is still
// held.
void Inner::end_drags() {
    if (dragging.none()) return;
    {
        auto engine = shared->lock();
        for (std::size_t i = 0; i < PARAM_COUNT; ++i)
            if (dragging[i]) engine->end_gesture(i);
    }
    dragging.reset();
    request_flush();
}

// Lets go of the keys clicked in the page once it can no longer send their release, so that their
// notes do not hang.
void Inner::release_page_keys() {
    auto engine = shared->lock();
    for (auto& keyboard : engine->keyboards)
        keyboard.release_clicked(shared->created);
}

// Turns the panic parameter on; end_panic turns it off later, from poll. The value has to stay on
// until the processor has seen it, which may take until the next audio block, so the two steps
// cannot be done at once.
void Inner::start_panic() {
    {
        auto engine = shared->lock();
        engine->begin_gesture(param::panic);
        engine->processor.params.set_normalized(param::panic, 1.0f);
        engine->end_gesture(param::panic);
        // A second press before the first was turned off must act too: the
        // processor takes the parameter as newly on.
        engine->processor.panic_latch = false;
    }
    panic_deadline = std::chrono::steady_clock::now() + PANIC_TIMEOUT;
    request_flush();
}

// Turns panic off when the latch shows that the processor has acted, or when the deadline has
// passed, as happens when the host runs no audio. `now` skips the wait for an editor that is
// closing. With no panic pending there is no deadline, and the call returns at once.
void Inner::end_panic(bool now) {
    if (!panic_deadline) return;
    const bool timed_out = now || std::chrono::steady_clock::now() >= *panic_deadline;
    {
        auto engine = shared->lock();
        if (!engine->processor.panic_latch && !timed_out) return;
        engine->begin_gesture(param::panic);
        engine->processor.params.set_normalized(param::panic, 0.0f);
        engine->end_gesture(param::panic);
    }
    panic_deadline.reset();
    request_flush();
}

// Copies the settings under the lock and writes the file after releasing it, so the disk cannot
// hold up the audio side. The pending save is cancelled, as this one covers it.
void Inner::save_ui_state() {
    UiSettings ui;
    {
        auto engine = shared->lock();
        ui = engine->ui;
    }
    ui_save_due.reset();
    files.write_ui_state(state::ui_state_xml(ui));
}

void Inner::save_ui_state_if_due(bool now) {
    if (!ui_save_due) return;
    if (now || std::chrono::steady_clock::now() >= *ui_save_due) save_ui_state();
}

// Takes the host's size in physical pixels: a width of 1200 at a scale of 1.5 is a logical width
// of 800.
void Inner::set_size(std::uint32_t width, std::uint32_t height) {
    logical = {round_u32(width / scale), round_u32(height / scale)};
    pending_physical = Size{width, height};
    if (web_view) web_view->set_size(width, height);
    {
        auto engine = shared->lock();
        engine->ui.WindowSizePercent = percent_for_width(width, scale);
    }
    // Each call moves the deadline on, so dragging the window's edge writes the file once after
    // the last change and not at each step.
    ui_save_due = std::chrono::steady_clock::now() + UI_SAVE_DELAY;
}

// Changes the window to a percent of its normal size and takes everything back if the host
// refuses. The new size is in place before the host is asked, so that a host which calls back
// during the request meets the new values. No lock is held across that call.
void Inner::apply_window_size_percent(std::int32_t percent) {
    const std::int32_t c = clamp_percent(percent);
    std::int32_t before_percent = 0;
    bool keyboards = true;
    {
        auto engine = shared->lock();
        before_percent = engine->ui.WindowSizePercent;
        engine->ui.WindowSizePercent = c;
        keyboards = engine->ui.KeyboardVisible;
    }
    // Saved before the comparison below, so the percent is stored even when the window already has
    // the right size.
    save_ui_state();
    const Size next = size_for_percent(c, keyboards);
    if (next == logical) return;

    const Size before_logical = logical;
    const std::optional<Size> before_physical = pending_physical;
    logical = next;
    const Size physical{round_u32(next.width * scale), round_u32(next.height * scale)};
    pending_physical = physical;
    if (web_view) web_view->set_size(physical.width, physical.height);
    const auto* gui = host_gui(host);
    // With no way to ask the host, the new size stays as it is; only an explicit refusal undoes
    // it.
    if (gui == nullptr || gui->request_resize == nullptr) return;
    if (gui->request_resize(host.host, physical.width, physical.height)) return;

    // The host kept its window as it was: so does the editor, and the stored
    // percent goes back to the size that is shown.
    logical = before_logical;
    pending_physical = before_physical;
    if (web_view) {
        // If the host had not yet set a size in pixels, the one shown is worked out from the
        // earlier logical size.
        Size shown = before_physical.value_or(Size{round_u32(before_logical.width * scale),
                                                   round_u32(before_logical.height * scale)});
        web_view->set_size(shown.width, shown.height);
    }
    {
        auto engine = shared->lock();
        engine->ui.WindowSizePercent = before_percent;
    }
    save_ui_state();
}

// The flag comes first, so that events arriving during the close are ignored. The engine is then
// left without a running panic, an open gesture or a held page key, and a waiting save is written
// before the view goes.
void Inner::close() {
    closed = true;
    end_panic(true);
    end_drags();
    release_page_keys();
    save_ui_state_if_due(true);
    web_view.reset();
}

// ---- ViewEvents

void Inner::on_message(std::string_view text) {
    // Made before anything else, because handling the message can ask for this editor to be
    // closed.
    Entry entry(*this);
    if (closed || !web_view) return;
    // Only the page's own origin speaks for the page.
    if (!web_view->uri().starts_with(START_URL)) return;
    handle_message(text);
}

void Inner::on_load_started() {
    Entry entry(*this);
    if (closed) return;
    // A page that starts loading knows nothing of a drag begun in the one before it.
    end_drags();
}

void Inner::on_load_finished() {
    Entry entry(*this);
    if (closed) return;
    // The new page has received no events so far, so the next poll has to treat its notes, chords
    // and capture as unsent.
    polled.reprime();
}

void Inner::on_web_process_died() {
    Entry entry(*this);
    if (closed) return;
    end_drags();
    release_page_keys();
}

void Inner::on_drawn() {
    Entry entry(*this);
    // Only the first drawing is timed; later ones say nothing about how long opening took.
    if (drawn_logged) return;
    drawn_logged = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - opened_at)
                        .count();
    logs::error_log("editor open → page drawn: " + std::to_string(ms) + " ms");
}

// ---------------------------------------------------------------------------
// Editor

Editor::Editor(std::shared_ptr<Shared> shared, HostPtr host, std::shared_ptr<Toolkit> toolkit)
    : toolkit_(std::move(toolkit)),
      inner_(std::make_shared<Inner>(std::move(shared), host, *toolkit_)) {}

// The order follows who uses what: timers and the descriptor stop first so that the host makes no
// more calls, then Inner closes its view, and the toolkit that made the view is let go last.
Editor::~Editor() {
    stop_timers();
    // The host stops watching before the descriptor closes with the toolkit.
    toolkit_->watch_fd(nullptr);
    if (watched_fd_) watch(*watched_fd_, false);
    inner_->close();
    toolkit_.reset();
}

bool Editor::start() {
    // Set before start, so that a descriptor opened while the toolkit starts is reported too.
    toolkit_->watch_fd([this](int fd, bool open) { watch(fd, open); });
    return toolkit_->start(services());
}

// Keeps at most one descriptor registered with the host. A new one replaces the old, and the
// closing of one that is not being watched is ignored. If the host refuses or lacks the extension,
// watched_fd_ stays empty and the timers alone drive the page.
void Editor::watch(int fd, bool open) {
    const auto* fds = host_fds(inner_->host);
    if (open) {
        if (watched_fd_) watch(*watched_fd_, false);
        if (fds != nullptr && fds->register_fd != nullptr &&
            fds->register_fd(inner_->host.host, fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR))
            watched_fd_ = fd;
        return;
    }
    if (!watched_fd_ || *watched_fd_ != fd) return;
    if (fds != nullptr && fds->unregister_fd != nullptr) fds->unregister_fd(inner_->host.host, fd);
    watched_fd_.reset();
}

// Can be called repeatedly, since each id is forgotten once it has been handed back.
void Editor::stop_timers() {
    const auto* timers = host_timers(inner_->host);
    for (auto* timer : {&poll_timer_, &pump_timer_}) {
        if (*timer && timers != nullptr && timers->unregister_timer != nullptr)
            timers->unregister_timer(inner_->host.host, **timer);
        timer->reset();
    }
}

// Fails only when the host has no timers, because nothing would then poll or pump the page. A view
// that cannot be built yet is no failure: the tick tries again.
bool Editor::set_parent(unsigned long x11_window) {
    Inner::Entry entry(*inner_);
    const auto* timers = host_timers(inner_->host);
    if (timers == nullptr || timers->register_timer == nullptr) {
        logs::error_log("the editor is not shown: the host offers no timers (clap.timer-support)");
        return false;
    }
    inner_->parent = x11_window;
    inner_->try_build_webview();
    // A second call for a new parent would otherwise leave the first pair of timers running with
    // their ids lost.
    stop_timers();
    clap_id id = CLAP_INVALID_ID;
    // The id is kept only on success. A refused pump timer is made up for in on_timer, which then
    // pumps with each tick.
    if (timers->register_timer(inner_->host.host, TICK_MS, &id)) poll_timer_ = id;
    id = CLAP_INVALID_ID;
    if (timers->register_timer(inner_->host.host, PUMP_MS, &id)) pump_timer_ = id;
    return true;
}

void Editor::pump() {
    fault::guarded("editor pump", [&] { toolkit_->pump(); });
}

// False tells the caller that the descriptor is not this editor's.
bool Editor::on_fd(int fd) {
    if (!watched_fd_ || *watched_fd_ != fd) return false;
    Inner::Entry entry(*inner_);
    pump();
    return true;
}

bool Editor::on_timer(clap_id id) {
    // Covers both the tick and the pump, as either can run page calls that close the editor.
    Inner::Entry entry(*inner_);
    if (poll_timer_ && id == *poll_timer_) {
        tick();
        // Without a pump timer of its own, the page is pumped with the tick.
        if (!pump_timer_) pump();
        return true;
    }
    if (pump_timer_ && id == *pump_timer_) {
        pump();
        return true;
    }
    return false;
}

void Editor::tick() {
    Inner& in = *inner_;
    if (in.closed) return;
    // The tick gives true when it reaches its end; the false passed here is the answer for one
    // that failed.
    bool ok = fault::guarded("editor timer", false, [&] {
        if (!in.web_view)
            in.try_build_webview();
        else
            in.poll(true);
        in.save_ui_state_if_due();
        return true;
    });
    if (!ok) {
        // Later ticks return at once, so a fault that would repeat is logged a single time and not
        // on each tick. The view itself stays until the editor is destroyed.
        in.closed = true;
        logs::error_log("editor timer failed; the editor stopped updating (close and reopen it)");
    }
}

} // namespace editor
