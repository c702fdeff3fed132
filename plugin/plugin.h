#pragma once
// The CLAP boundary of Tonwick: the exported entry, the factory, one
// instance per created plug-in and the extensions a host reaches through it.
//
// Who calls what:
// - Host main thread: create, init, destroy, activate, deactivate,
//   get_extension, on_main_thread, the params and state extensions (flush
//   only while inactive) and the editor. Audio thread: process, reset,
//   start/stop_processing, and params flush while active. A host may move
//   the audio thread's calls from one thread to another over time, never
//   running two of them at once.
// - activate, deactivate, reset, process (all of it, except the pass-through
//   of a failed instance), params get_value and flush, state save (while the
//   values are copied) and state load (while they are copied in) take the
//   engine lock,
//   as do the editor and the page keyboards. params count, get_info,
//   value_to_text, text_to_value, get_extension, init and
//   start/stop_processing read only static tables and the host, and take
//   none. What may happen under the lock is written once, at `Shared`.
// - No exception crosses into the host: every callback runs its body behind
//   `fault::guarded` (guard.h), or cannot fail and is noexcept.

#include "capture.h"
#include "clap_abi.h"
#include "documents.h"
#include "files.h"
#include "keyboard.h"
#include "midi.h"
#include "params.h"
#include "processor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace editor {
class Editor;
}

// ---------------------------------------------------------------------------
// Host ids, value texts and choice names of the parameters

// The extra parameter that hosts other than the standalone application see
// at index 26: the host's own bypass switch ("byps" read as a big-endian
// number).
inline constexpr clap_id BYPASS_ID = 0x62797073;
inline constexpr std::uint32_t HOST_PARAM_COUNT_STANDALONE = 26;
inline constexpr std::uint32_t HOST_PARAM_COUNT_DAW = 27;

// The 31-bit hash under which hosts know a parameter: h = h * 31 + byte over
// the text id, wrapping at 32 bits, with bit 31 cleared.
clap_id host_id(std::string_view text_id);
// The first row (0..25) whose host id is `id`.
std::optional<std::size_t> row_of_host_id(clap_id id);

// Display names of a choice row, in index order; empty for rows without.
std::span<const std::string_view> choice_names(std::size_t row);

// The host's display text of a row's value as the host sees it (normalised
// for switches, integers and reals; the plain index for choices).
std::string value_text(std::size_t row, double value);

// The value that crosses the CLAP boundary for a row: the plain index of a
// choice, 0 or 1 for a switch (whatever in-between value a learned controller
// left in the engine), the normalised value otherwise.
double host_value(const Params& params, std::size_t row);

// The host's text for a parameter, parsed as its value; none when the text
// is unusable (an unknown id, a choice text that is neither a name nor a
// finite number, a non-finite number).
std::optional<double> text_to_value(clap_id id, std::string_view text);

// ---------------------------------------------------------------------------
// The state blob's private-data trailer that carries the host bypass

inline constexpr std::size_t TRAILER_SIZE = 60;
std::array<std::uint8_t, TRAILER_SIZE> bypass_trailer(bool host_bypass);
// True when the blob ends with a trailer that says the host bypass is on.
bool trailer_bypass(std::span<const std::uint8_t> blob);
// Blobs larger than this are no state of ours and are refused unread.
inline constexpr std::size_t MAX_STATE_SIZE = state::MAX_DOCUMENT_SIZE;

// ---------------------------------------------------------------------------
// Instance, Shared, Engine, HostPtr

// The host pointer given to create_plugin; copyable and sendable, never
// freed by the plug-in.
struct HostPtr {
    const clap_host_t* host = nullptr;

    // The host's extension table for `id`, or NULL.
    const void* extension(const char* id) const;
    // The host offers "com.orrevin.tonwick.standalone/1". Asked anew each time.
    bool is_standalone() const;
    // Passes a JSON request to the standalone application and returns its
    // reply; none when the host is not the standalone application or the
    // request holds a NUL byte. Call without holding the engine lock.
    std::optional<std::string> audio_midi_settings(std::string_view request) const;
    // Tells the host through "clap.state" that the project changed in a way
    // it cannot see as parameter values (a keyswitch layout, a MIDI-learn
    // link, a view setting of the state document), so that it asks to save.
    // Nothing when the host does not offer it. Main thread, without the
    // engine lock.
    void mark_dirty() const;
    // Asks the host to call the instance's on_main_thread soon. Any thread.
    void request_callback() const;
};

struct Gesture {
    std::size_t index = 0; // parameter row 0..25
    bool begin = false;
};

// The highest sample rate activate accepts, far above any audio device's.
inline constexpr double MAX_SAMPLE_RATE = 4'000'000.0;

