// The "Audio/MIDI Settings" window on GTK 3 and WebKitGTK 4.1: a toplevel
// holding one web view, in a web context of its own (ephemeral, so the page
// leaves nothing behind in the user's folders) where the "twk" scheme serves
// the compiled-in page. What the window decides is in settings_page.h; this
// file only carries it out with the toolkit.

#include "settings_window.h"

#include "settings_page.h"
#include "settings_protocol.h"

#include "page_view.h"
#include "scheme_reply.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <string>

namespace settings_window {

namespace {

// The page posts through WebKit's message handler as `window.ipc`.
constexpr const char* IPC_SCRIPT =
    "window.ipc = { postMessage: function (text) { "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)); } };";

// The page's own background, shown until it paints.
constexpr GdkRGBA LIGHT_BACKGROUND = {248 / 255.0, 250 / 255.0, 252 / 255.0, 1.0};
constexpr GdkRGBA DARK_BACKGROUND = {18 / 255.0, 20 / 255.0, 28 / 255.0, 1.0};

// No exception may cross back into GTK's C code: a failed callback is
// reported and dropped.
template <typename F> void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "settings window: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "settings window: %s failed\n", where);
    }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    bool finished = false;
    guarded("twk scheme", [&] {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        webview::reply_with(request, settings_page::resource(uri != nullptr ? uri : ""));
        finished = true;
    });
    if (!finished) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

} // namespace

struct SettingsWindow::Impl {
    Impl(Host& h, GtkWindow* main) : host(h), main_window(main) {}
    ~Impl();

    bool create();
    void handle(const std::string& text);
    void push_state(const std::optional<nlohmann::json>& state);
    void evaluate(const std::string& script);
    void fit(const nlohmann::json& request);
    void fix_size(int height);
    int height_limit() const;

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer);
    static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer);
    static gboolean reload(gpointer view);
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer);

    Host& host;
    GtkWindow* main_window;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    bool ready = false;
};

bool SettingsWindow::Impl::create() {
    // Without a display there is no window; the next open tries again.
    if (gdk_display_get_default() == nullptr) return false;

    context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "twk", on_scheme_request, nullptr, nullptr);

    content = webkit_user_content_manager_new();
    webview::add_document_script(content, IPC_SCRIPT);
    webview::listen_to_page(content, G_CALLBACK(on_message), this);

    view = webview::new_page_view(context, content);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                FALSE);
    const GdkRGBA background = theme_is_light() ? LIGHT_BACKGROUND : DARK_BACKGROUND;
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    // The view asks for no height of its own: a web view's natural height is
    // its page's, which fills whatever height it is given.
    gtk_widget_set_size_request(GTK_WIDGET(view), settings_page::WIDTH, settings_page::MIN_HEIGHT);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, "Audio/MIDI Settings");
    // Its size is the page's: the user cannot change it, the page can.
    gtk_window_set_default_size(w, settings_page::WIDTH, settings_page::HEIGHT);
    fix_size(settings_page::HEIGHT);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (main_window != nullptr) {
        gtk_window_set_transient_for(w, main_window);
        gtk_window_set_position(w, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, std::string(settings_page::START_URL).c_str());
    gtk_widget_show_all(window);
    return true;
}

SettingsWindow::Impl::~Impl() {
    if (content != nullptr) {
        g_signal_handlers_disconnect_by_data(content, this);
        webkit_user_content_manager_unregister_script_message_handler(content, "ipc");
    }
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
        g_object_unref(window);
    }
    if (view != nullptr) g_object_unref(view);
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
}

void SettingsWindow::Impl::handle(const std::string& text) {
    using settings_page::Action;
    settings_page::Message message = settings_page::read_message(text);
    switch (message.action) {
    case Action::ignore:
        break;
    case Action::activity:
        if (std::optional<nlohmann::json> names = host.activity())
            evaluate(settings_page::set_activity_script(*names));
        break;
    case Action::test_note:
        host.test_note();
        break;
    case Action::size:
        fit(message.request);
        break;
    case Action::apply:
        push_state(host.apply(message.request));
        break;
    case Action::state:
        push_state(host.state());
        break;
    }
}

