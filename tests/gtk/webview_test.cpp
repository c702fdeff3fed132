// The real editor under Xvfb: the plug-in (linked in, entered through its
// clap_entry as a host enters it) opens its editor in a plain X11 window
// through the CLAP gui calls, shown by the real editor program tonwick-editor.
// The page comes over the "juce" scheme, an invoke and a parameter make the
// round trip, a foreign navigation is refused, and the editor is destroyed,
// once with its parent window destroyed first, leaving no process and no
// window behind; at 150 % a real pointer click on a slider and on a key lands
// where the pointer is; a quick second click on a button whose label the
// engine's answer changes is not lost; the points the host test clicks at
// 100 % hit the preset controls they mean.
//
// The test reads the page through a thin decorator around the product's
// remote toolkit: its view adds `eval`, a script whose value the page posts
// back on its ipc channel with a marker, and its events take those marked
// messages out before the editor sees the rest.

#include "editor_fakes.h"
#include "host_points.h"
#include "program.h"
#include "remote.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// X11 last: its macros (None, Bool, Status) would rename what comes after.
#include "desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/prctl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

// What starts a message the test's own scripts post.
constexpr std::string_view MARK = "\x01twk-test-eval:";

class TestToolkit;
TestToolkit* current = nullptr; // the toolkit of the open editor

// The editor's events, with the answers of the test's scripts taken out.
class TestEvents final : public editor::ViewEvents {
  public:
    explicit TestEvents(editor::ViewEvents& real) : real_(real) {}
    void on_message(std::string_view text) override {
        if (text.starts_with(MARK)) {
            try {
                const auto answer = nlohmann::json::parse(text.substr(MARK.size()));
                const int id = answer.at(0).get<int>();
                answers[id] = answer.at(1).is_string()
                                  ? std::optional<std::string>(answer.at(1).get<std::string>())
                                  : std::nullopt;
            } catch (const std::exception&) {
                ADD_FAILURE() << "a test answer that is not JSON: " << text;
            }
            return;
        }
        real_.on_message(text);
    }
    void on_load_started() override {
        loading = true;
        real_.on_load_started();
    }
    void on_load_finished() override {
        loading = false;
        ++finished;
        real_.on_load_finished();
    }
    void on_web_process_died() override { real_.on_web_process_died(); }
    void on_drawn() override {
        ++drawn;
        real_.on_drawn();
    }

    std::map<int, std::optional<std::string>> answers;
    bool loading = false;
    int finished = 0;
    int drawn = 0;

  private:
    editor::ViewEvents& real_;
};

// The editor's view, forwarded to the program's.
class TestView final : public editor::WebView {
  public:
    TestView(std::unique_ptr<editor::WebView> real, std::unique_ptr<TestEvents> events)
        : real_(std::move(real)), events_(std::move(events)) {}
    void evaluate(const std::string& script) override { real_->evaluate(script); }
    void set_size(std::uint32_t w, std::uint32_t h) override { real_->set_size(w, h); }
    std::string uri() const override { return real_->uri(); }
    void show_file_panel(const editor::FilePanel& panel, editor::FilePanelDone done) override {
        real_->show_file_panel(panel, std::move(done));
    }
    void begin_file_drag(const std::string& path, std::function<void(bool)> done) override {
        real_->begin_file_drag(path, std::move(done));
    }

    // Sends `script`; the page posts its value (as text, null when it threw)
    // under the number this answers.
    int eval(const std::string& script) {
        const int id = next_id_++;
        real_->evaluate("(() => { let value = null;"
                        " try { value = String((0, eval)(" +
                        nlohmann::json(script).dump() +
                        ")); }"
                        " catch (e) {}"
                        " window.ipc.postMessage(" +
                        nlohmann::json(std::string(MARK)).dump() + " + JSON.stringify([" +
                        std::to_string(id) + ", value])); })()");
        return id;
    }
    TestEvents& events() { return *events_; }

  private:
    std::unique_ptr<editor::WebView> real_;
    std::unique_ptr<TestEvents> events_; // outlives the real view's last event
    int next_id_ = 1;
};