inline constexpr std::size_t EVENT_BUFFER_ROOM = 4096;
// The output also holds the largest all-notes-off burst (48 controller events
// and 16 note-offs for each of 128 pitches) ahead of a whole block's events,
// as when the host's bypass turns on while notes sound.
inline constexpr std::size_t OUTPUT_BUFFER_ROOM = EVENT_BUFFER_ROOM + 48 + 128 * 16;
inline constexpr std::size_t GESTURE_ROOM = 16;

// Counts per channel and key (16 x 128) that the processing call keeps while
// it chooses what a block keeps when the host sends more events than the
// input room holds: note-offs first, then note-ons whose note-off follows in
// the block, then the rest.
struct EventTriage {
    std::array<std::uint32_t, 16 * 128> offs_ahead{}; // note-offs later in the block
    std::array<std::uint32_t, 16 * 128> kept_open{};  // note-ons ranked by a note-off ahead
};

// Everything the engine lock guards; reached only through `Shared::lock`.
// Every field is read and written under the lock, on the thread named.
struct Engine {
    files::Files files; // first: creating it makes the presets folder. Main thread.
    // Run by the block on the audio thread; prepared, released and loaded on
    // the main thread (activate, deactivate, state load); reset on the audio
    // thread.
    Processor processor;
    // Queued on the main thread (begin_gesture, end_gesture), drained by
    // report_changes.
    std::vector<Gesture> gestures;
    // 0 input side, 1 output side: clicks queued on the main thread, drained
    // by the block on the audio thread.
    std::array<keyboard::KeyboardState, 2> keyboards;
    // Recorded by the block on the audio thread; reset by activate, started
    // and exported on the main thread.
    MidiCapture capture;
    // The block's input and output, reused by every processing call; only
    // the processing call touches them (activate makes their room).
    MidiBuffer input_buffer;
    MidiBuffer output_buffer;
    EventTriage triage;
    // The editor's view settings: written on the main thread (creation,
    // state load); the block reads PerformanceMode.
    UiSettings ui;
    // Last value exchanged with the host: set by the parameter events that
    // process and flush read, by report_changes, and by mark_reported (each
    // but report_changes clears reported_at_changes as it writes).
    std::array<float, PARAM_COUNT> reported{};
    // Per parameter, the plain value and the reported value when the two last
    // matched: while neither has moved, report_changes need not convert the
    // plain value again. NaN at first, so the first report converts. Only
    // report_changes touches them.
    std::array<float, PARAM_COUNT> matched_plain;
    std::array<float, PARAM_COUNT> matched_reported;
    // The parameters' change count when report_changes last left every pair
    // matched; UNREPORTED once `reported` is written anywhere else. Most
    // blocks move no parameter and queue no gesture: they see the count
    // unchanged and have nothing to report. A plain number, compared in one
    // step: the count goes up by one for each value stored, so it never
    // reaches UNREPORTED.
    static constexpr std::uint64_t UNREPORTED = ~std::uint64_t{0};
    std::uint64_t reported_at_changes = UNREPORTED;
    // The host's bypass parameter: set by process and flush, and by state
    // load outside the standalone application.
    bool host_bypass = false;

    Engine();

    // reported := the current values, so that they are not sent as changes.
    // Main thread: after creation and after a state load.
    void mark_reported();
    // What a state load does under the lock: copies the read document in,
    // sets the host bypass when given (outside the standalone application),
    // and marks the loaded values reported. Main thread.
    void apply_state(state::StateDocument& document, std::optional<bool> bypass);
    // Gesture marks around changes made from the editor. Main thread.
    void begin_gesture(std::size_t index);
    void end_gesture(std::size_t index);
    // Sends the queued gesture begins, a value event for every parameter that
    // changed since it was last reported, then the gesture ends; all at time
    // 0. The gesture list is emptied (its room kept) even without try_push.
    // The thread of process or flush; allocates nothing. Inline, for most
    // blocks move no parameter and queue no gesture, and then report nothing.
    void report_changes(const clap_output_events_t* out_events) {
        if (gestures.empty() && reported_at_changes == processor.params.changes()) return;
        report_moved(out_events);
    }
    // Clears the pending queues and held keys of both page keyboards. Main
    // thread (activate, deactivate) or audio thread (reset).
    void clear_keyboards();

  private:
    // report_changes once something may have moved.
    void report_moved(const clap_output_events_t* out_events);
};

