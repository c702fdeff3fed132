#pragma once
// The faces between the portable editor and the toolkit that puts a web page
// on screen. The editor sees only these; the product's toolkit (remote.h)
// speaks to the editor program tonwick-editor over a socket, and the tests put
// fakes behind the same faces.
//
// Threads: everything here runs on the host's main thread, except the network
// client's get. The toolkit calls a view's events, and the answers of panels
// and drags, only from inside `Toolkit::pump`, and never after the view was
// deleted.

#include "editor_protocol.h"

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

// The page's own origin, which the editor program serves; nothing else is
// ever shown in the editor.
inline constexpr std::string_view START_URL = "juce://juce.backend/";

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
    // The web process ended (or the whole editor program); the toolkit
    // reloads the page after this returns.
    virtual void on_web_process_died() = 0;
    // The first frame of a loaded page is on screen.
    virtual void on_drawn() = 0;
};

// A file panel the page asked for.
using FilePanel = wire::FilePanel;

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
    // mouse button is down, offering it to drop targets as a file address.
    // `done` is called once, later, from the toolkit's loop: whether a drag
    // started (false too when the view or its program went first). When the
    // drag ends or fails the view gets a button release, so the page sees its
    // mouse-up. Every outcome is written to the drag log.
    virtual void begin_file_drag(const std::string& path,
                                 std::function<void(bool started)> done) = 0;
};

struct ViewConfig {
    unsigned long parent = 0; // the host's X11 window
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // What the view shows before the page paints (0xRRGGBB): the theme's.
    std::uint32_t background = 0;
    std::string start_url;
    // Injected at document start into the main frame, in this order.
    std::vector<std::string> scripts;
};

// What the plug-in lends the toolkit; every function stays valid for the life
// of the process (the plug-in's file is never unloaded once an instance was
// made).
struct Services {
    void (*error_log)(std::string_view message) = nullptr;
    void (*drag_log)(std::string_view message) = nullptr;
    // Writes the fault being handled; called only inside a catch block.
    void (*caught_fault)(std::string_view where) = nullptr;
};

// The toolkit of one editor, from gui.create to gui.destroy (the tests may
// share one fake among editors).
class Toolkit {
  public:
    virtual ~Toolkit() = default;
    // Gets ready for one editor ahead of its view, at gui.create: the remote
    // toolkit starts its program here so that it warms up while the host asks
    // for sizes. False when it cannot show an editor.
    virtual bool start(const Services& services) = 0;
    // A view inside `config.parent`, loading `config.start_url`; null with
    // `error` set when it cannot be made.
    virtual std::unique_ptr<WebView> create_view(const ViewConfig& config, ViewEvents& events,
                                                 std::string& error) = 0;
    // Runs pending toolkit work without blocking.
    virtual void pump() = 0;
    // The network client of the update check: one for the process, usable
    // from any thread; null when the toolkit has none (every check then fails
    // quietly). The first call is made on the main thread.
    virtual std::shared_ptr<update::HttpClient> http_client() = 0;
    // The descriptor the toolkit wants `pump` called for as soon as it can
    // be read: `hook(fd, true)` once it is open, `hook(fd, false)` before it
    // closes (a new one may follow). A toolkit without one never calls it.
    using FdHook = std::function<void(int fd, bool open)>;
    virtual void watch_fd(FdHook hook) { (void)hook; }
};

} // namespace editor
