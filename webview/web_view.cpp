// The view: a GtkPlug on the host's window holding a WebKitGTK 4.1 view.
//
// A plug is embedded with XEmbed: an embedder that speaks it (a GtkSocket,
// as the standalone's window) hands keyboard focus to the page and back with
// Tab. A host's plain X11 window speaks nothing to the plug; there a press in
// the page takes the X input focus itself, so typing after a click reaches
// the page's text fields.

#include "web_view.h"

#include "assets.h"
#include "fault.h"
#include "file_drag.h"
#include "page_view.h"
#include "scheme_reply.h"
#include "x11_trap.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace webview {

namespace {

// One web context and one scheme registration for the process.
WebKitWebContext* CONTEXT = nullptr;

// The page posts through WebKit's message handler as `window.ipc`.
constexpr const char* IPC_SCRIPT =
    "window.ipc = { postMessage: function (text) { "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)); } };";

// Resolves once the page's fonts are in and it has had two animation frames
// since: the web process has drawn the loaded document, as it shows with its
// own fonts, and handed it over.
constexpr const char* FRAMES_SCRIPT =
    "await document.fonts.ready;"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))));"
    "return 1;";

// XEmbed's message numbers (the protocol's own).
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;

bool same_origin(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(ORIGIN);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    bool finished = false;
    fault::guarded("juce scheme", [&] {
        Resource r; // 404 unless our own origin asks for a file we have
        if (same_origin(webkit_uri_scheme_request_get_uri(request))) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            r = resource(path != nullptr ? path : "");
        }
        reply_with(request, r);
        finished = true;
    });
    if (!finished) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

GdkRGBA rgba_of(std::uint32_t rgb) {
    return GdkRGBA{static_cast<double>((rgb >> 16) & 0xFF) / 255.0,
                   static_cast<double>((rgb >> 8) & 0xFF) / 255.0,
                   static_cast<double>(rgb & 0xFF) / 255.0, 1.0};
}

class GtkWebView final : public WebView {
  public:
    explicit GtkWebView(ViewEvents& events) : events_(events) {}
    ~GtkWebView() override;

    bool build(const ViewConfig& config, std::string& error);
    void evaluate(const std::string& script) override;
    void set_size(std::uint32_t width, std::uint32_t height) override;
    std::string uri() const override;
    void show_file_panel(const FilePanel& panel, PanelDone done) override {
        panels_.show(panel, parent_, std::move(done));
    }
    bool begin_file_drag(const std::string& path) override {
        // A view whose window is gone is unrealized: the drag refuses it.
        return webview::begin_file_drag(view_, path);
    }
    unsigned long window() const override {
        GdkWindow* w = plug_ != nullptr ? gtk_widget_get_window(plug_) : nullptr;
        return w != nullptr ? gdk_x11_window_get_xid(w) : 0;
    }
    bool embedder_speaks_xembed() const override { return xembed_; }

