#include "app.h"

#include "app_logic.h"
#include "audio/jack_engine.h"
#include "clap_host.h"
#include "settings.h"
#include "settings_protocol.h"
#include "settings_window.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace app {

namespace {

using nlohmann::json;

// ---- The application state ---------------------------------------------------------

struct App {
    std::unique_ptr<audio::Engine> audio;
    Settings settings;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr; // null: the application runs without an editor
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr; // the editor's parent
    std::unique_ptr<settings_window::SettingsWindow> settings_window;
    bool settings_requested = false;
    // What the settings window last saw of the engine, looked at every
    // tenth tick.
    std::string last_view;
    unsigned view_ticks = 0;
    // The content size last told to the editor.
    int told_width = -1, told_height = -1;
};

// Entered by one caller at a time; see Slot.
Slot<App> APP;
// Set before the slot is filled and never changed after.
CheckEnvironment CHECK;
std::atomic<std::uint32_t> TICKS{0};
const clap_plugin_t* PLUGIN = nullptr;
const clap_plugin_timer_support_t* PLUGIN_TIMERS = nullptr;
GtkAccelGroup* ACCELS = nullptr;
// Snapshots being taken; the check run waits for them before it ends.
int PENDING_SNAPSHOTS = 0;

constexpr const char* QUIT_PATH = "<Tonwick>/Quit Tonwick";
constexpr const char* EDITOR_SNAPSHOT = "standalone-editor.png";
constexpr const char* SETTINGS_SNAPSHOT = "standalone-settings.png";

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        print_line(line);
}

// ---- Monitors and windows ----------------------------------------------------------------

std::vector<Rect> monitor_rects() {
    std::vector<Rect> rects;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return rects;
    // The primary monitor plays the first screen's part.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* m) {
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        rects.push_back({g.x, g.y, g.width, g.height});
    };
    if (primary != nullptr) add(primary);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m != nullptr && m != primary) add(m);
    }
    return rects;
}

void apply_size_limits(GtkWindow* window, std::uint32_t width, std::uint32_t height) {
    const SizeLimits limits = size_limits(width, height);
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(limits.min_width));
    geometry.min_height = static_cast<int>(std::lround(limits.min_height));
    geometry.max_width = static_cast<int>(std::lround(limits.max_width));
    geometry.max_height = static_cast<int>(std::lround(limits.max_height));
    geometry.min_aspect = limits.aspect;
    geometry.max_aspect = limits.aspect;
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_ASPECT));
}

// The first web view in a widget tree, depth first.
WebKitWebView* find_web_view(GtkWidget* widget) {
    if (widget == nullptr) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
        found = find_web_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// The editor is the program tonwick-editor, embedded with XEmbed in our
// content (a GtkSocket): its window, once it is plugged in.
GdkWindow* editor_window(const App& app) {
    if (app.gui == nullptr || app.content == nullptr || !GTK_IS_SOCKET(app.content)) return nullptr;
    return gtk_socket_get_plug_window(GTK_SOCKET(app.content));
}

// ---- Snapshots --------------------------------------------------------------------------

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> path(static_cast<std::string*>(data));
    --PENDING_SNAPSHOTS;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (surface == nullptr) return;
    // Written whole under another name, then moved into place.
    const std::string partial = *path + ".partial";
    if (cairo_surface_write_to_png(surface, partial.c_str()) == CAIRO_STATUS_SUCCESS)
        std::rename(partial.c_str(), path->c_str());
    else
        std::remove(partial.c_str());
    cairo_surface_destroy(surface);
}

// The pixels of the editor's window as the X server has them (the editor
// runs in a process of its own).
void snapshot_window(GdkWindow* window, const std::string& path) {
    if (window == nullptr) {
        print_line("no web view for " + path);
        return;
    }
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                   gdk_window_get_height(window));
    if (pixels == nullptr) return;
    const std::string partial = path + ".partial";
    if (gdk_pixbuf_save(pixels, partial.c_str(), "png", nullptr, nullptr))
        std::rename(partial.c_str(), path.c_str());
    else
        std::remove(partial.c_str());
    g_object_unref(pixels);
}

