// The real editor under Xvfb: the built plug-in, loaded with dlopen as a host
// loads it, opens its editor in a plain X11 window through the CLAP gui calls;
// the page comes over the "juce" scheme, an invoke and a parameter make the
// round trip, a foreign navigation is refused, and the editor is destroyed,
// once with its parent window destroyed first; at 150 % a real pointer click
// on a slider and on a key lands where the pointer is; a quick second click on
// a button whose label the engine's answer changes is not lost.

#include "editor_fakes.h"
#include "web_view_test.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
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
        WebKitWebView* view = editor_view();
        if (view == nullptr) return std::nullopt;
        web_view_test::Evaluation e;
        web_view_test::start_evaluation(view, script, e);
        run_until([&] { return e.done; });
        return e.text;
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

    // Where WebKit paints an element: its box in viewport pixels, found with
    // WebKit's own hit-testing (a coarse sweep, then each edge to the pixel
    // along the middle row and column), so it does not lean on the element
    // rectangles the page itself uses. `hide` selects a child that moves with
    // the value (a thumb), left out of the sweep.
    std::optional<std::array<double, 4>> painted_box(const std::string& id,
                                                     const std::string& hide = "") {
        static const char* const SWEEP = R"((id, hide) => {
            const el = document.getElementById(id);
            const hidden = hide ? el.querySelector(hide) : null;
            if (hidden) hidden.style.visibility = 'hidden';
            const W = innerWidth, H = innerHeight;
            const at = (x, y) => {
                const h = document.elementFromPoint(x, y);
                return h !== null && (h === el || el.contains(h));
            };
            let x0 = W, y0 = H, x1 = -1, y1 = -1;
            for (let y = 1; y < H; y += 4)
                for (let x = 1; x < W; x += 4)
                    if (at(x, y)) {
                        x0 = Math.min(x0, x); x1 = Math.max(x1, x);
                        y0 = Math.min(y0, y); y1 = Math.max(y1, y);
                    }
            let box = 'none';
            if (x1 >= 0) {
                const my = Math.round((y0 + y1) / 2), mx = Math.round((x0 + x1) / 2);
                let l = x0, r = x1, t = y0, b = y1;
                while (l > 0 && at(l - 1, my)) l--;
                while (r < W - 1 && at(r + 1, my)) r++;
                while (t > 0 && at(mx, t - 1)) t--;
                while (b < H - 1 && at(mx, b + 1)) b++;
                box = [l, t, r + 1, b + 1].join(' ');
            }
            if (hidden) hidden.style.visibility = '';
            return box;
        })";
        const std::string script = std::string("(") + SWEEP + ")(" + nlohmann::json(id).dump() +
                                   ", " + nlohmann::json(hide).dump() + ")";
        std::optional<std::string> text = eval(script);
        std::array<double, 4> box{};
        if (!text ||
            std::sscanf(text->c_str(), "%lf %lf %lf %lf", &box[0], &box[1], &box[2], &box[3]) != 4)
            return std::nullopt;
        return box;
    }

    // A real button-1 click at a viewport point of the editor's web view,
    // through the X server, as a player's mouse makes it.
    void click_at(double x, double y) {
        pointer_to(x, y);
        button(true);
        button(false);
    }

    // The real pointer moved to a viewport point of the editor's web view.
    void pointer_to(double x, double y) {
        GtkWidget* widget = GTK_WIDGET(editor_view());
        GdkWindow* window = gtk_widget_get_window(widget);
        gint ox = 0, oy = 0;
        gdk_window_get_origin(window, &ox, &oy);
        if (!gtk_widget_get_has_window(widget)) {
            GtkAllocation a;
            gtk_widget_get_allocation(widget, &a);
            ox += a.x;
            oy += a.y;
        }
        const int sx = ox + static_cast<int>(std::floor(x));
        const int sy = oy + static_cast<int>(std::floor(y));
        XTestFakeMotionEvent(display, -1, sx, sy, CurrentTime);
        XFlush(display);
        run_until([] { return false; }, 100);
    }

    // A real press or release of button 1 where the pointer is.
    void button(bool down) {
        XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
        XFlush(display);
        run_until([] { return false; }, 100);
    }

    fakes::FakeHost host;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timers = nullptr;
    const clap_plugin_params_t* params = nullptr;
    Display* display = nullptr;
    Window parent = 0;
};

