// The editor program's view, file panels and file drag under Xvfb, linked
// into the test: the page is the embedded one with a layer of the test's own
// on top (a start-up script), and a real pointer (XTest) presses on it. The
// drag goes to a drop target in another process; the panels are driven as a
// player would, through the chooser's own calls.

#include "fault.h"
#include "web_view.h"
#include "web_view_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> DRAG_LOG;

// A layer over the whole page that takes every press: presses post "down";
// every mouse-up the page sees posts "up <button>".
constexpr const char* LAYER = R"(
addEventListener('DOMContentLoaded', () => {
  const layer = document.createElement('div');
  layer.style = 'position:fixed;inset:0;background:#246;z-index:2147483647';
  document.body.appendChild(layer);
});
addEventListener('mousedown', e => { if (e.button === 0) window.ipc.postMessage('down'); }, true);
addEventListener('mouseup', e => window.ipc.postMessage('up ' + e.button), true);
)";

void start_toolkit() {
    static const bool STARTED = [] {
        logs::set_sink([](wire::LogKind which, std::string_view text) {
            if (which == wire::LogKind::Drag)
                DRAG_LOG.emplace_back(text);
            else
                ADD_FAILURE() << "log " << static_cast<int>(which) << ": " << text;
        });
        std::string error;
        if (!webview::start_toolkit(error)) throw std::runtime_error(error);
        return true;
    }();
    (void)STARTED;
}

struct Events : webview::ViewEvents {
    std::vector<std::string> messages;
    std::function<void()> on_press;
    bool loaded = false;
    void on_message(std::string_view text) override {
        // The page's own messages are not the test's.
        if (text != "down" && !text.starts_with("up ")) return;
        messages.emplace_back(text);
        if (text == "down" && on_press) on_press();
    }
    void on_load_started(std::string_view) override { loaded = false; }
    void on_load_finished(std::string_view) override { loaded = true; }
    void on_drawn() override {}
    void on_web_process_died() override {}
};

// Runs the GTK loop, as the host's timer does, until `done` or `ms` passed.
bool pump_until(const std::function<bool()>& done, int ms = 10000) {
    return web_view_test::iterate_until(done, ms);
}

void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

// The drop target program, its standard output read line by line.
class DropTarget {
  public:
    DropTarget(int x, int y, int width, int height) {
        const std::string args[] = {TONWICK_DROP_TARGET, std::to_string(x), std::to_string(y),
                                    std::to_string(width), std::to_string(height)};
        char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                        const_cast<char*>(args[2].c_str()), const_cast<char*>(args[3].c_str()),
                        const_cast<char*>(args[4].c_str()), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                      nullptr, &pid_, nullptr, &out_, nullptr, &error)) {
            std::string why = error->message;
            g_error_free(error);
            throw std::runtime_error(why);
        }
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~DropTarget() {
        if (!exited()) kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    DropTarget(const DropTarget&) = delete;
    DropTarget& operator=(const DropTarget&) = delete;

    // The first line starting with `word` and a space, without them.
    std::optional<std::string> line(const std::string& word) {
        read();
        std::istringstream lines(text_);
        for (std::string l; std::getline(lines, l);)
            if (l.starts_with(word + " ")) return l.substr(word.size() + 1);
        return std::nullopt;
    }
    bool exited() {
        if (!exited_) exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return exited_;
    }

  private:
    void read() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0)
            text_.append(buffer, static_cast<std::size_t>(n));
    }
    GPid pid_ = 0;
    int out_ = -1;
    std::string text_;
    bool exited_ = false;
};

bool holds_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return true;
    if (!GTK_IS_CONTAINER(widget)) return false;
    bool found = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr && !found; c = c->next)
        found = holds_web_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// Whether GTK still has the editor's window.
bool editor_window_shown() {
    bool found = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && !found; w = w->next)
        found = holds_web_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    return found;
}