void snapshot_web_view(WebKitWebView* view, const std::string& path) {
    if (view == nullptr) {
        print_line("no web view for " + path);
        return;
    }
    ++PENDING_SNAPSHOTS;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshot_taken, new std::string(path));
}

// ---- Quitting -----------------------------------------------------------------------------

// The process ends here without running static destructors, which would
// race the engine's and the web views' threads.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    _exit(status);
}

void save_on_quit(App& app) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(app.window), &x, &y);
    const Point stored = stored_position(x, y, monitor_rects());
    app.settings.set_value("windowX", std::to_string(stored.x));
    app.settings.set_value("windowY", std::to_string(stored.y));
    save_plugin_state(app.plugin, app.settings);
    app.settings.set_device_config(app.audio->config());
    app.settings.save();
}

gboolean retry_quit(gpointer);

// Quit: the settings saved first (not in a check run), then the stream
// stopped, the notes still sounding released, the ports closed and the
// plug-in deactivated. The plug-in and its editor are never destroyed.
void quit_application() {
    static bool quitting = false;
    if (quitting) return;
    auto app = APP.take();
    if (!app) {
        // Asked from inside another entry: once it has returned.
        if (APP.busy()) g_idle_add(retry_quit, nullptr);
        return;
    }
    quitting = true;
    if (!CHECK.on) save_on_quit(*app);
    app->audio->shutdown();
    end_process(0);
}

gboolean retry_quit(gpointer) {
    quit_application();
    return G_SOURCE_REMOVE;
}

gboolean on_quit_signal(gpointer) {
    quit_application();
    return G_SOURCE_CONTINUE;
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
    quit_application();
    return TRUE;
}

gboolean on_main_window_delete(GtkWidget*, GdkEvent*, gpointer) {
    quit_application();
    return TRUE; // the window stays until the process ends
}

void add_quit_key(GtkWidget* window) {
    if (window != nullptr && GTK_IS_WINDOW(window))
        gtk_window_add_accel_group(GTK_WINDOW(window), ACCELS);
}

// ---- The settings window ------------------------------------------------------------------

class SettingsHost final : public settings_window::Host {
  public:
    std::optional<json> state() override {
        auto app = APP.take();
        if (!app) return std::nullopt;
        return settings_state(*app->audio);
    }
    std::optional<json> apply(const json& request) override {
        auto app = APP.take();
        if (!app) return std::nullopt;
        apply_settings(*app->audio, app->settings, request);
        return settings_state(*app->audio);
    }
    std::optional<json> activity() override {
        auto app = APP.take();
        if (!app) return std::nullopt;
        return json(app->audio->active_inputs());
    }
    void test_note() override {
        if (auto app = APP.take()) app->audio->send_test_note();
    }
};

SettingsHost SETTINGS_HOST;

void open_settings_window() {
    settings_window::SettingsWindow* window = nullptr;
    {
        auto app = APP.take();
        if (!app) return;
        if (!app->settings_window)
            app->settings_window = std::make_unique<settings_window::SettingsWindow>(
                SETTINGS_HOST, GTK_WINDOW(app->window));
        window = app->settings_window.get();
    }
    // Released first: the window asks the application for its state.
    const bool existed = window->widget() != nullptr;
    window->open();
    if (!existed) add_quit_key(window->widget());
}

// After an apply made through the editor's panel: an open settings window
// would otherwise send its old values back with its next change.
void refresh_settings_window() {
    settings_window::SettingsWindow* window = nullptr;
    {
        auto app = APP.take();
        if (!app) return;
        window = app->settings_window.get();
    }
    if (window != nullptr) window->refresh();
}

// ---- The host tables ----------------------------------------------------------------------

void host_request(const clap_host_t*) {}
void host_rescan(const clap_host_t*, clap_param_rescan_flags) {}
void host_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
void host_resize_hints_changed(const clap_host_t*) {}
bool host_request_hide(const clap_host_t*) {
    return true;
}
void host_closed(const clap_host_t*, bool) {}

