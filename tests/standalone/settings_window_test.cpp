// The real settings window under Xvfb with a fake application: the page
// comes over the "twk" scheme, sends "init", shows the state and reports its
// height, which the window takes (clamped); the page's apply, switch, test
// note and activity reach the application; a refresh shows an apply made
// elsewhere; foreign navigation and new windows are refused; closing hides.

#include "scratch_home_environment.h"
#include "settings_window.h"
#include "web_view_test.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

class FakeApplication : public settings_window::Host {
  public:
    json current = {{"buffer", 0},
                    {"buffers", {128, 256, 512}},
                    {"connectedInputs", json::array()},
                    {"enabledInputs", json::array()},
                    {"engine", "PulseAudio + ALSA MIDI"},
                    {"light", false},
                    {"midiInputs", {"Keys", "<b>Pad</b>"}},
                    {"midiOutput", ""},
                    {"midiOutputConnected", false},
                    {"midiOutputs", {"Synth"}},
                    {"output", "Built-in"},
                    {"outputs", {"Built-in", "Interface"}},
                    {"rate", 44100},
                    {"rates", {44100, 48000}},
                    {"serverClock", false},
                    {"status", ""}};
    bool busy = false;
    int states = 0;
    int activities = 0;
    int notes = 0;
    std::vector<json> applies;

    std::optional<json> state() override {
        if (busy) return std::nullopt;
        ++states;
        return current;
    }
    std::optional<json> apply(const json& request) override {
        if (busy) return std::nullopt;
        applies.push_back(request);
        for (const char* key : {"output", "rate", "buffer", "midiOutput"})
            current[key] = request.at(key);
        current["enabledInputs"] = request.at("midiInputs");
        // What is present is connected.
        current["connectedInputs"] = json::array();
        for (const json& name : request.at("midiInputs"))
            if (std::find(current["midiInputs"].begin(), current["midiInputs"].end(), name) !=
                current["midiInputs"].end())
                current["connectedInputs"].push_back(name);
        current["midiOutputConnected"] =
            std::find(current["midiOutputs"].begin(), current["midiOutputs"].end(),
                      current["midiOutput"]) != current["midiOutputs"].end();
        return current;
    }
    std::optional<json> activity() override {
        if (busy) return std::nullopt;
        ++activities;
        return json::array({"Keys"});
    }
    void test_note() override {
        if (!busy) ++notes;
    }
};

bool run_until(const std::function<bool()>& done, int ms = 20000) {
    return web_view_test::iterate_until(done, ms);
}

void pump(int ms) {
    run_until([] { return false; }, ms);
}

// The script's value as text (JSON.stringify it for anything but a string).
std::optional<std::string> eval(GtkWidget* view, const std::string& script) {
    web_view_test::Evaluation e;
    web_view_test::start_evaluation(WEBKIT_WEB_VIEW(view), script, e);
    run_until([&] { return e.done; });
    return e.text;
}

// Writes what the web view shows to a PNG file, for a person to look at.
bool snapshot(GtkWidget* view, const std::string& name) {
    struct Pending {
        bool done = false;
        bool written = false;
        std::string path;
    } pending{false, false, std::string(TONWICK_ARTIFACTS) + "/" + name};
    std::filesystem::create_directories(TONWICK_ARTIFACTS);
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface != nullptr) {
                p->written =
                    cairo_surface_write_to_png(surface, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            p->done = true;
        },
        &pending);
    run_until([&] { return pending.done; });
    return pending.written;
}

int window_height(GtkWidget* window) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return h;
}