// The product's toolkit over the real program, with the test's view.
class TestToolkit final : public editor::Toolkit {
  public:
    TestToolkit() { current = this; }
    ~TestToolkit() override {
        if (current == this) current = nullptr;
    }
    bool start(const editor::Services& services) override { return real_.start(services); }
    std::unique_ptr<editor::WebView> create_view(const editor::ViewConfig& config,
                                                 editor::ViewEvents& events,
                                                 std::string& error) override {
        auto test_events = std::make_unique<TestEvents>(events);
        auto real = real_.create_view(config, *test_events, error);
        if (!real) return nullptr;
        auto made = std::make_unique<TestView>(std::move(real), std::move(test_events));
        view = made.get();
        return made;
    }
    void pump() override { real_.pump(); }
    std::shared_ptr<update::HttpClient> http_client() override { return real_.http_client(); }
    void watch_fd(FdHook hook) override { real_.watch_fd(std::move(hook)); }
    pid_t pid() const { return real_.pid(); }

    TestView* view = nullptr; // valid while the toolkit's editor is open

  private:
    editor::RemoteToolkit real_{TONWICK_EDITOR_PROGRAM};
};

class WebViewTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // WebKit's processes, orphaned when a program ends, come here to be
        // counted and reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(clap_entry.init(TONWICK_EDITOR_PROGRAM));
        editor::use_toolkit(editor::ToolkitMaker([] { return std::make_unique<TestToolkit>(); }));
    }
    static void TearDownTestSuite() {
        editor::use_toolkit(nullptr);
        clap_entry.deinit();
    }
    void SetUp() override {
        const auto* factory = static_cast<const clap_plugin_factory_t*>(
            clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
        plugin = factory->create_plugin(factory, host.get(), "com.orrevin.tonwick");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timers = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        params = static_cast<const clap_plugin_params_t*>(
            plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        // One connection for the whole run: a virtual X server without
        // clients resets itself, refusing connections meanwhile.
        if (display == nullptr) display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        parent = new_parent(920, 760);
    }
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
        if (parent != 0) XDestroyWindow(display, parent);
        if (display != nullptr) XSync(display, False);
        desktop::reap();
    }

    Window new_parent(unsigned width, unsigned height) {
        Window w =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
        XMapWindow(display, w);
        XSync(display, False);
        return w;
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

    // The script's result as text (nothing when it threw, or no page
    // answered), the page pumped by the editor's timers.
    std::optional<std::string> eval(const std::string& script) {
        if (current == nullptr || current->view == nullptr) return std::nullopt;
        TestView* view = current->view;
        const int id = view->eval(script);
        auto& answers = view->events().answers;
        if (!run_until([&] { return current != nullptr && answers.count(id) != 0; }, 10000))
            return std::nullopt;
        auto answer = answers[id];
        answers.erase(id);
        return answer;
    }

    bool open_editor() { return fakes::open_editor(plugin, gui, parent); }

    bool page_loaded() {
        return run_until([&] {
            return current != nullptr && current->view != nullptr &&
                   !current->view->events().loading && current->view->events().finished > 0 &&
                   current->view->uri() == editor::START_URL;
        });
    }

    // No editor left: no program (nor WebKit process) below the test, and no
    // window in the host's.
    ::testing::AssertionResult no_editor_left() {
        return desktop::nothing_left(
            display, parent, [&](const std::function<bool()>& done) { run_until(done, 10000); });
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

    // The real pointer moved to a viewport point of the editor's web view:
    // the program's window fills the host's from its top-left corner.
    void pointer_to(double x, double y) {
        int sx = 0, sy = 0;
        Window child = 0;
        XTranslateCoordinates(display, parent, DefaultRootWindow(display),
                              static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), &sx,
                              &sy, &child);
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
    static inline Display* display = nullptr;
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
    // The program's window is the host window's one child.
    EXPECT_EQ(desktop::children(display, parent).size(), 1u);
    EXPECT_EQ(desktop::editor_programs().size(), 1u);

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
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->view->uri(), editor::START_URL);
    EXPECT_EQ(eval("window.__opened"), "null");
    EXPECT_EQ(eval("document.readyState"), "complete");

    gui->destroy(plugin);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_EQ(current, nullptr);
    EXPECT_TRUE(no_editor_left());
}

TEST_F(WebViewTest, SurvivesItsParentWindowGoingFirst) {
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(page_loaded());
    const pid_t program = current->pid();
    XDestroyWindow(display, parent);
    XSync(display, False);
    parent = 0;
    run_until([] { return false; }, 300);
    gui->destroy(plugin);
    run_until([] { return false; }, 300);
    EXPECT_TRUE(no_editor_left());
    EXPECT_FALSE(desktop::running(program));
    // A new editor in a new window works as the first did.
    parent = new_parent(920, 760);
    ASSERT_TRUE(open_editor());
    ASSERT_TRUE(page_loaded());
    EXPECT_EQ(eval("document.readyState"), "complete");
    plugin->destroy(plugin);
    plugin = nullptr;
    EXPECT_TRUE(no_editor_left());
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
            return eval(
                       "String(innerWidth === 1380 &&"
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
        [&] {
            return eval("String(document.getElementById('v-insplit').textContent !== 'A5')") ==
                   "true";
        },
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
            ASSERT_TRUE(
                run_until([&] { return param_value(plugin, params, c.param) == now; }, 2000))
                << c.button << " pair " << pair << ": the first click";
            button(true);
            // The engine's value after the first click, as its state push sends it.
            const std::string value = c.states == 2 ? (now >= 0.5 ? "true" : "false")
                                                    : std::to_string(now / (c.states - 1));
            eval("window.__JUCE__.backend.emitByBackend(" + nlohmann::json(c.event_id).dump() +
                 ", '{\"eventType\":\"valueChanged\",\"value\":" + value + "}'); 1");
            button(false);
            const double expected = std::fmod(before + 2, c.states);
            EXPECT_TRUE(
                run_until([&] { return param_value(plugin, params, c.param) == expected; }, 2000))
                << c.button << " pair " << pair << ": " << before << " became "
                << param_value(plugin, params, c.param);
        }
    }
}

