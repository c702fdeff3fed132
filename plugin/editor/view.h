#pragma once
// The faces between the portable editor and the toolkit that puts a web page
// on screen. The editor sees only these; the GTK/WebKitGTK implementation in
// plugin/gtk/ is a companion shared object that the first editor loads, and the
// tests put fakes behind the same faces.
//
// Threads: everything here runs on the host's main thread. The toolkit calls
// a view's events only from inside `Toolkit::pump` or from the host's own GLib
// main loop, and never after the view was deleted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update {
class HttpClient;
}

namespace editor {

// What the view tells its editor. Called by the toolkit from C callbacks; the
// toolkit touches nothing of the view after an event returns, because the
// editor may have been closed by it.
class ViewEvents {
  public:
    virtual ~ViewEvents() = default;
    // The text the page posted on its "ipc" channel, while the view shows the
    // page's own origin.
    virtual void on_message(std::string_view text) = 0;
    // A new document starts loading (the first load, or a reload).
    virtual void on_load_started() = 0;
    // The document finished loading.
    virtual void on_load_finished() = 0;
    // The web process ended; the toolkit reloads the page after this returns.
    virtual void on_web_process_died() = 0;
};

// A file panel the page asked for.
struct FilePanel {
    enum class Kind : std::uint8_t { Open, Save };
    Kind kind = Kind::Open;
    std::string title;       // "Import Preset"
    std::string folder;      // where the panel starts
    std::string filter_name; // "Preset"
    std::string extension;   // "xml", without the dot; matched in any letter case
};

// The chosen path, or nothing when the panel was cancelled.
using FilePanelDone = std::function<void(std::optional<std::string> path)>;

// One web view inside the host's window. Deleting it removes it from the
// window and disconnects every callback into its events.
class WebView {
  public:
    virtual ~WebView() = default;
    // Evaluates a script in the page's main frame; errors are ignored.
    virtual void evaluate(const std::string& script) = 0;
    // The view's size in points, origin at the parent's top-left corner.
    virtual void set_size(std::uint32_t width, std::uint32_t height) = 0;
    // The address the view shows now ("" before the first load).
    virtual std::string uri() const = 0;
    // Shows a file panel over the view's window without blocking: `done` is
    // called once, later, from the toolkit's loop, with the panel's answer.
    // A save panel asks before replacing a file and adds the extension when
    // the chosen name lacks it. Deleting the view closes its panel without
    // calling `done`.
    virtual void show_file_panel(const FilePanel& panel, FilePanelDone done) = 0;
    // Starts dragging the file at `path` out of the view while the page's
    // mouse button is down, offering it to drop targets as a file address;
    // false when no drag started. When the drag ends or fails the view gets
    // a button release, so the page sees its mouse-up. Every outcome is
    // written to the drag log.
    virtual bool begin_file_drag(const std::string& path) = 0;
};

struct ViewConfig {
    unsigned long parent = 0; // the host's X11 window
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string start_url;
    // Injected at document start into the main frame, in this order.
    std::vector<std::string> scripts;
};

// One answer of the page's URL scheme.
struct Resource {
    int status = 404;
    std::string_view content_type; // empty: no header
    std::span<const unsigned char> body;
};

// What the plug-in lends the toolkit; every function stays valid for the life
// of the process (the plug-in's file is never unloaded once an instance was
// made).
struct Services {
    void (*error_log)(std::string_view message) = nullptr;
    void (*drag_log)(std::string_view message) = nullptr;
    // Writes the fault being handled; called only inside a catch block.
    void (*caught_fault)(std::string_view where) = nullptr;
    // The page's files, by the path of the request ("/index.html").
    Resource (*resource)(std::string_view path) = nullptr;
};

// The process-wide toolkit: one per process, loaded once, never unloaded.
class Toolkit {
  public:
    virtual ~Toolkit() = default;
    // Initialises the toolkit; false when it cannot show an editor here (no X
    // display, a toolkit that does not initialise). Called once.
    virtual bool start(const Services& services) = 0;
    // A view inside `config.parent`, loading `config.start_url`; null with
    // `error` set when it cannot be made.
    virtual std::unique_ptr<WebView> create_view(const ViewConfig& config, ViewEvents& events,
                                                 std::string& error) = 0;
    // Runs pending toolkit work for a few milliseconds at most; does nothing
    // when another loop already runs the toolkit's main context.
    virtual void pump() = 0;
    // The network client of the update check: one for the process, usable
    // from any thread, kept alive by the toolkit's file, which is never
    // unloaded; null when the toolkit has none (every check then fails
    // quietly). The first call is made on the main thread.
    virtual std::shared_ptr<update::HttpClient> http_client() = 0;
};

} // namespace editor

// The one symbol the companion exports.
extern "C" editor::Toolkit* tonwick_gtk_toolkit();