// The shown window of the type `is` checks, or null.
GtkWidget* shown_window(gboolean (*is)(gpointer)) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (is(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

GtkFileChooser* open_panel() {
    GtkWidget* panel = shown_window([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    return panel != nullptr ? GTK_FILE_CHOOSER(panel) : nullptr;
}

GtkDialog* open_question() {
    GtkWidget* question = shown_window([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
    return question != nullptr ? GTK_DIALOG(question) : nullptr;
}

std::string text_of(char* owned) {
    std::string text = owned != nullptr ? owned : "";
    g_free(owned);
    return text;
}

class ToolkitTest : public ::testing::Test {
  protected:
    static constexpr int WIDTH = 400;
    static constexpr int HEIGHT = 300;

    void SetUp() override {
        DRAG_LOG.clear();
        folder = std::filesystem::path(text_of(g_dir_make_tmp("tonwick-gtk-XXXXXX", nullptr)));
        ASSERT_FALSE(folder.empty());
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        parent =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, WIDTH, HEIGHT, 0, 0, 0);
        XMapWindow(display, parent);
        XSync(display, False);
        start_toolkit();
        webview::ViewConfig config;
        config.parent = parent;
        config.width = WIDTH;
        config.height = HEIGHT;
        config.start_url = "juce://juce.backend/";
        config.scripts = {LAYER};
        std::string error;
        view = webview::WebView::create(config, events, error);
        ASSERT_NE(view, nullptr) << error;
        ASSERT_TRUE(pump_until([&] { return events.loaded; }, 30000));
    }
    void TearDown() override {
        view.reset();
        pump_for(50);
        if (display != nullptr) {
            XTestFakeButtonEvent(display, 1, False, CurrentTime);
            XDestroyWindow(display, parent);
            XCloseDisplay(display);
        }
        std::filesystem::remove_all(folder);
    }

    std::string write_file(const std::string& name, const std::string& bytes) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The real pointer, through the X server.
    void move_to(int x, int y) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XFlush(display);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
        XFlush(display);
    }
    // Moves in steps, as a hand does, so each place is seen on the way.
    void glide_to(int from_x, int from_y, int x, int y) {
        constexpr int STEPS = 12;
        for (int i = 1; i <= STEPS; ++i) {
            move_to(from_x + (x - from_x) * i / STEPS, from_y + (y - from_y) * i / STEPS);
            pump_for(40);
        }
        pump_for(300);
    }

    // Shows a panel of `kind` on the test's folder, the answer kept in `answer`.
    void show(webview::FilePanel::Kind kind, const std::string& extension,
              std::optional<std::optional<std::string>>& answer) {
        webview::FilePanel panel;
        panel.kind = kind;
        panel.title = kind == webview::FilePanel::Kind::Open ? "Import Preset" : "Export Preset";
        panel.folder = folder.string();
        panel.filter_name = "Preset";
        panel.extension = extension;
        view->show_file_panel(panel, [&answer](std::optional<std::string> path) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = std::move(path);
        });
    }

    // Types `name` into a save panel once it has listed the test's folder,
    // as a player would: the chooser drops a save asked for while it is
    // still loading the folder.
    void type_name(GtkFileChooser* panel, const char* name) {
        ASSERT_TRUE(pump_until([&] {
            return text_of(gtk_file_chooser_get_current_folder(panel)) == folder.string();
        }));
        pump_for(500);
        gtk_file_chooser_set_current_name(panel, name);
        pump_for(200);
        ASSERT_EQ(text_of(gtk_file_chooser_get_filename(panel)), (folder / name).string());
    }

    std::filesystem::path folder;
    Display* display = nullptr;
    Window parent = 0;
    Events events;
    std::unique_ptr<webview::WebView> view;
};

class DragTest : public ToolkitTest {
  protected:
    // The middle of the drop target's window, once it is shown.
    void middle_of(DropTarget& target, int& x, int& y) {
        std::optional<std::string> ready;
        ASSERT_TRUE(pump_until([&] { return (ready = target.line("ready")).has_value(); }));
        int left = 0, top = 0, width = 0, height = 0;
        ASSERT_EQ(std::sscanf(ready->c_str(), "%d %d %d %d", &left, &top, &width, &height), 4);
        ASSERT_GE(left, WIDTH); // clear of the editor
        x = left + width / 2;
        y = top + height / 2;
    }

    // Presses on the page; the drag starts from the page's message.
    void start_drag(const std::string& path) {
        std::optional<bool> started;
        events.on_press = [&] { started = view->begin_file_drag(path); };
        move_to(WIDTH / 2, HEIGHT / 2);
        pump_for(100);
        button(true);
        ASSERT_TRUE(pump_until([&] { return started.has_value(); }));
        events.on_press = nullptr;
        ASSERT_TRUE(*started);
    }

    // Glides from the press to (x, y) and lets go there.
    void drop_at(int x, int y) {
        glide_to(WIDTH / 2, HEIGHT / 2, x, y);
        button(false);
    }

    std::string started_line(const std::string& path) {
        return "drag started with " + path + " (pointer at " + std::to_string(WIDTH / 2) + ", " +
               std::to_string(HEIGHT / 2) + ")";
    }
};

} // namespace

TEST_F(DragTest, DropsTheFileInAnotherProgramAndThePageSeesItsMouseUp) {
    DropTarget target(WIDTH + 200, 100, 300, 300);
    int x = 0, y = 0;
    ASSERT_NO_FATAL_FAILURE(middle_of(target, x, y));
    const std::string bytes("MThd\0\0\0\6\0\1\0\2\1\xe0", 14);
    const std::string path = write_file("Tonwick Capture.mid", bytes);
    ASSERT_NO_FATAL_FAILURE(start_drag(path));
    drop_at(x, y);

    // The other program got the file's address and, through it, its bytes.
    ASSERT_TRUE(pump_until([&] { return target.line("bytes").has_value(); }));
    const std::string uri = text_of(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    EXPECT_EQ(target.line("uri"), uri);
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    EXPECT_EQ(target.line("bytes"), hex);

    // The page had its press and sees the release the drag took from it.
    ASSERT_TRUE(pump_until([&] { return events.messages.size() >= 2; }, 5000));
    pump_for(200);
    EXPECT_EQ(events.messages, (std::vector<std::string>{"down", "up 0"}));
    EXPECT_EQ(DRAG_LOG,
              (std::vector<std::string>{started_line(path), "drag ended, operation " +
                                                                std::to_string(GDK_ACTION_COPY)}));
}

TEST_F(DragTest, ADropOnNothingFailsAndThePageStillSeesItsMouseUp) {
    const std::string path = write_file("take.mid", "MThd");
    ASSERT_NO_FATAL_FAILURE(start_drag(path));
    drop_at(WIDTH + 300, HEIGHT + 300); // the bare root window
    ASSERT_TRUE(pump_until([&] { return events.messages.size() >= 2; }, 5000));
    EXPECT_EQ(events.messages, (std::vector<std::string>{"down", "up 0"}));
    EXPECT_EQ(DRAG_LOG, (std::vector<std::string>{started_line(path), "drag failed: no target",
                                                  "drag ended, operation 0"}));
}

TEST_F(DragTest, AnEditorClosedDuringTheDragStillHandsOverTheFile) {
    DropTarget target(WIDTH + 200, 100, 300, 300);
    int x = 0, y = 0;
    ASSERT_NO_FATAL_FAILURE(middle_of(target, x, y));
    const std::string path = write_file("take.mid", "MThd");
    ASSERT_NO_FATAL_FAILURE(start_drag(path));
    view.reset();
    pump_for(100);
    drop_at(x, y);
    ASSERT_TRUE(pump_until([&] { return target.line("bytes").has_value(); }));
    EXPECT_EQ(target.line("bytes"), "4d546864");
    ASSERT_TRUE(pump_until([&] { return DRAG_LOG.size() >= 2; }, 5000));
    EXPECT_EQ(DRAG_LOG.back(), "drag ended, operation " + std::to_string(GDK_ACTION_COPY));
}

TEST_F(DragTest, NoDragWithoutAPressedButtonThePointerOrAWindow) {
    const std::string path = write_file("take.mid", "MThd");
    // The pointer stays off the editor: GDK ends the process on an event for
    // a window the host destroyed before GDK heard of it.
    move_to(WIDTH + 100, HEIGHT + 100);
    pump_for(100);
    EXPECT_FALSE(view->begin_file_drag(path));

    // Another program holds the pointer: GTK cannot take it for the drag.
    const Window other =
        XCreateSimpleWindow(display, DefaultRootWindow(display), WIDTH, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, other);
    XSync(display, False);
    ASSERT_EQ(XGrabPointer(display, other, False, ButtonPressMask | ButtonReleaseMask,
                           GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    button(true);
    pump_for(100);
    EXPECT_FALSE(view->begin_file_drag(path));
    button(false);
    XUngrabPointer(display, CurrentTime);
    XDestroyWindow(display, other);
    XSync(display, False);

    // The host's window taken away with the editor's inside it.
    XDestroyWindow(display, parent);
    XSync(display, False);
    parent = 0;
    ASSERT_TRUE(pump_until([] { return !editor_window_shown(); }));
    button(true);
    pump_for(100);
    EXPECT_FALSE(view->begin_file_drag(path));
    button(false);
    EXPECT_EQ(DRAG_LOG, (std::vector<std::string>{"no drag: the mouse button is not down",
                                                  "no drag: GTK refused to start the drag",
                                                  "no drag: the editor is not in a window?"}));
}

TEST_F(ToolkitTest, AnOpenPanelStartsInItsFolderFiltersInAnyCaseAndAnswersOnce) {
    write_file("A.XML", "<TonwickState/>");
    using Kind = webview::FilePanel::Kind;
    std::optional<std::optional<std::string>> answer, second;
    show(Kind::Open, "xml", answer);
    GtkFileChooser* panel = open_panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(panel)), "Import Preset");
    EXPECT_EQ(gtk_file_chooser_get_action(panel), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(panel));
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(panel)));
    EXPECT_TRUE(pump_until(
        [&] { return text_of(gtk_file_chooser_get_current_folder(panel)) == folder.string(); }));
    // Kept over the host's window, which is top-level here.
    Window over = 0;
    XGetTransientForHint(display, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel))),
                         &over);
    EXPECT_EQ(over, parent);

    GtkFileFilter* filter = gtk_file_chooser_get_filter(panel);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Preset");
    for (const auto& [name, shown] :
         std::vector<std::pair<const char*, bool>>{{"A.XML", true},
                                                   {"pad.xml", true},
                                                   {"Pad.Xml", true},
                                                   {"pad.json", false},
                                                   {"padxml", false},
                                                   {"pad.xml.bak", false},
                                                   {".xml", false}}) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, shown) << name;
    }

    // A second panel while this one is open is refused at once.
    show(Kind::Open, "json", second);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(open_panel(), panel);

    // The file chosen is the answer, and the panel goes.
    const std::string chosen = (folder / "A.XML").string();
    gtk_file_chooser_set_filename(panel, chosen.c_str());
    ASSERT_TRUE(
        pump_until([&] { return text_of(gtk_file_chooser_get_filename(panel)) == chosen; }));
    EXPECT_FALSE(answer.has_value());
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, chosen);
    EXPECT_EQ(open_panel(), nullptr);

    // Cancelled: nothing; closing the window counts as cancelled.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        answer.reset();
        show(Kind::Open, "xml", answer);
        ASSERT_NE(open_panel(), nullptr);
        gtk_dialog_response(GTK_DIALOG(open_panel()), response);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, std::nullopt);
        EXPECT_EQ(open_panel(), nullptr);
    }
}

