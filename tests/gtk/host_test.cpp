// The built plug-in as a host meets it under Xvfb: its file loaded with
// dlopen, its editor opened through the CLAP gui calls in the host's plain X11
// window, shown by the real editor program beside the file. Nothing of the
// test reaches into the editor: the page is seen in screenshots, reached by
// real pointer clicks and xdotool typing, and judged by the files and log
// lines the plug-in writes in a scratch HOME.
//
// Built twice: as gtk_host_test, and as gtk2_host_test (TONWICK_GTK2_HOST),
// a host that has GTK 2 loaded and initialised before anything else, as
// hosts that show GTK 2 plug-in windows do.

#include "editor_fakes.h"
#include "host_points.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

// X11 last: its macros (None, Bool, Status) would rename what comes after.
#include "desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

#ifdef TONWICK_GTK2_HOST
// GTK 2, loaded and initialised before the plug-in is, as the host's own.
void* const GTK2 = [] {
    void* gtk = dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (gtk == nullptr) return gtk;
    using Init = int (*)(int*, char***);
    if (auto init = reinterpret_cast<Init>(dlsym(gtk, "gtk_init_check"))) init(nullptr, nullptr);
    return gtk;
}();
#endif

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

const std::string DRAWN = "editor open → page drawn: ";

class HostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // WebKit's processes, orphaned when a program ends, come here to be
        // counted and reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void SetUp() override {
        const auto* factory = Library::get().factory;
        plugin = factory->create_plugin(factory, host.get(), "com.orrevin.tonwick");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timers = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        // One connection for the whole run: a virtual X server without
        // clients resets itself, refusing connections meanwhile.
        if (display == nullptr) display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, host_points::WIDTH,
                                     host_points::HEIGHT, 0, 0, 0);
        XMapWindow(display, parent);
        XSync(display, False);
    }
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
        if (parent != 0) XDestroyWindow(display, parent);
        XSync(display, False);
        desktop::reap();
    }

    // Fires the host's timers, as a host's run loop would, until `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto copy = host.timers;
            for (auto [id, period] : copy)
                timers->on_timer(plugin, id);
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }
    void run_for(std::chrono::milliseconds time) {
        run_until([] { return false; }, time);
    }

    std::size_t log_lines(const std::string& part) {
        return fakes::lines_holding(fakes::error_lines(), part);
    }

    bool open_editor() { return fakes::open_editor(plugin, gui, parent); }

    // Opens the editor and waits for the plug-in's line that its page was
    // drawn.
    ::testing::AssertionResult open_and_drawn() {
        const std::size_t before = log_lines(DRAWN);
        if (!open_editor()) return ::testing::AssertionFailure() << "the editor did not open";
        if (!run_until([&] { return log_lines(DRAWN) > before; }))
            return ::testing::AssertionFailure() << "no page drawn";
        return ::testing::AssertionSuccess();
    }

    // The host's window once the page shows in it (many colours: text,
    // lines, shades; the bare background has one), written as `name`.
    desktop::Shot page_shown(const std::string& name) {
        desktop::Shot shot;
        run_until(
            [&] {
                shot = desktop::shoot(display, parent, TONWICK_ARTIFACTS, name);
                return shot.colours() > 200;
            },
            20s);
        return shot;
    }

    // No editor left: no program (nor WebKit process) below the test, and no
    // window in the host's.
    ::testing::AssertionResult nothing_left() {
        return desktop::nothing_left(
            display, parent, [&](const std::function<bool()>& done) { run_until(done, 10s); });
    }

    // A real button-1 click at a point of the host's window.
    void click(const host_points::Point& p) {
        int sx = 0, sy = 0;
        Window child = 0;
        XTranslateCoordinates(display, parent, DefaultRootWindow(display), p.x, p.y, &sx, &sy,
                              &child);
        XTestFakeMotionEvent(display, -1, sx, sy, CurrentTime);
        XFlush(display);
        run_for(100ms);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XFlush(display);
        run_for(100ms);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        run_for(100ms);
    }

    // The preset panel opened, `name` typed into its name field, saved: the
    // preset's file, once it is there.
    ::testing::AssertionResult save_preset_by_typing(const std::string& name) {
        click(host_points::PRESETS);
        run_for(1000ms); // the panel fades in
        click(host_points::NAME_FIELD);
        if (!desktop::type_text(TONWICK_XDOTOOL, name))
            return ::testing::AssertionFailure() << "xdotool failed";
        run_for(300ms);
        click(host_points::SAVE);
        const fs::path file =
            fakes::ScratchHome::home / "Library" / "Tonwick" / "Presets" / (name + ".xml");
        if (!run_until([&] { return fs::exists(file); }, 10s))
            return ::testing::AssertionFailure() << file << " was not written";
        return ::testing::AssertionSuccess();
    }

    fakes::FakeHost host;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timers = nullptr;
    static inline Display* display = nullptr;
    Window parent = 0;
};

} // namespace

#ifndef TONWICK_GTK2_HOST

// The host's window gets the program's window and the page in it; a gui
// destroy, and a plug-in destroy with its editor open, each leave no
// program, no WebKit process and no window behind.
TEST_F(HostTest, AnEmbeddingHostGetsThePageInItsWindowAndDestroyLeavesNothing) {
    // The product's path: the program sits beside the plug-in's file.
    const fs::path program = fs::path(TONWICK_PLUGIN_PATH).parent_path() / "tonwick-editor";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    ASSERT_TRUE(open_and_drawn());
    EXPECT_EQ(desktop::children(display, parent).size(), 1u);
    EXPECT_EQ(desktop::editor_programs().size(), 1u);
    bool webkit = false;
    for (const auto& p : desktop::descendants())
        webkit = webkit || p.name.starts_with("WebKit");
    EXPECT_TRUE(webkit) << "no WebKit process below the program: "
                        << desktop::describe(desktop::descendants());
    const desktop::Shot shot = page_shown("host-editor.png");
    EXPECT_GT(shot.colours(), 200u)
        << "the page is not drawn (build/gtk-artifacts/host-editor.png)";

    gui->destroy(plugin);
    EXPECT_TRUE(host.timers.empty());
    EXPECT_TRUE(nothing_left()) << "after gui.destroy";

    // Again, then the plug-in destroyed with its editor open.
    ASSERT_TRUE(open_and_drawn());
    EXPECT_EQ(desktop::editor_programs().size(), 1u);
    plugin->destroy(plugin);
    plugin = nullptr;
    EXPECT_TRUE(nothing_left()) << "after the plug-in's destroy";
}