std::string uri_of(GtkWidget* view) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    return uri != nullptr ? uri : "";
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    void SetUp() override {
        main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(main_window), 920, 664);
        gtk_window_move(GTK_WINDOW(main_window), 100, 80);
        gtk_widget_show_all(main_window);
    }
    void TearDown() override {
        window.reset();
        gtk_widget_destroy(main_window);
        pump(50);
    }

    // Opens the window and waits for the page to show its first state.
    void open() {
        window.emplace(app, GTK_WINDOW(main_window));
        EXPECT_EQ(window->widget(), nullptr);
        window->open();
        ASSERT_NE(window->widget(), nullptr);
        ASSERT_TRUE(run_until([&] { return window->ready(); }));
        view = window->web_view();
        ASSERT_NE(view, nullptr);
        // The page tells its height again once its typefaces are in.
        ASSERT_TRUE(run_until([&] { return page("document.fonts.status") == "loaded"; }));
        pump(100);
    }
    std::string page(const std::string& script) { return eval(view, script).value_or("<none>"); }
    void post(const json& message) {
        page("window.ipc.postMessage(" + json(message.dump()).dump() + "), ''");
    }

    FakeApplication app;
    GtkWidget* main_window = nullptr;
    std::optional<settings_window::SettingsWindow> window;
    GtkWidget* view = nullptr;
};

TEST_F(SettingsWindowTest, OpensOnItsPageAndTakesTheHeightThePageReports) {
    open();
    GtkWidget* w = window->widget();
    EXPECT_EQ(uri_of(view), "twk://settings/index.html");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Audio/MIDI Settings");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w)), GTK_WINDOW(main_window));
    EXPECT_GE(app.states, 1);
    // Created centred on the main window at 460 x 520; a new height keeps
    // its top edge.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    EXPECT_EQ(x, 100 + (920 - 460) / 2);
    EXPECT_EQ(y, 80 + (664 - 520) / 2);

    // The state is shown: lists, the buffer of 0 as the device default, and
    // a port name with markup in it as plain text.
    EXPECT_EQ(page("document.getElementById('output').value"), "Built-in");
    EXPECT_EQ(page("document.getElementById('buffer').selectedOptions[0].text"), "Default");
    EXPECT_EQ(page("document.querySelectorAll('#inputs .name')[1].textContent"), "<b>Pad</b>");
    EXPECT_EQ(page("String(document.querySelectorAll('#inputs b').length)"), "0");

    // The window's content takes the height the page reported.
    const int reported =
        std::stoi(page("String(Math.ceil(document.getElementById('wrap').getBoundingClientRect()."
                       "height))"));
    EXPECT_GT(reported, 300);
    EXPECT_TRUE(run_until([&] { return window_height(w) == reported; }))
        << window_height(w) << " != " << reported;
    EXPECT_EQ(gtk_widget_get_allocated_width(view), 460);
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_allocated_height(view) == reported; }));

    // The typefaces come over the scheme too; a path not in its table is 404.
    EXPECT_EQ(page("String(document.fonts.check('500 12px Inter') && "
                   "document.fonts.check('600 10px Inter') && "
                   "document.fonts.check('400 15px Montserrat'))"),
              "true");
    page("window.__status = ''; fetch('twk://settings/fonts/inter-400.woff2')"
         ".then(r => { window.__status = String(r.status); }, () => { window.__status = 'failed'; "
         "}), ''");
    EXPECT_TRUE(run_until([&] { return page("window.__status") != ""; }));
    EXPECT_EQ(page("window.__status"), "404");

    EXPECT_TRUE(snapshot(view, "settings-window-dark.png"));

    // The dark page's own colour shows until it paints.
    GdkRGBA background{};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &background);
    EXPECT_NEAR(background.red * 255, 18, 0.5);
    EXPECT_NEAR(background.blue * 255, 28, 0.5);
}

