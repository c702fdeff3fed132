#pragma once
// The editor of one plug-in instance: a web page inside the host's window
// that follows the engine every 50 ms and sends the player's changes back.
//
// Threads: an Editor and its Inner belong to the host's main thread. Every
// way in (gui calls, the host's timer, the view's events) runs there and
// enters through `Inner::Entry`, so that an editor closed from inside one of
// its own calls (a host that destroys the gui while answering a resize
// request) is torn down only when the outermost call returns.
//
// The engine lock is taken only to copy plain values in or out (parameter
// values, key sets, the learn mailbox, the load counter, the capture's
// progress, the keyswitch table, the view settings); lists, chord names,
// documents and JSON are built after releasing it, and the host is called only
// without it.

#include "bridge.h"
#include "files.h"
#include "native.h"
#include "plugin.h"
#include "sizing.h"
#include "update.h"
#include "view.h"

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace editor {

// What the page was last told; compared on every tick.
struct Polled {
    std::vector<std::uint32_t> input_notes;
    std::vector<std::uint32_t> output_notes;
    std::vector<std::uint32_t> voiced_notes;
    std::string input_chord;
    std::string output_chord;
    // Per parameter row, the bits of the normalised value last sent.
    std::array<std::optional<std::uint32_t>, PARAM_COUNT> relay_values{};
    std::uint64_t capture_events = UINT64_MAX; // so the first poll records the capture
    std::uint8_t capture_state = 0;
    double capture_seconds = -1.0;
    std::uint32_t load_counter = 0;

    // A fresh page knows nothing of the notes, chords and capture: forget
    // them, so the next tick sends what is held now.
    void reprime();
};

// The plain values one tick copies under the engine lock.
struct Frame {
    Params params;
    std::bitset<128> inputs;
    std::bitset<128> outputs;
    std::bitset<128> voiced;
    std::uint32_t load_counter = 0;
    std::int32_t learn_cc = -1;
    std::uint8_t capture_state = 0;
    std::uint64_t capture_events = 0;
    std::int64_t capture_length = 0;
    double sample_rate = 44100.0;
    std::array<std::int32_t, 12> keyswitch_styles{};
    std::int32_t keyswitch_count = 0;
    UiSettings ui;
};

extern const std::array<std::string_view, 16> KEYSWITCH_SHORT_NAMES;

// A page event as a name and payload, before it becomes script text.
struct Event {
    std::string id;
    json payload;
};

class Editor;

class Inner final : public ViewEvents, public std::enable_shared_from_this<Inner> {
  public:
    // Starts the process's automatic update check. `update_services` is
    // for tests; the product's come from the toolkit's network client.
    Inner(std::shared_ptr<Shared> shared, HostPtr host, Toolkit& toolkit,
          std::optional<update::Services> update_services = std::nullopt);
    ~Inner() override;
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    // Held for the length of every call into the editor.
    class Entry {
      public:
        explicit Entry(Inner& inner);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

      private:
        std::shared_ptr<Inner> keep_;
    };

    // ---- Fixed at creation
    const std::shared_ptr<Shared> shared;
    const HostPtr host;
    Toolkit& toolkit;
    // Asked of the host once, before the engine lock was first taken.
    bool standalone = false;
    // The instance's data folder (the paths only; fixed for its life).
    files::Files files;
    // What the update check found and the manual checks the page waits for;
    // shared with the check's workers, which may outlive the editor.
    const std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
    // The network, service, clock and threads the editor's checks use.
    update::Services update_services;
    // Opens an address for downloadUpdate; empty: the desktop's opener.
    std::function<bool(std::string_view)> open_url;

    // ---- Main-thread state
    std::optional<unsigned long> parent;
    std::unique_ptr<WebView> web_view;
    Polled polled;
    // One file panel at a time: set while a panel the page asked for is open.
    bool file_panel_open = false;
    // The worker of the native functions too slow for this thread; its
    // answers reach the page on the tick (poll).
    Background background;
    std::string learn_target;
    Size logical;
    double scale = 1.0;
    std::optional<Size> pending_physical;
    // Set when the editor stopped for good (a fault in a tick, or closing).
    bool closed = false;
    // Sliders the page is dragging: their gesture is open with the host, and
    // their value is not echoed back until the drag ends.
    std::bitset<PARAM_COUNT> dragging;
    // The keyboards' visibility the host's aspect hint last followed.
    bool keyboard_visible = true;
    // The view document is written once the host stops resizing.
    std::optional<std::chrono::steady_clock::time_point> ui_save_due;
    // Engine-lock hold time of the last poll, in nanoseconds.
    std::int64_t last_lock_ns = 0;
    // Set while a panic press holds the panic parameter on: until then the
    // tick waits for the processor to act on it.
    std::optional<std::chrono::steady_clock::time_point> panic_deadline;

    // ---- Operations
    void try_build_webview();
    // The state push; with `emit` off it records without sending.
    void poll(bool emit);
    void handle_message(std::string_view text);
    // Runs a native function; nothing when it kept the promise to answer
    // later. Unknown names answer null.
    NativeAnswer call_native(std::string_view name, const json& args, Promise& promise);
    // The same without a promise (the answer of a deferred call is dropped).
    json call_native(std::string_view name, const json& args);
    void set_from_ui(std::size_t index, bool gesture, float plain);
    void emit(std::string_view event_id, const json& payload);
    void apply_window_size_percent(std::int32_t percent);
    // The host's set_size: the view follows at once, the document later.
    void set_size(std::uint32_t width, std::uint32_t height);
    void save_ui_state();
    // Writes the view document when the resizing has stopped (or `now`).
    void save_ui_state_if_due(bool now = false);
    // Ends every open slider drag with the host.
    void end_drags();
    // Note-offs for every page key still held with the mouse.
    void release_page_keys();
    // A panic press. The processor acts when the panic parameter turns on,
    // so the press is a pulse: on now, off again once the processor has
    // latched it (see end_panic); each edge is a gesture the host records.
    void start_panic();
    // Turns the panic off after the processor latched it, or after
    // PANIC_TIMEOUT when no block ran (an instance that is not processing);
    // at once with `now`. Nothing while no press is pending.
    void end_panic(bool now = false);
    json ui_state_value(const UiSettings& ui) const;
    json keyswitch_value(const std::array<std::int32_t, 12>& styles, std::int32_t count) const;
    json preset_list() const;
    // Tears down the view; nothing reaches the editor after this.
    void close();

    // ---- ViewEvents
    void on_message(std::string_view text) override;
    void on_load_started() override;
    void on_load_finished() override;
    void on_web_process_died() override;
    void on_drawn() override;

    // When the editor was opened (gui.create), for the open → drawn figure,
    // and whether that figure was written.
    const std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
    bool drawn_logged = false;

    // True while one of the editor's calls runs.
    bool busy() const { return depth_ > 0; }
    // An editor closed while one of its calls runs waits here for the
    // outermost one to return.
    std::unique_ptr<Editor> deferred_close;

  private:
    void request_flush() const;
    void emit_all(const std::vector<Event>& events);
    int depth_ = 0;
    std::chrono::steady_clock::time_point last_build_failure_log_{};
    bool build_failure_logged_ = false;
};

// One open editor, held in the instance.
class Editor {
  public:
    // `toolkit` is this editor's (or a fake shared among editors).
    Editor(std::shared_ptr<Shared> shared, HostPtr host, std::shared_ptr<Toolkit> toolkit);
    // Unregisters the host's timers and descriptor, closes the view, then
    // ends the toolkit (the editor program with it).
    ~Editor();
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    Inner& inner() { return *inner_; }
    std::shared_ptr<Inner> inner_ptr() { return inner_; }

    // Starts the toolkit (gui.create): false when it cannot show an editor.
    bool start();
    // The host's window: builds the view and starts the timers. False, with
    // one log line, for a host that offers no timers (nothing would ever
    // drive the view).
    bool set_parent(unsigned long x11_window);
    // The host's timer; false when the id is none of this editor's.
    bool on_timer(clap_id id);
    // The host's descriptor callback; false when the fd is not this editor's.
    bool on_fd(int fd);
    // One 50 ms tick: build the view while there is none, else push.
    void tick();
    // The descriptor registered with the host, if any.
    std::optional<int> watched_fd() const { return watched_fd_; }

  private:
    void stop_timers();
    void watch(int fd, bool open);
    void pump();
    std::shared_ptr<Toolkit> toolkit_;
    std::shared_ptr<Inner> inner_;
    std::optional<clap_id> poll_timer_;
    std::optional<clap_id> pump_timer_;
    std::optional<int> watched_fd_;
};

inline constexpr std::uint32_t TICK_MS = 50;
inline constexpr std::uint32_t PUMP_MS = 16;
// The colour the view shows before the page paints: the page's body colour
// of each theme (plugin/ui/src/style.css, --body-bg).
inline constexpr std::uint32_t DARK_BACKGROUND = 0x050608;
inline constexpr std::uint32_t LIGHT_BACKGROUND = 0xcbd5e1;
// The view document is written this long after the last host resize.
inline constexpr std::chrono::milliseconds UI_SAVE_DELAY{500};
// A panic press no block took within this time is turned off unseen.
inline constexpr std::chrono::milliseconds PANIC_TIMEOUT{500};

} // namespace editor
