// The editor's toolkit on Linux: a GTK 3 window holding a WebKitGTK 4.1 view,
// reparented into the host's X11 window, the "juce" scheme that serves the
// embedded page, and the bounded GLib pump the host's timer drives.
//
// Built as a companion shared object that the first editor loads and that is
// never unloaded. Every function GTK, GLib or WebKit calls back runs its body
// behind the plug-in's fault barrier; every X call sits in a GDK error trap,
// since the host may destroy its window before closing the editor.

#include "file_drag.h"
#include "file_panel.h"
#include "guard.h"
#include "https_client.h"
#include "log.h"
#include "view.h"
#include "x11_trap.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace {

editor::Services SERVICES;
// One web context and one scheme registration for the process.
WebKitWebContext* CONTEXT = nullptr;

constexpr std::string_view ORIGIN = "juce://juce.backend/";
// Longest the pump runs per call, and the shortest time between two pumps
// (several editors each have a pump timer; one pump serves them all).
constexpr auto PUMP_SLICE = std::chrono::milliseconds(4);
constexpr auto PUMP_INTERVAL = std::chrono::milliseconds(8);

// The page posts through WebKit's message handler as `window.ipc`.
constexpr const char* IPC_SCRIPT =
    "window.ipc = { postMessage: function (text) { "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)); } };";

bool same_origin(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(ORIGIN);
}

using gtk::trapped;

void finish_request(WebKitURISchemeRequest* request, const editor::Resource& r) {
    GInputStream* stream = nullptr;
    if (r.body.empty()) {
        stream = g_memory_input_stream_new();
    } else {
        // The bytes stay in the plug-in's read-only data for the life of the
        // process: lent to WebKit, never copied.
        GBytes* bytes = g_bytes_new_static(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                          r.status == 200 ? "OK" : "Not Found");
    if (!r.content_type.empty()) {
        std::string type(r.content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    bool finished = false;
    fault::guarded("juce scheme", [&] {
        editor::Resource r; // 404 unless our own origin asks for a file we have
        if (same_origin(webkit_uri_scheme_request_get_uri(request))) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            r = SERVICES.resource(path != nullptr ? path : "");
        }
        finish_request(request, r);
        finished = true;
    });
    if (!finished) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

class GtkWebView final : public editor::WebView {
  public:
    GtkWebView(editor::ViewEvents& events) : events_(events) {}
    ~GtkWebView() override;

    bool build(const editor::ViewConfig& config, std::string& error);
    void evaluate(const std::string& script) override;
    void set_size(std::uint32_t width, std::uint32_t height) override;
    std::string uri() const override;
    void show_file_panel(const editor::FilePanel& panel, editor::FilePanelDone done) override {
        panels_.show(panel, parent_, std::move(done));
    }
    bool begin_file_drag(const std::string& path) override;

  private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean reload_after_crash(gpointer view);
    static void on_window_destroyed(GtkWidget*, gpointer self);

    editor::ViewEvents& events_;
    // GTK destroys the window itself when the host's window takes ours with
    // it; the references below keep the objects' memory until this view ends.
    bool destroyed_ = false;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    unsigned long parent_ = 0; // the host's X11 window
    // Its open panel closes, unanswered, with the view.
    gtk::FilePanels panels_;
};

bool GtkWebView::build(const editor::ViewConfig& config, std::string& error) {
    parent_ = config.parent;
    content_ = webkit_user_content_manager_new();
    auto add_script = [&](const char* source) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    add_script(IPC_SCRIPT);
    for (const std::string& s : config.scripts)
        add_script(s.c_str());
    g_signal_connect(content_, "script-message-received::ipc", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, "ipc");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", CONTEXT,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Hosts run on every kind of display; software drawing works on all.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

    g_object_ref(view_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_realize(window_);

    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window own = gdk_x11_window_get_xid(gdk_window);
    const bool reparented = trapped(display, [&] {
        XReparentWindow(x, own, static_cast<Window>(config.parent), 0, 0);
        XSync(x, False);
    });
    if (!reparented) {
        error = "the host's window cannot take the editor";
        return false;
    }
    gtk_widget_show_all(window_);
    trapped(display, [&] {
        XMoveResizeWindow(x, own, 0, 0, config.width, config.height);
        XFlush(x);
    });
    webkit_web_view_load_uri(view_, config.start_url.c_str());
    return true;
}

GtkWebView::~GtkWebView() {
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        webkit_user_content_manager_unregister_script_message_handler(content_, "ipc");
    }
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (!destroyed_) {
            GdkDisplay* display = gtk_widget_get_display(window_);
            // The host may have destroyed its window and ours with it, before
            // GTK heard of it.
            trapped(display, [&] {
                gtk_widget_destroy(window_);
                gdk_display_sync(display);
            });
        }
        g_object_unref(window_);
    }
    if (view_ != nullptr) g_object_unref(view_);
    if (content_ != nullptr) g_object_unref(content_);
}

void GtkWebView::on_window_destroyed(GtkWidget*, gpointer data) {
    static_cast<GtkWebView*>(data)->destroyed_ = true;
}

bool GtkWebView::begin_file_drag(const std::string& path) {
    // A view whose window is gone is unrealized: the drag refuses it.
    return gtk::begin_file_drag(view_, path);
}

void GtkWebView::evaluate(const std::string& script) {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::set_size(std::uint32_t width, std::uint32_t height) {
    if (destroyed_) return;
    gtk_window_resize(GTK_WINDOW(window_), static_cast<gint>(width), static_cast<gint>(height));
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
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
        // Last: the editor may close this view from inside.
        self->events_.on_message(message);
    });
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    return fault::guarded("navigation policy", FALSE, [&]() -> gboolean {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // The editor shows its own page and nothing else: links, dropped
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

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    fault::guarded("page load", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        if (event == WEBKIT_LOAD_STARTED)
            self->events_.on_load_started();
        else if (event == WEBKIT_LOAD_FINISHED)
            self->events_.on_load_finished();
    });
}

gboolean GtkWebView::reload_after_crash(gpointer data) {
    fault::guarded("page reload", [&] {
        auto* view = static_cast<WebKitWebView*>(data);
        // Still inside its editor's window: not closed meanwhile.
        if (gtk_widget_get_parent(GTK_WIDGET(view)) != nullptr)
            webkit_web_view_load_uri(view, std::string(ORIGIN).c_str());
    });
    return G_SOURCE_REMOVE;
}

gboolean GtkWebView::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                           gpointer data) {
    fault::guarded("web process ended", [&] {
        auto* self = static_cast<GtkWebView*>(data);
        // The reload holds the view itself, not this object, which the
        // editor may delete from inside the event.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, reload_after_crash, g_object_ref(view),
                        g_object_unref);
        self->events_.on_web_process_died();
    });
    return TRUE;
}