// The engine lock. The processing call takes it every block, mostly with
// nobody else in sight, and everyone else (the host's main thread, the
// editor) seldom: so the two sides pay unequally. Where the system can make
// every thread of the process pass a full memory barrier at once (Linux's
// membarrier), the processing call only marks itself in and looks whether
// another side is in, with plain stores and loads and no atomic
// read-modify-write; another side marks itself in, has that barrier made, and
// looks whether the processing call is in. Of two that come at once, at least
// one sees the other, and the other side is the one that steps aside: the
// processing call keeps its mark while it waits, so that a thread that holds
// the lock again and again cannot keep the audio waiting past its first hold.
// Without that barrier both sides share one mutex whose free lock and unlock
// are one atomic operation each. A thread that finds the lock taken sleeps in
// the kernel until the holder lets go, as with any mutex.
//
// Only one thread at a time may take the processing call's side (a host never
// runs two processing calls of one instance at once); any number may take the
// other side.
class EngineMutex {
  public:
    // `asymmetric`: the processing call's side without atomic operations,
    // which needs the system's process-wide barrier (see asymmetric_ready).
    explicit EngineMutex(bool asymmetric = asymmetric_ready()) : asymmetric_(asymmetric) {}

    // Whether this process can have the barrier made; asked of the system
    // once.
    static bool asymmetric_ready();

    // The processing call's side.
    void lock_block() {
        if (!asymmetric_) {
            others_.lock();
            return;
        }
        block_.store(IN, std::memory_order_relaxed);
        // (Only the compiler is held back here: the other side's barrier
        // orders the store before the load on the processor.)
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (other_.load(std::memory_order_acquire) != IN) return;
        wait_for_others();
    }
    void unlock_block() {
        if (!asymmetric_) {
            others_.unlock();
            return;
        }
        block_.store(OUT, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Another side that came while the block ran (and stepped aside)
        // waits to be woken.
        if (other_.load(std::memory_order_relaxed) != OUT) block_.notify_one();
    }

    // Every other thread's side.
    void lock();
    bool try_lock();
    void unlock();

  private:
    // A mutex whose free lock and unlock are one atomic operation each.
    class Mutex {
      public:
        void lock() {
            int seen = FREE;
            if (state_.compare_exchange_strong(seen, HELD, std::memory_order_acquire)) return;
            // Taken: mark it waited for, so that the unlock wakes a sleeper,
            // and sleep until it is free.
            if (seen != WAITED) seen = state_.exchange(WAITED, std::memory_order_acquire);
            while (seen != FREE) {
                state_.wait(WAITED, std::memory_order_relaxed);
                seen = state_.exchange(WAITED, std::memory_order_acquire);
            }
        }
        bool try_lock() {
            int seen = FREE;
            return state_.compare_exchange_strong(seen, HELD, std::memory_order_acquire);
        }
        void unlock() {
            if (state_.exchange(FREE, std::memory_order_release) == WAITED) state_.notify_one();
        }

      private:
        static constexpr int FREE = 0;
        static constexpr int HELD = 1;   // held, nobody waits
        static constexpr int WAITED = 2; // held, somebody may wait
        std::atomic<int> state_{FREE};
    };

    static constexpr int OUT = 0;
    static constexpr int IN = 1;    // in, or on the way in
    static constexpr int ASIDE = 2; // the other side, stepped aside for a block

    // The processing call found another side in, or on the way: it waits,
    // marked in, until that side is out or has stepped aside.
    void wait_for_others();
    // The other side marks itself in; where the processing call is in, or
    // waits to be, it steps aside until the block is over and tries again
    // (false at once, marked out, where `wait` is false).
    bool enter_other_side(bool wait);
    void leave_other_side();

    const bool asymmetric_;
    // Among the other sides, and for both sides without the barrier.
    Mutex others_;
    std::atomic<int> block_{OUT};
    std::atomic<int> other_{OUT};
};

// What the instance and its open editor share: the engine and its lock.
class Shared {
  public:
    struct Guard {
        std::unique_lock<EngineMutex> lock;
        Engine& engine;
        Engine* operator->() const { return &engine; }
        Engine& operator*() const { return engine; }
    };

    // The engine lock held to the end of a scope, on the processing call's
    // side, as the processing call holds it for every block (nothing else
    // takes this side): unlike a Guard it is never let go early, so nothing
    // keeps track of whether it is held.
    struct ScopedGuard {
        explicit ScopedGuard(Shared& shared) : mutex(shared.mutex_), engine(shared.engine_) {
            mutex.lock_block();
        }
        ~ScopedGuard() { mutex.unlock_block(); }
        ScopedGuard(const ScopedGuard&) = delete;
        ScopedGuard& operator=(const ScopedGuard&) = delete;
        EngineMutex& mutex;
        Engine& engine;
    };

    Shared();
    // Blocks until the engine lock is free. Any thread.
    Guard lock() { return Guard{std::unique_lock<EngineMutex>(mutex_), engine_}; }

    // Time base of the page-keyboard queues. Set at creation, read anywhere.
    const std::chrono::steady_clock::time_point created;

    // The name of the preset the editor last loaded, saved or chose as the
    // default; empty until then. It belongs to the instance, so it outlives
    // every editor that shows it. Main thread only (the editor), outside the
    // engine lock.
    std::string current_preset;

