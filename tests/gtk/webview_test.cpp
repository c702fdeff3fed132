// The real editor under Xvfb: the built plug-in, loaded with dlopen as a host
// loads it, opens its editor in a plain X11 window through the CLAP gui calls;
// the page comes over the "juce" scheme, an invoke and a parameter make the
// round trip, a foreign navigation is refused, and the editor is destroyed,
// once with its parent window destroyed first.

#include "editor_fakes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

struct Library {
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    static Library& get() {
        static Library library;
        return library;
    }

  private:
    Library() {
        void* handle = dlopen(TONWICK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
        if (entry == nullptr || !entry->init(TONWICK_PLUGIN_PATH))
            throw std::runtime_error("entry");
        factory =
            static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    }
};

WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
        found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// The editor's web view, wherever GTK keeps it.
WebKitWebView* editor_view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
        found = find_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    return found;
}

class WebViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* factory = Library::get().factory;
        plugin = factory->create_plugin(factory, host.get(), "com.orrevin.tonwick");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timers = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        params = static_cast<const clap_plugin_params_t*>(
            plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 920, 760, 0, 0, 0);
        XMapWindow(display, parent);
        XSync(display, False);
    }
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
        if (parent != 0) XDestroyWindow(display, parent);
        if (display != nullptr) XCloseDisplay(display);
    }

    // Fires the host's timers, as a host's run loop would, until `done`.
    bool run_until(const std::function<bool()>& done, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            auto copy = host.timers;
            for (auto [id, period] : copy)
                timers->on_timer(plugin, id);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // The script's result as text, the page pumped by the editor's timers.
    std::optional<std::string> eval(const std::string& script) {
        struct Pending {
            bool done = false;
            std::optional<std::string> text;
        } pending;
        WebKitWebView* view = editor_view();
        if (view == nullptr) return std::nullopt;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) {
                    char* s = jsc_value_to_string(value);
                    p->text = s;
                    g_free(s);
                    g_object_unref(value);
                }
                if (error != nullptr) g_error_free(error);
                p->done = true;
            },
            &pending);
        run_until([&] { return pending.done; });
        return pending.text;
    }

    bool open_editor() {
        if (!gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) return false;
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
        std::uint32_t w = 0, h = 0;
        if (!gui->get_size(plugin, &w, &h)) return false;
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = parent;
        if (!gui->set_parent(plugin, &window)) return false;
        return gui->show(plugin);
    }

    bool page_loaded() {
        return run_until([&] {
            WebKitWebView* view = editor_view();
            return view != nullptr && !webkit_web_view_is_loading(view) &&
                   webkit_web_view_get_uri(view) != nullptr &&
                   std::string(webkit_web_view_get_uri(view)) == "juce://juce.backend/";
        });
    }

    fakes::FakeHost host;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timers = nullptr;
    const clap_plugin_params_t* params = nullptr;
    Display* display = nullptr;
    Window parent = 0;
};

double strum_value(const clap_plugin_t* plugin, const clap_plugin_params_t* params) {
    clap_param_info_t info{};
    for (std::uint32_t i = 0; i < params->count(plugin); ++i) {
        params->get_info(plugin, i, &info);
        if (std::string(info.name) == PARAM_SPECS[param::strum].name) {
            double v = 0;
            params->get_value(plugin, info.id, &v);
            return v;
        }
    }
    return NAN;
}

} // namespace

TEST_F(WebViewTest, ShowsThePageAndMakesEveryRoundTrip) {
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(page_loaded());
    EXPECT_EQ(host.timers.size(), 2u);

    // The page and its start-up data came over the scheme.
    EXPECT_EQ(eval("document.readyState"), "complete");
    EXPECT_EQ(eval("window.__JUCE__.initialisationData.__juce__platform[0]"), "linux");
    EXPECT_EQ(eval("window.__JUCE__.initialisationData.__juce__functions.length"), "41");
    eval("fetch('juce://juce.backend/no-such-file.css').then(r => window.__missing = r.status)");
    EXPECT_TRUE(run_until([&] { return eval("String(window.__missing)") == "404"; }, 5000));

    // An invoke goes out on the ipc channel and its answer comes back.
    eval("window.__answer = null;"
         "window.__JUCE__.backend.addEventListener('__juce__complete',"
         "  p => { window.__answer = JSON.stringify(p); });"
         "window.__JUCE__.backend.emitEvent('__juce__invoke',"
         "  {name: 'getCurrentPreset', params: [], resultId: 42}); 1");
    EXPECT_TRUE(run_until(
        [&] {
            return eval("String(window.__answer)") == R"({"promiseId":42,"result":"Piano Chords"})";
        },
        5000));

    // A slider moved on the page reaches the engine; the engine's change
    // reaches the page at the next push.
    eval("window.__strum = [];"
         "window.__JUCE__.backend.addEventListener('__juce__sliderstrum',"
         "  p => { window.__strum.push(JSON.stringify(p)); });"
         "window.__JUCE__.backend.emitEvent('__juce__sliderstrum',"
         "  {eventType: 'valueChanged', value: 400}); 1");
    EXPECT_TRUE(
        run_until([&] { return std::fabs(strum_value(plugin, params) - 0.4) < 1e-6; }, 5000));
    EXPECT_GT(host.flushes, 0);

    // A foreign navigation and a new window are refused.
    eval("window.location.href = 'file:///etc/hostname'; 1");
    eval("window.__opened = String(window.open('https://example.com/')); 1");
    run_until([] { return false; }, 500);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(editor_view())), "juce://juce.backend/");
    EXPECT_EQ(eval("window.__opened"), "null");
    EXPECT_EQ(eval("document.readyState"), "complete");

    gui->destroy(plugin);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_EQ(editor_view(), nullptr);
}

TEST_F(WebViewTest, SurvivesItsParentWindowGoingFirst) {
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(page_loaded());
    XDestroyWindow(display, parent);
    XSync(display, False);
    parent = 0;
    run_until([] { return false; }, 300);
    gui->destroy(plugin);
    run_until([] { return false; }, 300);
    EXPECT_EQ(editor_view(), nullptr);
    // A new editor in a new window works as the first did.
    parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 920, 760, 0, 0, 0);
    XMapWindow(display, parent);
    XSync(display, False);
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(page_loaded());
    plugin->destroy(plugin);
    plugin = nullptr;
    EXPECT_EQ(editor_view(), nullptr);
}