// The host test (host_test.cpp) reads nothing of the page: it clicks at fixed
// points of the editor at its first size. Each must hit its control there,
// the preset panel's after a real click on the first.
TEST_F(WebViewTest, ThePointsTheHostTestClicksHitThePresetControls) {
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    // An earlier test here stored a size of its own.
    ASSERT_TRUE(gui->set_size(plugin, host_points::WIDTH, host_points::HEIGHT));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    ASSERT_TRUE(gui->show(plugin));
    ASSERT_TRUE(page_loaded());
    const auto hits = [&](const host_points::Point& p) {
        return eval("(() => { const h = document.elementFromPoint(" + std::to_string(p.x) + ", " +
                    std::to_string(p.y) + "); const el = document.getElementById(" +
                    nlohmann::json(p.id).dump() +
                    "); return h !== null && (h === el || el.contains(h)); })()");
    };
    ASSERT_TRUE(run_until([&] { return hits(host_points::PRESETS) == "true"; }, 10000))
        << host_points::PRESETS.id;
    click_at(host_points::PRESETS.x, host_points::PRESETS.y);
    ASSERT_TRUE(run_until(
        [&] {
            return eval("String(document.getElementById('overlay-presets').offsetParent !== "
                        "null)") == "true";
        },
        5000));
    // The panel may still be fading in: its controls are where they stay.
    run_until([] { return false; }, 1000);
    for (const host_points::Point& p : {host_points::NAME_FIELD, host_points::SAVE})
        EXPECT_EQ(hits(p), "true") << p.id << " at " << p.x << "," << p.y << ": "
                                   << eval("document.elementFromPoint(" + std::to_string(p.x) +
                                           ", " + std::to_string(p.y) + ")?.id")
                                          .value_or("?");
}