void SettingsWindow::Impl::push_state(const std::optional<nlohmann::json>& state) {
    if (state) evaluate(settings_page::set_state_script(*state));
}

void SettingsWindow::Impl::evaluate(const std::string& script) {
    if (view == nullptr) return;
    // No completion: a script error changes nothing here.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void SettingsWindow::Impl::fit(const nlohmann::json& request) {
    const int height = settings_page::fitted_height(request, height_limit());
    // Its top-left corner stays where it is.
    fix_size(height);
    gtk_window_resize(GTK_WINDOW(window), settings_page::WIDTH, height);
    ready = true;
}

void SettingsWindow::Impl::fix_size(int height) {
    // Equal least and greatest sizes: a window that is not resizable by the
    // user, which still takes the sizes asked for here (a window made
    // unresizable in GTK would keep the web view's natural height instead).
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = settings_page::WIDTH;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window), nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

int SettingsWindow::Impl::height_limit() const {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* own = gtk_widget_get_window(window);
    GdkMonitor* monitor =
        own != nullptr ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return settings_page::NO_MONITOR_HEIGHT;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // The title bar, when a window manager has put one around the content.
    int decoration = 0;
    if (own != nullptr && gtk_widget_get_mapped(window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(own, &frame);
        decoration = frame.height - gdk_window_get_height(own);
        if (decoration < 0) decoration = 0;
    }
    return area.height - decoration;
}

void SettingsWindow::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer data) {
    guarded("page message", [&] {
        auto* self = static_cast<Impl*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (value == nullptr || !jsc_value_is_string(value)) return;
        // Only the page itself speaks to the application.
        const char* uri = webkit_web_view_get_uri(self->view);
        if (uri == nullptr || !settings_page::is_own_address(uri)) return;
        char* text = jsc_value_to_string(value);
        const std::string message = text != nullptr ? text : "";
        g_free(text);
        self->handle(message);
    });
}

gboolean SettingsWindow::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                WebKitPolicyDecisionType type, gpointer) {
    gboolean handled = FALSE;
    guarded("navigation policy", [&] {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // The window shows its own page and nothing else.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && settings_page::is_own_address(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            handled = TRUE;
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            break;
        default:
            break;
        }
    });
    return handled;
}

GtkWidget* SettingsWindow::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no new windows
}

gboolean SettingsWindow::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                               WebKitHitTestResult*, gpointer) {
    return TRUE; // no Back, Reload or Inspect in a settings window
}

gboolean SettingsWindow::Impl::reload(gpointer view) {
    guarded("page reload", [&] {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                                 std::string(settings_page::START_URL).c_str());
    });
    return G_SOURCE_REMOVE;
}

gboolean SettingsWindow::Impl::on_process_terminated(WebKitWebView* view,
                                                     WebKitWebProcessTerminationReason, gpointer) {
    // The page starts again and asks for its state.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, reload, g_object_ref(view), g_object_unref);
    return TRUE;
}

gboolean SettingsWindow::Impl::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    // Closing only hides: the window and its page are kept for the next open.
    gtk_widget_hide(window);
    return TRUE;
}

SettingsWindow::SettingsWindow(Host& host, GtkWindow* main_window)
    : impl_(std::make_unique<Impl>(host, main_window)) {}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::open() {
    guarded("open", [&] {
        if (impl_->window == nullptr && !impl_->create()) return;
        gtk_window_present(GTK_WINDOW(impl_->window));
    });
}

void SettingsWindow::refresh() {
    guarded("refresh", [&] {
        if (impl_->view != nullptr) impl_->push_state(impl_->host.state());
    });
}

GtkWidget* SettingsWindow::widget() const {
    return impl_->window;
}

GtkWidget* SettingsWindow::web_view() const {
    return impl_->view != nullptr ? GTK_WIDGET(impl_->view) : nullptr;
}

bool SettingsWindow::ready() const {
    return impl_->ready;
}

} // namespace settings_window