bool host_request_resize(const clap_host_t*, std::uint32_t width, std::uint32_t height) {
    GtkWidget* window = nullptr;
    {
        auto app = APP.take();
        if (!app) return false;
        window = app->window;
    }
    // Released first: the resize tells the editor its new size. The window's
    // top-left corner stays where it is.
    if (width == 0 || height == 0) return false;
    apply_size_limits(GTK_WINDOW(window), width, height);
    gtk_window_resize(GTK_WINDOW(window),
                      static_cast<gint>(std::min<std::uint32_t>(width, G_MAXINT)),
                      static_cast<gint>(std::min<std::uint32_t>(height, G_MAXINT)));
    return true;
}

void show_settings(const clap_host_t*) {
    if (auto app = APP.take()) app->settings_requested = true;
}

SettingsCall SETTINGS_CALL;

std::size_t audio_midi_settings(const clap_host_t*, const char* request, char* reply,
                                std::size_t capacity) {
    try {
        bool applied = false;
        const std::size_t size =
            SETTINGS_CALL(request, reply, capacity, [&](const json& parsed) -> json {
                auto app = APP.take();
                if (!app) return nullptr;
                applied = parsed.is_object() && parsed.value("cmd", json()) == "apply";
                return handle_settings_request(*app->audio, app->settings, parsed);
            });
        if (applied) refresh_settings_window();
        return size;
    } catch (const std::exception& e) {
        // No failure crosses back into the plug-in: it gets a null answer.
        std::fprintf(stderr, "tonwick_standalone: settings request failed: %s\n", e.what());
        constexpr char NULL_ANSWER[] = "null";
        if (reply != nullptr && capacity > std::strlen(NULL_ANSWER))
            std::memcpy(reply, NULL_ANSWER, sizeof NULL_ANSWER);
        return sizeof NULL_ANSWER;
    }
}

// Timers the plug-in asks for, served from the GLib main loop.
std::map<clap_id, guint> TIMERS;
clap_id NEXT_TIMER = 1;

gboolean timer_fired_for_plugin(gpointer data) {
    const auto id = static_cast<clap_id>(GPOINTER_TO_UINT(data));
    if (PLUGIN != nullptr && PLUGIN_TIMERS != nullptr && PLUGIN_TIMERS->on_timer != nullptr)
        PLUGIN_TIMERS->on_timer(PLUGIN, id);
    return G_SOURCE_CONTINUE;
}

bool host_register_timer(const clap_host_t*, std::uint32_t period_ms, clap_id* timer_id) {
    if (timer_id == nullptr) return false;
    const clap_id id = NEXT_TIMER++;
    TIMERS[id] = g_timeout_add(std::max<std::uint32_t>(period_ms, 1), timer_fired_for_plugin,
                               GUINT_TO_POINTER(id));
    *timer_id = id;
    return true;
}

bool host_unregister_timer(const clap_host_t*, clap_id timer_id) {
    auto it = TIMERS.find(timer_id);
    if (it == TIMERS.end()) return false;
    g_source_remove(it->second);
    TIMERS.erase(it);
    return true;
}

const clap_host_gui_t HOST_GUI = {host_resize_hints_changed, host_request_resize, host_request_hide,
                                  host_request_hide, host_closed};
const clap_host_params_t HOST_PARAMS = {host_rescan, host_clear, host_request};
const clap_host_timer_support_t HOST_TIMERS = {host_register_timer, host_unregister_timer};
const clap_host_standalone_t STANDALONE = {show_settings, audio_midi_settings};

const void* host_get_extension(const clap_host_t*, const char* id) {
    switch (host_extension(id)) {
    case HostExtension::Gui:
        return &HOST_GUI;
    case HostExtension::Params:
        return &HOST_PARAMS;
    case HostExtension::TimerSupport:
        return &HOST_TIMERS;
    case HostExtension::Standalone:
        return &STANDALONE;
    case HostExtension::Unknown:
        break;
    }
    return nullptr;
}