class GtkToolkit final : public editor::Toolkit {
  public:
    bool start(const editor::Services& services) override {
        SERVICES = services;
        return fault::guarded("toolkit start", false, [&] {
            // The editor lives in an X11 window: when GTK is not running yet,
            // it must not pick another backend.
            if (gdk_display_get_default() == nullptr) gdk_set_allowed_backends("x11");
            if (!gtk_init_check(nullptr, nullptr)) return false;
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
            // GDK ends the whole process on an X error nobody trapped, and
            // the host may destroy its window, and ours inside it, while
            // requests about them are still on their way (a cursor change as
            // the pointer crosses into the editor). One trap that is never
            // popped turns those errors into nothing instead of killing the
            // host; the calls that must know about errors push their own.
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

    std::unique_ptr<editor::WebView> create_view(const editor::ViewConfig& config,
                                                 editor::ViewEvents& events,
                                                 std::string& error) override {
        auto view = std::make_unique<GtkWebView>(events);
        if (!view->build(config, error)) return nullptr;
        return view;
    }

    void pump() override {
        // Inside a GLib dispatch the host's own loop runs GTK already; and a
        // context another thread owns is not ours to iterate.
        if (g_main_depth() > 0) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_pump_ < PUMP_INTERVAL) return;
        last_pump_ = now;
        GMainContext* context = g_main_context_default();
        if (!g_main_context_acquire(context)) return;
        const auto deadline = now + PUMP_SLICE;
        while (std::chrono::steady_clock::now() < deadline &&
               g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_release(context);
    }

    std::shared_ptr<update::HttpClient> http_client() override {
        // Made on first use, on the main thread, as libcurl's set-up asks;
        // a worker still asking at exit holds its own reference.
        static const std::shared_ptr<update::HttpClient> CLIENT =
            std::make_shared<gtk::HttpsClient>();
        return CLIENT;
    }

  private:
    std::chrono::steady_clock::time_point last_pump_{};
};

} // namespace

// The barrier's log lines go to the plug-in's own logs.
namespace logs {
void error_log(std::string_view message) noexcept {
    if (SERVICES.error_log != nullptr) SERVICES.error_log(message);
}
void drag_log(std::string_view message) noexcept {
    if (SERVICES.drag_log != nullptr) SERVICES.drag_log(message);
}
void caught_fault(std::string_view where) noexcept {
    if (SERVICES.caught_fault != nullptr) SERVICES.caught_fault(where);
}
} // namespace logs

extern "C" __attribute__((visibility("default"))) editor::Toolkit* tonwick_gtk_toolkit() {
    static GtkToolkit TOOLKIT;
    return &TOOLKIT;
}