TEST_F(SettingsWindowTest, ThePagesRequestsReachTheApplication) {
    open();
    page("const b = document.getElementById('buffer'); b.value = '256';"
         "b.dispatchEvent(new Event('change')), ''");
    ASSERT_TRUE(run_until([&] { return app.applies.size() == 1; }));
    const json& request = app.applies.back();
    EXPECT_EQ(request, json({{"cmd", "apply"},
                             {"output", "Built-in"},
                             {"rate", 44100},
                             {"buffer", 256},
                             {"midiInputs", json::array()},
                             {"midiOutput", ""}}));
    EXPECT_TRUE(request["rate"].is_number_integer());
    EXPECT_TRUE(request["buffer"].is_number_integer());
    // The answer is shown: the buffer is listed without the default entry.
    EXPECT_TRUE(run_until([&] {
        return page("document.getElementById('latency').textContent") == "5.8 ms per buffer";
    }));

    // A switch appends its input to the enabled ones.
    page("document.querySelectorAll('#inputs .switch')[1].click(), ''");
    ASSERT_TRUE(run_until([&] { return app.applies.size() == 2; }));
    EXPECT_EQ(app.applies.back()["midiInputs"], json({"<b>Pad</b>"}));
    EXPECT_EQ(app.applies.back()["buffer"], 256);

    // The activity lights follow the application's answers.
    EXPECT_TRUE(run_until([&] {
        return page("String(document.querySelector('#inputs .lamp').classList.contains('on'))") ==
               "true";
    }));
    EXPECT_GT(app.activities, 1);

    // The test note, once the state has a connected MIDI output.
    app.current["midiOutput"] = "Synth";
    app.current["midiOutputConnected"] = true;
    window->refresh();
    ASSERT_TRUE(
        run_until([&] { return page("document.getElementById('midi-output').value") == "Synth"; }));
    page("document.getElementById('test').click(), ''");
    EXPECT_TRUE(run_until([&] { return app.notes == 1; }));
}

// The engine in force and what is wrong are shown; on a server's clock its
// rate and period are shown instead of choices; chosen ports that are not
// connected (absent, or present but cut off) say so, and a MIDI output that
// is not connected gets no test note.
TEST_F(SettingsWindowTest, TheEngineAndWhatIsNotConnectedAreShown) {
    app.current["engine"] = "JACK";
    app.current["serverClock"] = true;
    app.current["status"] = "JACK server stopped — waiting for it";
    app.current["rate"] = 48000;
    app.current["rates"] = {48000};
    app.current["buffer"] = 512;
    app.current["buffers"] = {512};
    app.current["output"] = "";
    app.current["outputs"] = json::array();
    app.current["enabledInputs"] = {"Keys", "Gone"};
    app.current["midiOutput"] = "Synth";
    open();
    EXPECT_EQ(page("document.getElementById('engine').textContent"), "JACK");
    EXPECT_EQ(page("document.getElementById('status').textContent"),
              "JACK server stopped — waiting for it");
    auto shown = [&](const char* id) {
        return page(std::string("String(document.getElementById('") + id +
                    "').getClientRects().length > 0)");
    };
    for (const char* id : {"output", "rate", "buffer"})
        EXPECT_EQ(shown(id), "false") << id;
    EXPECT_EQ(page("document.getElementById('server-rate').textContent"), "48 kHz");
    EXPECT_EQ(page("document.getElementById('server-buffer').textContent"), "512 samples");
    EXPECT_EQ(page("document.getElementById('latency').textContent"), "10.7 ms per buffer");
    EXPECT_EQ(page("JSON.stringify([...document.querySelectorAll('#inputs .input-row')].map("
                   "r => r.querySelector('.name').textContent + ':' + "
                   "!!r.querySelector('.absent')))"),
              R"(["Keys:true","<b>Pad</b>:false","Gone:true"])");
    EXPECT_EQ(shown("midi-absent"), "true");
    EXPECT_EQ(page("String(document.getElementById('test').disabled)"), "true");
    EXPECT_TRUE(snapshot(view, "settings-window-jack.png"));

    // Back on a device of its own clock, with everything connected.
    app.current["engine"] = "internal clock — no audio device";
    app.current["serverClock"] = false;
    app.current["status"] = "";
    app.current["connectedInputs"] = {"Keys"};
    app.current["enabledInputs"] = {"Keys"};
    app.current["midiOutputConnected"] = true;
    window->refresh();
    ASSERT_TRUE(run_until([&] {
        return page("document.getElementById('engine').textContent") ==
               "internal clock — no audio device";
    }));
    EXPECT_EQ(shown("status"), "false");
    EXPECT_EQ(shown("rate"), "true");
    EXPECT_EQ(shown("server-rate"), "false");
    EXPECT_EQ(shown("midi-absent"), "false");
    EXPECT_EQ(page("String(document.querySelectorAll('#inputs .absent').length)"), "0");
    EXPECT_EQ(page("String(document.getElementById('test').disabled)"), "false");
}