const clap_host_t HOST = {
    {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION},
    nullptr,
    "Tonwick Standalone",
    "Orrevin",
    TONWICK_MAKER_URL,
    "2.0.1",
    host_get_extension,
    host_request,
    host_request,
    host_request,
};

// ---- The window's size ---------------------------------------------------------------------

void on_content_resized(GtkWidget*, GdkRectangle* allocation, gpointer) {
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_t* plugin = nullptr;
    std::uint32_t width = 0, height = 0;
    {
        auto app = APP.take();
        if (!app || app->gui == nullptr) return;
        if (allocation->width == app->told_width && allocation->height == app->told_height) return;
        app->told_width = allocation->width;
        app->told_height = allocation->height;
        gui = app->gui;
        plugin = app->plugin;
        width = editor_dimension(allocation->width);
        height = editor_dimension(allocation->height);
    }
    if (gui->set_size != nullptr) gui->set_size(plugin, width, height);
}

// ---- The check run -------------------------------------------------------------------------

void check_report() {
    auto app = APP.take();
    if (!app) return;
    const std::filesystem::path folder(CHECK.folder);
    GdkWindow* editor = editor_window(*app);
    if (app->settings_window && app->settings_window->widget() != nullptr)
        snapshot_web_view(find_web_view(app->settings_window->web_view()),
                          (folder / SETTINGS_SNAPSHOT).string());
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(app->window), &width, &height);
    std::optional<std::pair<int, int>> view;
    if (editor != nullptr)
        view = std::make_pair(gdk_window_get_width(editor), gdk_window_get_height(editor));
    // The clock that runs, at the rate and size it runs at.
    audio::DeviceConfig in_force = app->audio->config();
    const audio::EngineStatus status = app->audio->status();
    in_force.output = status.clock;
    in_force.rate = status.rate;
    in_force.buffer = status.buffer;
    print_lines(report_lines(in_force, width, height, view));
}

[[noreturn]] void check_exit() {
    // Snapshots still being drawn are waited for, a few seconds at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (PENDING_SNAPSHOTS > 0 && std::chrono::steady_clock::now() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
    if (auto app = APP.take()) app->audio->shutdown();
    end_process(0);
}

// Whether the editor's page shows in its window: on a busy machine its
// program can still be starting when the settings are asked for, and a shot
// then shows a black window or the bare background. Read from the pixels
// the X server has, on a grid: a drawn page has a good many colours (its
// panels, controls and keyboards) and hardly any pure black.
bool editor_page_shows(const App& app) {
    GdkWindow* window = editor_window(app);
    if (window == nullptr) return false;
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                   gdk_window_get_height(window));
    if (pixels == nullptr) return false;
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    constexpr std::size_t ENOUGH_COLOURS = 16;
    std::array<std::uint32_t, ENOUGH_COLOURS> colours{};
    std::size_t distinct = 0, sampled = 0, black = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); y += 8)
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); x += 8) {
            const guchar* p = data + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            const std::uint32_t colour =
                std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            ++sampled;
            black += colour == 0;
            if (distinct < colours.size() && std::find(colours.begin(), colours.begin() + distinct,
                                                       colour) == colours.begin() + distinct)
                colours[distinct++] = colour;
        }
    g_object_unref(pixels);
    return sampled > 0 && black * 100 < sampled && distinct == ENOUGH_COLOURS;
}

// Ticks the check run has waited for the editor's page, up to ten seconds;
// after that the shot is taken as it is. A page that came late is given a
// second more, so that the engine's state has reached it too.
std::uint32_t WAITED_FOR_EDITOR = 0;
std::int32_t SETTLING_TICKS_LEFT = -1; // -1: the page has not been seen yet
constexpr std::uint32_t EDITOR_WAIT_TICKS = 200;
constexpr std::int32_t LATE_PAGE_SETTLING_TICKS = 20;