  private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_frames_done(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
    static gboolean send_drawn(gpointer self);
    static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
    static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean reload_after_crash(gpointer view);
    static void on_window_destroyed(GtkWidget*, gpointer self);

    ViewEvents& events_;
    // GTK destroys the plug itself when the host's window takes it along;
    // the references below keep the objects' memory until this view ends.
    bool destroyed_ = false;
    GtkWidget* plug_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    GCancellable* frames_ = nullptr; // the wait for the first frames
    unsigned long parent_ = 0;       // the host's X11 window
    Atom xembed_atom_ = None;
    bool xembed_ = false;        // the embedder sent XEmbed's notice
    bool loaded_once_ = false;   // a page finished loading
    bool drawn_pending_ = false; // the page has its frames; the next draw shows them
    bool drawn_sent_ = false;
    guint drawn_idle_ = 0;
    // Its open panel closes, unanswered, with the view.
    FilePanels panels_;
};

bool GtkWebView::build(const ViewConfig& config, std::string& error) {
    parent_ = config.parent;
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // The host's window must exist: GtkPlug would otherwise make a top-level
    // window of its own.
    XWindowAttributes attributes{};
    Status found = 0;
    if (!trapped(display,
                 [&] {
                     found =
                         XGetWindowAttributes(x, static_cast<Window>(config.parent), &attributes);
                 }) ||
        found == 0) {
        error = "the host's window cannot take the editor";
        return false;
    }

    content_ = webkit_user_content_manager_new();
    add_document_script(content_, IPC_SCRIPT);
    for (const std::string& s : config.scripts)
        add_document_script(content_, s.c_str());
    listen_to_page(content_, G_CALLBACK(on_message), this);

    view_ = new_page_view(CONTEXT, content_);
    // The theme's colour until the page draws: never a white frame.
    const GdkRGBA background = rgba_of(config.background);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw), this);

    plug_ = gtk_plug_new(static_cast<Window>(config.parent));
    g_object_ref_sink(plug_);
    g_signal_connect(plug_, "destroy", G_CALLBACK(on_window_destroyed), this);
    // Run only for a key neither the page nor the plug took.
    g_signal_connect_after(plug_, "key-press-event", G_CALLBACK(on_unhandled_key), this);
    g_signal_connect_after(plug_, "key-release-event", G_CALLBACK(on_unhandled_key), this);
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06x", config.background & 0xFFFFFFu);
    const std::string css = std::string("* { background-color: ") + colour + "; }";
    css_ = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(plug_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_window_set_default_size(GTK_WINDOW(plug_), static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    gtk_container_add(GTK_CONTAINER(plug_), GTK_WIDGET(view_));
    gtk_widget_realize(plug_);
    GdkWindow* own = gtk_widget_get_window(plug_);
    if (own == nullptr) {
        error = "the host's window cannot take the editor";
        return false;
    }
    // What the X server paints before GTK draws anything.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(own, &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
    xembed_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "_XEMBED");
    gdk_window_add_filter(own, on_x_event, this);

    // The page starts loading before the window is even shown.
    webkit_web_view_load_uri(view_, config.start_url.c_str());
    gtk_widget_show_all(plug_);
    const bool placed = trapped(display, [&] {
        XMoveResizeWindow(x, gdk_x11_window_get_xid(own), 0, 0, config.width, config.height);
        XSync(x, False);
    });
    // An XEmbed embedder maps the plug when it takes it; a plain window
    // knows nothing of that, so the plug maps itself (the same either way).
    trapped(display, [&] {
        XMapWindow(x, gdk_x11_window_get_xid(own));
        XSync(x, False);
    });
    if (!placed || destroyed_) {
        error = "the host's window cannot take the editor";
        return false;
    }
    return true;
}

GtkWebView::~GtkWebView() {
    if (drawn_idle_ != 0) g_source_remove(drawn_idle_);
    if (frames_ != nullptr) {
        g_cancellable_cancel(frames_);
        g_object_unref(frames_);
    }
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        webkit_user_content_manager_unregister_script_message_handler(content_, "ipc");
    }
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (plug_ != nullptr) {
        g_signal_handlers_disconnect_by_data(plug_, this);
        if (!destroyed_) {
            if (GdkWindow* own = gtk_widget_get_window(plug_))
                gdk_window_remove_filter(own, on_x_event, this);
            GdkDisplay* display = gtk_widget_get_display(plug_);
            // The host may have destroyed its window and ours with it, before
            // GTK heard of it.
            trapped(display, [&] {
                gtk_widget_destroy(plug_);
                gdk_display_sync(display);
            });
        }
        g_object_unref(plug_);
    }
    if (view_ != nullptr) g_object_unref(view_);
    if (content_ != nullptr) g_object_unref(content_);
    if (css_ != nullptr) g_object_unref(css_);
}

void GtkWebView::on_window_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (GdkWindow* own = gtk_widget_get_window(widget))
        gdk_window_remove_filter(own, on_x_event, self);
    self->destroyed_ = true;
}