double param_value(const clap_plugin_t* plugin, const clap_plugin_params_t* params,
                   std::size_t which) {
    clap_param_info_t info{};
    for (std::uint32_t i = 0; i < params->count(plugin); ++i) {
        params->get_info(plugin, i, &info);
        if (std::string(info.name) == PARAM_SPECS[which].name) {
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
        [&] { return eval("String(window.__answer)") == R"({"promiseId":42,"result":""})"; },
        5000));

    // A slider moved on the page reaches the engine; the engine's change
    // reaches the page at the next push.
    eval("window.__strum = [];"
         "window.__JUCE__.backend.addEventListener('__juce__sliderstrum',"
         "  p => { window.__strum.push(JSON.stringify(p)); });"
         "window.__JUCE__.backend.emitEvent('__juce__sliderstrum',"
         "  {eventType: 'valueChanged', value: 400}); 1");
    EXPECT_TRUE(run_until(
        [&] { return std::fabs(param_value(plugin, params, param::strum) - 0.4) < 1e-6; }, 5000));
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

TEST_F(WebViewTest, APointerClickAtOneHundredFiftyPercentLandsUnderThePointer) {
    // The window a host gives the editor at 150 %, the parent sized to match.
    XResizeWindow(display, parent, 1380, 1140);
    XSync(display, False);
    ASSERT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(gui->set_size(plugin, 1380, 1140));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    ASSERT_TRUE(gui->show(plugin));
    ASSERT_TRUE(page_loaded());
    // The page has taken the window's size: zoomed well past 100 %, and the
    // slider shows the engine's value (its range came first).
    ASSERT_TRUE(run_until(
        [&] {
            return eval("String(innerWidth === 1380 &&"
                        " Number(document.getElementById('app-scale-container').style.zoom) > 1.4 &&"
                        " document.getElementById('v-insplit').textContent !== 'A5')") == "true";
        },
        10000));

    // The Input Split slider, clicked 30 % along its painted track.
    const auto track = painted_box("sl-insplit", ".sth");
    ASSERT_TRUE(track.has_value());
    const double width = (*track)[2] - (*track)[0];
    EXPECT_GT(width, 215 * 1.4); // drawn at the page's scale
    const double x = (*track)[0] + 0.3 * width;
    const double y = ((*track)[1] + (*track)[3]) / 2;
    const ParamKind& range = PARAM_SPECS[param::insplit].kind;
    const double step = 1.0 / (range.int_max - range.int_min);
    const double before = param_value(plugin, params, param::insplit);
    const double expected = (std::floor(x) + 0.5 - (*track)[0]) / width;
    ASSERT_GT(std::fabs(before - expected), 3 * step); // the click must move it
    click_at(x, y);
    EXPECT_TRUE(run_until(
        [&] {
            return std::fabs(param_value(plugin, params, param::insplit) - expected) <= step + 1e-6;
        },
        5000))
        << "expected " << expected << ", got " << param_value(plugin, params, param::insplit);

    // A white key of the input keyboard, in the middle of those drawn, hit
    // below the black keys: the page asks the native side for that very note.
    eval("window.__notes = [];"
         "{ const b = window.__JUCE__.backend; const send = b.emitEvent.bind(b);"
         "  b.emitEvent = (name, payload) => {"
         "    if (name === '__juce__invoke' && payload.name === 'noteOn')"
         "      window.__notes.push(payload.params[1]);"
         "    return send(name, payload); }; } 1");
    // The keyboard shows 41 white keys from C2 (48, the lowest visible key
    // by default), seven to an octave: the middle one, the 21st, is B4 (83).
    const auto canvas = painted_box("canvas-kbd-input");
    ASSERT_TRUE(canvas.has_value());
    const int key = 83;
    const double along = 20.5 / 41;
    click_at((*canvas)[0] + along * ((*canvas)[2] - (*canvas)[0]),
             (*canvas)[1] + 0.85 * ((*canvas)[3] - (*canvas)[1]));
    EXPECT_TRUE(
        run_until([&] { return eval("window.__notes.join(' ')") == std::to_string(key); }, 5000))
        << "expected " << key << ", got " << eval("window.__notes.join(' ')").value_or("?");
}

TEST_F(WebViewTest, ASecondClickIsNotLostWhenTheEngineAnswersTheFirstDuringIt) {
    ASSERT_TRUE(open_editor());
    // The parent takes the editor's size, as a host's window does (a size stored
    // by an earlier editor may be larger than the parent's first size).
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    XResizeWindow(display, parent, width, height);
    XSync(display, False);
    ASSERT_TRUE(page_loaded());
    ASSERT_TRUE(run_until(
        [&] { return eval("String(document.getElementById('v-insplit').textContent !== 'A5')") == "true"; },
        10000));
    // WebKit drops the click of a press whose node left the document before the
    // release; the engine's answer to a first click may arrive just then and
    // change the button's label. Both clicks of each pair must count.
    struct Case {
        const char* button;
        const char* event_id;
        std::size_t param;
        int states; // the values the parameter cycles through
    };
    for (const Case& c : {Case{"btn-strumkeys", "__juce__togglestrumkeys", param::strumkeys, 2},
                          Case{"btn-strumdir", "__juce__comboBoxstrumdir", param::strumdir, 4}}) {
        const auto box = painted_box(c.button);
        ASSERT_TRUE(box.has_value()) << c.button;
        pointer_to(((*box)[0] + (*box)[2]) / 2, ((*box)[1] + (*box)[3]) / 2);
        // Two pairs: for the direction, the second passes Random, whose label is an icon.
        for (int pair = 0; pair < 2; ++pair) {
            const double before = param_value(plugin, params, c.param);
            const double now = std::fmod(before + 1, c.states);
            button(true);
            button(false);
            ASSERT_TRUE(run_until(
                [&] { return param_value(plugin, params, c.param) == now; }, 2000))
                << c.button << " pair " << pair << ": the first click";
            button(true);
            // The engine's value after the first click, as its state push sends it.
            const std::string value = c.states == 2 ? (now >= 0.5 ? "true" : "false")
                                                    : std::to_string(now / (c.states - 1));
            eval("window.__JUCE__.backend.emitByBackend(" + nlohmann::json(c.event_id).dump() +
                 ", '{\"eventType\":\"valueChanged\",\"value\":" + value + "}'); 1");
            button(false);
            const double expected = std::fmod(before + 2, c.states);
            EXPECT_TRUE(run_until(
                [&] { return param_value(plugin, params, c.param) == expected; }, 2000))
                << c.button << " pair " << pair << ": " << before << " became "
                << param_value(plugin, params, c.param);
        }
    }
}