// A click on the preset name field, typing and a click on Save make the
// preset's file; the program killed comes back as a new process, draws the
// page again, and takes typing as the first did.
TEST_F(HostTest, ATypedPresetNameArrivesAndAKilledProgramComesBackWorking) {
    ASSERT_TRUE(open_and_drawn());
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    ASSERT_EQ(width, host_points::WIDTH); // the size the click points are for
    ASSERT_EQ(height, host_points::HEIGHT);
    // Settled: the state pushed, the fonts in.
    run_for(1500ms);
    const desktop::Shot before = page_shown("host-editor-before-typing.png");
    EXPECT_TRUE(save_preset_by_typing("Typed Voicing"));
    desktop::shoot(display, parent, TONWICK_ARTIFACTS, "host-preset-saved.png");

    const std::vector<pid_t> first = desktop::editor_programs();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    std::vector<pid_t> now;
    ASSERT_TRUE(run_until([&] {
        now = desktop::editor_programs();
        return now.size() == 1 && now[0] != first[0];
    }));
    EXPECT_EQ(log_lines("the editor program ended (signal SIGKILL)"), 1u);
    // The new program's window in the host's, and the page drawn in it.
    ASSERT_TRUE(run_until([&] { return desktop::children(display, parent).size() == 1; }));
    // The page again, with the engine's state pushed to it: as it was
    // before typing but for the preset button, which now names the preset
    // saved (and a few pixels of shading, which WebKit draws a little
    // differently from one process to the next; a page still loading or
    // without its state differs by thousands).
    const auto differing = [&](const desktop::Shot& a) {
        if (a.width != before.width || a.height != before.height) return a.pixels.size();
        std::size_t n = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const bool button = std::abs(x - host_points::PRESETS.x) < 120 &&
                                    std::abs(y - host_points::PRESETS.y) < 35;
                n += !button && a.at(x, y) != before.at(x, y);
            }
        return n;
    };
    std::size_t differ = 0;
    EXPECT_TRUE(run_until(
        [&] {
            differ = differing(
                desktop::shoot(display, parent, TONWICK_ARTIFACTS, "host-editor-after-kill.png"));
            return differ < 500;
        },
        20s))
        << "the page after the restart differs in " << differ
        << " pixels (build/gtk-artifacts/host-editor-after-kill.png)";
    EXPECT_TRUE(save_preset_by_typing("After Restart"));
    desktop::shoot(display, parent, TONWICK_ARTIFACTS, "host-preset-saved-after-kill.png");

    gui->destroy(plugin);
    EXPECT_TRUE(nothing_left());
}

// A window that lay over the editor and went leaves no hole: the program
// draws again what it uncovered.
TEST_F(HostTest, AWindowThatCoveredTheEditorLeavesNoHole) {
    ASSERT_TRUE(open_and_drawn());
    run_for(1500ms); // settled: the state pushed, the fonts in
    const desktop::Shot before = page_shown("host-editor-before-cover.png");
    ASSERT_GT(before.colours(), 200u);
    // A top-level window over the middle of the editor, drawn black.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(display, parent, DefaultRootWindow(display), 230, 120, &left, &top,
                          &child);
    const Window cover =
        XCreateWindow(display, DefaultRootWindow(display), left, top, 460, 440, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    run_for(500ms);
    const desktop::Shot covered =
        desktop::shoot(display, parent, TONWICK_ARTIFACTS, "host-editor-covered.png");
    EXPECT_EQ(covered.at(460, 340), 0u) << "the cover is not over the editor";
    XUnmapWindow(display, cover);
    XDestroyWindow(display, cover);
    XSync(display, False);
    std::size_t differ = 0;
    EXPECT_TRUE(run_until(
        [&] {
            const desktop::Shot after =
                desktop::shoot(display, parent, TONWICK_ARTIFACTS, "host-editor-uncovered.png");
            differ = 0;
            for (std::size_t i = 0; i < after.pixels.size() && i < before.pixels.size(); ++i)
                differ += after.pixels[i] != before.pixels[i];
            return after.pixels.size() == before.pixels.size() && differ == 0;
        },
        5s))
        << differ
        << " pixels differ after the cover went (build/gtk-artifacts/host-editor-uncovered.png)";
    gui->destroy(plugin);
    EXPECT_TRUE(nothing_left());
}

#else

// A host with GTK 2 in its process is offered the editor, and the page draws.
TEST_F(HostTest, AHostWithGtk2LoadedGetsTheEditor) {
    ASSERT_NE(GTK2, nullptr) << dlerror();
    ASSERT_NE(dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(open_and_drawn());
    const desktop::Shot shot = page_shown("gtk2-host-editor.png");
    EXPECT_GT(shot.colours(), 200u)
        << "the page is not drawn (build/gtk-artifacts/gtk2-host-editor.png)";
    // GTK 2 is still the only GTK of the host's.
    EXPECT_EQ(dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
    gui->destroy(plugin);
    EXPECT_TRUE(nothing_left());
}

#endif