GdkFilterReturn GtkWebView::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const auto* event = static_cast<XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->xembed_atom_ &&
        event->xclient.data.l[1] == XEMBED_EMBEDDED_NOTIFY)
        self->xembed_ = true;
    return GDK_FILTER_CONTINUE; // GtkPlug handles it as ever
}

gboolean GtkWebView::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    fault::guarded("page press", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        // An XEmbed embedder gives the focus when the page asks for it; a
        // plain window never does, so the press takes it.
        if (self->xembed_ || self->destroyed_) return;
        GdkWindow* own = gtk_widget_get_window(self->plug_);
        if (own == nullptr) return;
        GdkDisplay* display = gdk_window_get_display(own);
        trapped(display, [&] {
            XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(own),
                           RevertToParent, event->time);
        });
    });
    return FALSE; // the page gets its press
}

gboolean GtkWebView::on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    fault::guarded("unhandled key", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        // With the pointer over the page, X gives the keys to this program's
        // window, not to the host's: a key the page did not take (the host's
        // Ctrl+Q, its transport keys) goes on to the host's window, as if
        // the page were part of it.
        if (self->destroyed_ || event->send_event) return;
        GdkWindow* own = gtk_widget_get_window(self->plug_);
        if (own == nullptr) return;
        GdkDisplay* display = gdk_window_get_display(own);
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        XEvent forwarded{};
        XKeyEvent& key = forwarded.xkey;
        key.type = event->type == GDK_KEY_PRESS ? KeyPress : KeyRelease;
        key.display = x;
        // Where the host had the keyboard focus: the keys go where they would
        // have gone without the page under the pointer; failing a focus of
        // the host's own, to the window that holds the page.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(x, &focus, &revert);
        const Window mine = gdk_x11_window_get_xid(own);
        key.window = focus != None && focus != PointerRoot && focus != mine
                         ? focus
                         : static_cast<Window>(self->parent_);
        key.root = GDK_ROOT_WINDOW();
        key.subwindow = None;
        key.time = event->time;
        key.x = key.y = key.x_root = key.y_root = 1;
        key.state = event->state;
        key.keycode = event->hardware_keycode;
        key.same_screen = True;
        trapped(display, [&] {
            // No event mask: delivered to the client that made the window,
            // whatever it selects (GTK takes keys through XInput 2).
            XSendEvent(x, key.window, False, NoEventMask, &forwarded);
            XFlush(x);
        });
    });
    return FALSE;
}

void GtkWebView::evaluate(const std::string& script) {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::set_size(std::uint32_t width, std::uint32_t height) {
    if (destroyed_) return;
    gtk_window_resize(GTK_WINDOW(plug_), static_cast<gint>(width), static_cast<gint>(height));
    GdkWindow* gdk_window = gtk_widget_get_window(plug_);
    if (gdk_window == nullptr) return;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    trapped(display, [&] {
        XResizeWindow(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(gdk_window), width,
                      height);
        XFlush(GDK_DISPLAY_XDISPLAY(display));
    });
}

std::string GtkWebView::uri() const {
    if (destroyed_) return "";
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
    fault::guarded("ipc message", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (value == nullptr || !jsc_value_is_string(value)) return;
        // A message from a page that is not ours is not the page's.
        if (!same_origin(webkit_web_view_get_uri(self->view_))) return;
        char* text = jsc_value_to_string(value);
        std::string message = text != nullptr ? text : "";
        g_free(text);
        self->events_.on_message(message);
    });
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    return fault::guarded("navigation policy", FALSE, [&]() -> gboolean {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // The view shows its own page and nothing else: links, dropped
            // files and scripted navigations elsewhere are refused.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (same_origin(webkit_uri_request_get_uri(request)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    });
}

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no new windows
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    fault::guarded("page load", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        const std::string_view shown = uri != nullptr ? uri : "";
        if (event == WEBKIT_LOAD_STARTED) {
            self->events_.on_load_started(shown);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            if (!self->loaded_once_ && !self->drawn_sent_) {
                self->loaded_once_ = true;
                self->frames_ = g_cancellable_new();
                webkit_web_view_call_async_javascript_function(view, FRAMES_SCRIPT, -1, nullptr,
                                                               nullptr, nullptr, self->frames_,
                                                               on_frames_done, self);
            }
            self->events_.on_load_finished(shown);
        }
    });
}