// Whether the check run holds its schedule at this tick for the editor.
bool waits_for_editor() {
    if (check_action(TICKS.load()) != CheckAction::RequestSettings ||
        WAITED_FOR_EDITOR >= EDITOR_WAIT_TICKS)
        return false;
    if (SETTLING_TICKS_LEFT < 0) {
        bool shows = false;
        if (auto app = APP.take()) shows = editor_page_shows(*app);
        if (shows) SETTLING_TICKS_LEFT = WAITED_FOR_EDITOR > 0 ? LATE_PAGE_SETTLING_TICKS : 0;
    }
    if (SETTLING_TICKS_LEFT == 0) return false;
    if (SETTLING_TICKS_LEFT > 0) --SETTLING_TICKS_LEFT;
    ++WAITED_FOR_EDITOR;
    return true;
}

void check_tick() {
    if (waits_for_editor()) return;
    switch (check_action(TICKS.fetch_add(1))) {
    case CheckAction::RunTestScript:
        // The editor program runs the check run's script itself, in the
        // page it loaded (it inherits TWK_TEST_JS with our environment).
        break;
    case CheckAction::RequestSettings:
        if (auto app = APP.take()) {
            // The editor's window is shot from the screen (its program draws
            // it): now, before the settings window opens over its middle.
            snapshot_window(editor_window(*app),
                            (std::filesystem::path(CHECK.folder) / EDITOR_SNAPSHOT).string());
            app->settings_requested = true;
        }
        break;
    case CheckAction::Report:
        check_report();
        break;
    case CheckAction::Exit:
        check_exit();
    case CheckAction::Nothing:
        break;
    }
}

gboolean timer_fired(gpointer) {
    bool open = false, changed = false;
    if (auto app = APP.take()) {
        app->audio->tick();
        open = app->settings_requested;
        app->settings_requested = false;
        // What changes by itself (a server that stopped, a port that came
        // or went) reaches an open settings window twice a second.
        if (app->settings_window && ++app->view_ticks % 10 == 0) {
            std::string view = live_view(*app->audio);
            changed = view != app->last_view;
            app->last_view = std::move(view);
        }
    }
    if (changed) refresh_settings_window();
    if (open) open_settings_window();
    if (CHECK.on) check_tick();
    return G_SOURCE_CONTINUE;
}

// ---- Start-up --------------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tonwick_standalone: %s\n", why.c_str());
    end_process(1);
}

const clap_plugin_t* create_plugin(const clap_plugin_entry_t& entry) {
    try {
        // Lives as long as the process: the entry is never de-initialised.
        auto* library = new host::Library(entry);
        const clap_plugin_factory_t& factory = library->factory();
        const clap_plugin_descriptor_t* descriptor =
            factory.get_plugin_descriptor != nullptr ? factory.get_plugin_descriptor(&factory, 0)
                                                     : nullptr;
        if (descriptor == nullptr || descriptor->id == nullptr || factory.create_plugin == nullptr)
            fail("the plug-in offers nothing to create");
        const clap_plugin_t* plugin = factory.create_plugin(&factory, &HOST, descriptor->id);
        if (plugin == nullptr) fail("the plug-in could not be created");
        if (plugin->init == nullptr || !plugin->init(plugin)) fail("the plug-in did not start");
        return plugin;
    } catch (const std::exception& e) {
        fail(std::string("the plug-in could not be loaded: ") + e.what());
    }
}

const clap_plugin_gui_t* create_editor(const clap_plugin_t* plugin, std::uint32_t& width,
                                       std::uint32_t& height) {
    width = DEFAULT_WIDTH;
    height = DEFAULT_HEIGHT;
    const auto* gui =
        plugin->get_extension != nullptr
            ? static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI))
            : nullptr;
    if (gui == nullptr || gui->create == nullptr || gui->set_parent == nullptr ||
        !gui->create(plugin, CLAP_WINDOW_API_X11, false)) {
        std::fprintf(stderr,
                     "tonwick_standalone: the editor is not available; MIDI keeps working\n");
        return nullptr;
    }
    std::uint32_t w = width, h = height;
    if (gui->get_size != nullptr && gui->get_size(plugin, &w, &h) && w > 0 && h > 0) {
        width = w;
        height = h;
    }
    return gui;
}

} // namespace