  private:
    // The engine lock. The audio thread waits on it every block, so whoever
    // holds it holds up the audio. The rule: under the engine lock, copy
    // plain values, nothing else: no parsing, no text building, no
    // allocation, no host call, no file. Everything else happens before the
    // lock is taken or after it is released.
    // - The audio thread runs the whole block under it: reading the host's
    //   input events, the engine, the page keyboards, the capture, and
    //   pushing the output events. After activation nothing there allocates:
    //   the event buffers, the keyboard queues and the gesture list keep the
    //   room they were given. params flush does the same for parameters.
    // - State save copies the values of the document (state::StateValues)
    //   and builds the text after; state load parses and checks the document
    //   first and only copies it in (state::apply_state_document, which swaps
    //   in the link map built beforehand). The editor reads the key
    //   snapshots into fixed storage.
    // - The MIDI-learn links belong to the main thread: it alone changes them
    //   (under the lock) and reads them to build documents (with or without
    //   it); the audio thread uses only the resolved cache.
    // - The exceptions are bounded and happen while no block runs: activate
    //   makes the block's room; creation loads the data folder before anyone
    //   else can reach the Engine.
    // - Nothing waits for another lock while holding it, and nothing that can
    //   call back into the plug-in (the host's parameter rescan, the
    //   standalone's settings requests) is called under it.
    EngineMutex mutex_;
    Engine engine_;
};

// Deletes an editor; defined beside the gui extension, the one part of the
// shell that sees the editor's type.
struct EditorCloser {
    void operator()(editor::Editor* editor) const;
};

// One created plug-in; the host holds only `plugin`, whose plugin_data points
// back here.
struct Instance {
    // Set at creation, dropped by destroy on the main thread.
    std::shared_ptr<Shared> shared;
    clap_plugin_t plugin{}; // the host's; filled at creation
    HostPtr host;           // set at creation, read on any thread
    // Set once a fault escaped the processing call; from then on MIDI passes
    // through unchanged. Only the processing call reads and writes it, without
    // the lock; atomic because the host may move that call between threads.
    std::atomic<bool> failed{false};
    // The open editor, if any. Main thread only: made by the gui extension's
    // create, closed by its destroy and, before anything else, by destroy.
    std::unique_ptr<editor::Editor, EditorCloser> editor;
    // Set by a state load: the host is asked to read the parameter values
    // again from on_main_thread, once the host has finished what it was doing
    // when it loaded the state (restoring a project), never from inside the
    // load itself.
    std::atomic<bool> rescan_due{false};
    // Set by a gui destroy, or a destroy, called off the main thread: the
    // host's next main-thread callback closes the editor (and ends the
    // instance).
    std::atomic<bool> editor_close_due{false};
    std::atomic<bool> destroy_due{false};

    Instance(const clap_host_t* host_pointer);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
};

// The Instance behind a plugin pointer a host hands back; NULL for NULL.
// Inline: every processing call starts here.
inline Instance* instance_of(const clap_plugin_t* plugin) {
    return plugin == nullptr ? nullptr : static_cast<Instance*>(plugin->plugin_data);
}

// ---------------------------------------------------------------------------
// Tables handed to the host

extern const clap_plugin_descriptor_t DESCRIPTOR;
extern const clap_plugin_factory_t FACTORY;
extern const clap_plugin_params_t PARAMS;
extern const clap_plugin_state_t STATE;
extern const clap_plugin_note_ports_t NOTE_PORTS;
extern const clap_plugin_audio_ports_t AUDIO_PORTS;
extern const clap_plugin_gui_t GUI;
extern const clap_plugin_timer_support_t TIMER_SUPPORT;
extern const clap_plugin_posix_fd_support_t POSIX_FD_SUPPORT;

// Closes the instance's editor. On the main thread it goes at once, or, when
// called from inside one of the editor's own calls, as soon as that call
// returns (true either way). CLAP forbids closing it from another thread:
// the page keys still held are released, the editor stops, and its closing
// (with the instance's own destruction when `instance_ending`) is handed to
// the main thread through the host's request_callback; false then.
bool close_editor(Instance& instance, bool instance_ending);

// The host's main thread: the host's "clap.thread-check" answers when it
// offers it. Without it, Linux has no way to ask, so it is the thread that
// first asked for the factory; before that, every thread counts as it.
void note_main_thread();
bool on_main_thread(const HostPtr& host);

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry;

// The process callback and the reader of a block's input events, which the
// parameter flush shares. With `input` NULL only parameter events are taken.
extern "C" clap_process_status plugin_process(const clap_plugin_t* plugin,
                                              const clap_process_t* process);
void read_input_events(Engine& engine, const clap_input_events_t* in_events, MidiBuffer* input,
                       std::uint32_t frames);