TEST_F(ToolkitTest, ASavePanelAddsTheExtensionAndAsksBeforeReplacingThatFile) {
    using Kind = webview::FilePanel::Kind;
    struct Case {
        const char* typed;
        const char* answered;
    };
    // A name with the extension in any case is kept as typed.
    for (const Case& c : {Case{"Lead", "Lead.xml"}, Case{"Bass.XML", "Bass.XML"},
                          Case{"Keys.json", "Keys.json.xml"}}) {
        std::optional<std::optional<std::string>> answer;
        show(Kind::Save, "xml", answer);
        GtkFileChooser* panel = open_panel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(panel), GTK_FILE_CHOOSER_ACTION_SAVE);
        type_name(panel, c.typed);
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);

        ASSERT_TRUE(pump_until([&] { return answer.has_value(); })) << c.typed;
        EXPECT_EQ(*answer, (folder / c.answered).string());
        EXPECT_EQ(open_question(), nullptr);
    }

    // "Pad" typed names Pad.xml, which exists: the panel asks about that
    // file and waits; kept, it stays for another name; replaced, it answers.
    // (The file comes after the typing, which the chooser would otherwise
    // complete to its name.)
    std::optional<std::optional<std::string>> answer;
    show(Kind::Save, "xml", answer);
    GtkFileChooser* panel = open_panel();
    ASSERT_NE(panel, nullptr);
    type_name(panel, "Pad");
    write_file("Pad.xml", "<TonwickState/>");
    for (int reply : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
        GtkDialog* question = nullptr;
        ASSERT_TRUE(pump_until([&] { return (question = open_question()) != nullptr; }));
        char* text = nullptr;
        g_object_get(question, "text", &text, nullptr);
        EXPECT_NE(text_of(text).find("\u201cPad.xml\u201d already exists"), std::string::npos);
        EXPECT_FALSE(answer.has_value());
        EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(panel)));
        gtk_dialog_response(question, reply);
        pump_for(50);
        EXPECT_EQ(open_question(), nullptr);
        if (reply == GTK_RESPONSE_CANCEL) {
            EXPECT_FALSE(answer.has_value());
            ASSERT_EQ(open_panel(), panel);
            EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(panel)));
        }
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (folder / "Pad.xml").string());
    EXPECT_EQ(open_panel(), nullptr);
}

TEST_F(ToolkitTest, ClosingTheEditorClosesItsPanelUnanswered) {
    // Also while it asks before replacing a file.
    write_file("Pad.json", "{}");
    std::optional<std::optional<std::string>> answer;
    show(webview::FilePanel::Kind::Save, "json", answer);
    GtkFileChooser* panel = open_panel();
    ASSERT_NE(panel, nullptr);
    type_name(panel, "Pad");
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return open_question() != nullptr; }));
    view.reset();
    pump_for(100);
    EXPECT_EQ(open_panel(), nullptr);
    EXPECT_EQ(open_question(), nullptr);
    EXPECT_FALSE(answer.has_value());
}

TEST(Toolkit, AnXErrorAboutAWindowTheHostDestroyedDoesNotEndTheProcess) {
    start_toolkit();
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_NE(display, nullptr);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A window made and destroyed behind GDK's back, then used through GDK's
    // own connection, as a late request about the host's window would be.
    Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x, gone);
    XMapWindow(x, gone);
    XSync(x, False);
    pump_for(50);
    SUCCEED(); // still running: GDK's handler would have ended the process
}
