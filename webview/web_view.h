#pragma once
// The one web view of the program: the page inside the plug-in host's X11
// window, embedded with XEmbed (a GtkPlug on the host's window), its
// background painted from the first frame, the "juce" scheme serving the
// embedded page, and the page's own origin the only one it shows.
//
// Main thread only. Every function GTK or WebKit calls back runs its body
// behind the fault barrier; every X call on the host's window sits in a GDK
// error trap, since the host may destroy its window at any moment.

#include "file_panel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webview {

// What the view tells the program. The view touches nothing of itself after
// an event returns.
class ViewEvents {
  public:
    virtual ~ViewEvents() = default;
    // The text the page posted on its "ipc" channel, while the view shows the
    // page's own origin.
    virtual void on_message(std::string_view text) = 0;
    virtual void on_load_started(std::string_view uri) = 0;
    virtual void on_load_finished(std::string_view uri) = 0;
    // The first frame of a loaded page is on screen; once per view.
    virtual void on_drawn() = 0;
    // The web process ended; the view reloads the page after this returns.
    virtual void on_web_process_died() = 0;
};

struct ViewConfig {
    unsigned long parent = 0; // the host's X11 window
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t background = 0; // 0xRRGGBB
    std::string start_url;
    // Injected at document start into the main frame, in this order.
    std::vector<std::string> scripts;
};

// Initialises GTK on X11 (no other backend), GDK's never-popped error trap
// and the web context with its scheme; false with `error` when no view can
// be shown here. Called once, before any view.
bool start_toolkit(std::string& error);

class WebView {
  public:
    // A view inside `config.parent`, loading `config.start_url` at once;
    // null with `error` set when it cannot be made.
    static std::unique_ptr<WebView> create(const ViewConfig& config, ViewEvents& events,
                                           std::string& error);
    virtual ~WebView() = default;

    virtual void evaluate(const std::string& script) = 0;
    virtual void set_size(std::uint32_t width, std::uint32_t height) = 0;
    // The address shown now ("" before the first load).
    virtual std::string uri() const = 0;
    // See FilePanels::show; the panel stays over the host's window.
    virtual void show_file_panel(const FilePanel& panel, PanelDone done) = 0;
    // Starts dragging the file at `path` out of the view while the page's
    // mouse button is down; false when no drag started (see file_drag.h).
    virtual bool begin_file_drag(const std::string& path) = 0;
    // The view's X window (the plug) and whether its embedder spoke XEmbed
    // to it; for the tests.
    virtual unsigned long window() const = 0;
    virtual bool embedder_speaks_xembed() const = 0;
};

} // namespace webview