TEST_F(SettingsWindowTest, ARefreshShowsAnApplyMadeElsewhere) {
    open();
    app.current["buffer"] = 512;
    app.current["enabledInputs"] = {"Keys"};
    window->refresh();
    ASSERT_TRUE(
        run_until([&] { return page("document.getElementById('buffer').value") == "512"; }));
    // The page's next apply carries what is in force now, not what it showed.
    page("const r = document.getElementById('rate'); r.value = '48000';"
         "r.dispatchEvent(new Event('change')), ''");
    ASSERT_TRUE(run_until([&] { return app.applies.size() == 1; }));
    EXPECT_EQ(app.applies.back()["buffer"], 512);
    EXPECT_EQ(app.applies.back()["midiInputs"], json({"Keys"}));
}

TEST_F(SettingsWindowTest, ForeignNavigationAndNewWindowsAreRefused) {
    open();
    GList* before = gtk_window_list_toplevels();
    const unsigned toplevels = g_list_length(before);
    g_list_free(before);
    for (const char* address :
         {"https://example.com/", "twk://other/index.html", "file:///etc/hostname"}) {
        page(std::string("location.href = '") + address + "', ''");
        pump(300);
        EXPECT_EQ(uri_of(view), "twk://settings/index.html") << address;
    }
    EXPECT_EQ(page("String(window.open('twk://settings/index.html'))"), "null");
    pump(200);
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), toplevels);
    g_list_free(after);
    // The page is still the window's and still answered.
    const int states = app.states;
    post({{"cmd", "init"}});
    EXPECT_TRUE(run_until([&] { return app.states > states; }));
}

TEST_F(SettingsWindowTest, TheHeightRequestIsClamped) {
    open();
    GtkWidget* w = window->widget();
    const struct {
        json message;
        int height;
    } cases[] = {
        {{{"cmd", "size"}, {"height", 100000}}, 900}, // the virtual screen's height
        {{{"cmd", "size"}}, 300},
        {{{"cmd", "size"}, {"height", 40}}, 100},
        {{{"cmd", "size"}, {"height", 420.5}}, 421},
    };
    for (const auto& c : cases) {
        post(c.message);
        EXPECT_TRUE(run_until([&] { return window_height(w) == c.height; }, 5000))
            << c.message.dump() << ": " << window_height(w);
    }
}

TEST_F(SettingsWindowTest, ClosingHidesAndOpenBringsTheSameWindowBack) {
    open();
    GtkWidget* w = window->widget();
    gtk_window_close(GTK_WINDOW(w));
    ASSERT_TRUE(run_until([&] { return !gtk_widget_get_visible(w); }));
    EXPECT_EQ(window->widget(), w);
    // Still answered while hidden, and refreshed.
    app.current["output"] = "Interface";
    window->refresh();
    EXPECT_TRUE(
        run_until([&] { return page("document.getElementById('output').value") == "Interface"; }));
    window->open();
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_visible(w); }));
    EXPECT_EQ(window->widget(), w);
    EXPECT_EQ(window->web_view(), view);
}

TEST_F(SettingsWindowTest, ABusyApplicationIsLeftAlone) {
    open();
    app.busy = true;
    post({{"cmd", "apply"}, {"output", "Interface"}, {"rate", 0}, {"buffer", 0}});
    post({{"cmd", "testNote"}});
    window->refresh();
    pump(300);
    EXPECT_TRUE(app.applies.empty());
    EXPECT_EQ(app.notes, 0);
    EXPECT_EQ(page("document.getElementById('output').value"), "Built-in");
}

TEST_F(SettingsWindowTest, TheLightThemeIsTakenFromTheViewSettings) {
    const auto folder = support::scratch_home() / "Library" / "Tonwick";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "uiState.xml") << R"(<UIState ThemeIsLight="1"/>)";
    app.current["light"] = true;
    open();
    GdkRGBA background{};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &background);
    EXPECT_NEAR(background.red * 255, 248, 0.5);
    EXPECT_NEAR(background.blue * 255, 252, 0.5);
    EXPECT_EQ(page("String(document.documentElement.classList.contains('light'))"), "true");
    EXPECT_TRUE(snapshot(view, "settings-window-light.png"));
    std::filesystem::remove_all(folder);
}

} // namespace