int run(const clap_plugin_entry_t& entry) {
    // Lines reach a reader as they are printed, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CHECK = check_environment(std::getenv("TWK_STANDALONE_CHECK"), std::getenv("TWK_TEST_MIDI_IN"),
                              std::getenv("TWK_TEST_MIDI_OUT"), std::getenv("TWK_TEST_JS"));

    // The editor is an X11 window: GTK must not pick another backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tonwick_standalone: cannot open the X display\n");
        return 1;
    }
    // Ctrl+C and a polite kill quit as the Quit key does.
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);

    ACCELS = gtk_accel_group_new();
    gtk_accel_map_add_entry(QUIT_PATH, GDK_KEY_q, GDK_CONTROL_MASK);
    gtk_accel_group_connect_by_path(ACCELS, QUIT_PATH,
                                    g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));

    // The plug-in, through its CLAP tables.
    const clap_plugin_t* plugin = create_plugin(entry);
    PLUGIN = plugin;
    if (plugin->get_extension != nullptr)
        PLUGIN_TIMERS = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));

    // The settings, and the plug-in's state, before anything activates it.
    // A check run leaves the file exactly as it found it.
    auto* app = new App; // lives as long as the process
    app->plugin = plugin;
    app->settings = Settings::load();
    if (CHECK.on) app->settings.persist = false;
    reload_plugin_state(plugin, app->settings);

    // The engine: on a JACK server when one answers, else on the devices.
    app->audio = audio::open_engine(plugin);
    app->audio->apply(check_setup(app->settings.device_config(), CHECK));
    if (CHECK.on)
        print_lines(opened_lines(app->audio->midi_input_names(), app->audio->midi_output_names(),
                                 app->audio->config()));

    // The editor and the main window at its size.
    std::uint32_t width = 0, height = 0;
    app->gui = create_editor(plugin, width, height);
    app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(app->window);
    gtk_window_set_title(window, "Tonwick");
    gtk_window_set_default_size(window, static_cast<gint>(width), static_cast<gint>(height));
    apply_size_limits(window, width, height);
    gtk_window_add_accel_group(window, ACCELS);
    g_signal_connect(app->window, "delete-event", G_CALLBACK(on_main_window_delete), nullptr);
    if (app->gui != nullptr) {
        // The editor program plugs its window in here (XEmbed): keyboard
        // focus and Tab pass between the window and the page.
        app->content = gtk_socket_new();
        g_signal_connect(app->content, "size-allocate", G_CALLBACK(on_content_resized), nullptr);
    } else {
        app->content = gtk_label_new("The editor is not available. MIDI keeps working.");
    }
    gtk_container_add(GTK_CONTAINER(window), app->content);

    // The stored position places the content's top-left corner.
    gtk_window_set_gravity(window, GDK_GRAVITY_STATIC);
    if (std::optional<Point> at =
            placement(app->settings.value("windowX"), app->settings.value("windowY"),
                      static_cast<int>(width), monitor_rects()))
        gtk_window_move(window, at->x, at->y);
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    APP.install(app);

    // The editor goes into a window that is already on screen.
    gtk_widget_show_all(app->window);
    gtk_window_present(window);
    if (app->gui != nullptr) {
        gtk_widget_realize(app->content);
        gdk_display_sync(gtk_widget_get_display(app->content));
        clap_window_t parent{};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = gtk_socket_get_id(GTK_SOCKET(app->content));
        app->gui->set_parent(plugin, &parent);
        if (app->gui->show != nullptr) app->gui->show(plugin);
        // The quit key works in the editor too: the plug hands the keys it
        // does not use to this window.
    }

    g_timeout_add(50, timer_fired, nullptr);
    gtk_main();
    return 0;
}

} // namespace app