void GtkWebView::on_frames_done(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value != nullptr) g_object_unref(value);
    const bool cancelled =
        error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    if (cancelled) return; // the view has gone
    fault::guarded("first frame", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        g_clear_object(&self->frames_);
        // Shown with the next frame GTK draws (or at once, failing one).
        self->drawn_pending_ = true;
        gtk_widget_queue_draw(GTK_WIDGET(self->view_));
    });
}

gboolean GtkWebView::on_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->drawn_pending_ && !self->drawn_sent_ && self->drawn_idle_ == 0)
        // Told once the frame being drawn has gone to the X server.
        self->drawn_idle_ = g_idle_add_full(G_PRIORITY_LOW, send_drawn, self, nullptr);
    return FALSE;
}

gboolean GtkWebView::send_drawn(gpointer data) {
    fault::guarded("first frame drawn", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        self->drawn_idle_ = 0;
        if (self->drawn_sent_) return;
        self->drawn_sent_ = true;
        self->drawn_pending_ = false;
        self->events_.on_drawn();
    });
    return G_SOURCE_REMOVE;
}

gboolean GtkWebView::reload_after_crash(gpointer data) {
    fault::guarded("page reload", [&] {
        auto* view = static_cast<WebKitWebView*>(data);
        // Still inside its plug: not closed meanwhile.
        if (gtk_widget_get_parent(GTK_WIDGET(view)) != nullptr)
            webkit_web_view_load_uri(view, std::string(ORIGIN).c_str());
    });
    return G_SOURCE_REMOVE;
}

gboolean GtkWebView::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                           gpointer data) {
    fault::guarded("web process ended", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, reload_after_crash, g_object_ref(view),
                        g_object_unref);
        self->events_.on_web_process_died();
    });
    return TRUE;
}

} // namespace

bool start_toolkit(std::string& error) {
    return fault::guarded("toolkit start", false, [&] {
        // The view lives in an X11 window: GTK must not pick another backend.
        gdk_set_allowed_backends("x11");
        // The page is drawn in software (see the view's settings), so WebKit's
        // DMA-BUF renderer only costs its graphics set-up in this process and
        // in the web process: without it the page appears about 150 ms sooner.
        // Set for this program and its web processes alone; a value the user
        // set is kept.
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        if (!gtk_init_check(nullptr, nullptr)) {
            error = "cannot open the X display";
            return false;
        }
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
            error = "the display is not an X11 display";
            return false;
        }
        // GDK ends the whole process on an X error nobody trapped, and the
        // host may destroy its window, and ours inside it, while requests
        // about them are still on their way (a cursor change as the pointer
        // crosses into the view). One trap that is never popped turns those
        // errors into nothing; the calls that must know about errors push
        // their own.
        static const bool ERRORS_TRAPPED = [display] {
            gdk_x11_display_error_trap_push(display);
            return true;
        }();
        (void)ERRORS_TRAPPED;
        if (CONTEXT == nullptr) {
            CONTEXT = webkit_web_context_new();
            webkit_web_context_set_cache_model(CONTEXT, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
            webkit_web_context_register_uri_scheme(CONTEXT, "juce", on_scheme_request, nullptr,
                                                   nullptr);
        }
        return true;
    });
}

std::unique_ptr<WebView> WebView::create(const ViewConfig& config, ViewEvents& events,
                                         std::string& error) {
    auto view = std::make_unique<GtkWebView>(events);
    if (!view->build(config, error)) return nullptr;
    return view;
}

} // namespace webview
