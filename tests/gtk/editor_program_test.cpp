// The real tonwick-editor, driven over a socket pair as the plug-in drives it,
// in windows of the test's own under Xvfb: a plain X11 window (a host that
// knows nothing of XEmbed) and a GtkSocket (an embedder that speaks it).
// Pointer presses are real X events (XTest), typing comes from xdotool.

#include "editor_protocol.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wire::Kind;

constexpr std::uint32_t WIDTH = 600, HEIGHT = 400;
constexpr std::uint32_t BACKGROUND = 0x1b2a3c;

// A text field in the page's top-left corner, above everything.
constexpr const char* FIELD = R"(
addEventListener('DOMContentLoaded', () => {
  const field = document.createElement('input');
  field.id = 'twk-test-field';
  field.style = 'position:fixed;left:10px;top:10px;width:240px;height:30px;z-index:2147483647';
  document.body.appendChild(field);
});
)";

void iterate() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        iterate();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

using desktop::reap;
using desktop::running;

// The processes below `root`.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> found;
    for (const desktop::Process& p : desktop::descendants(root))
        found.push_back(p.pid);
    return found;
}

// One editor program on one end of a socket pair. With `intermediate`, a
// process of its own starts the program (its parent, killed by the test).
class Editor {
  public:
    explicit Editor(bool intermediate = false) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        fd_ = pair[0];
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t child = fork();
        if (child == 0) {
            fcntl(pair[1], F_SETFD, 0); // the program's end, inherited
            auto exec = [&] {
                const std::string fd = std::to_string(pair[1]);
                const std::string parent = std::to_string(getppid());
                execl(TONWICK_EDITOR_PROGRAM, TONWICK_EDITOR_PROGRAM, "--socket", fd.c_str(),
                      "--parent-pid", parent.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            };
            if (!intermediate) exec();
            const pid_t program = fork();
            if (program == 0) exec();
            (void)!write(report[1], &program, sizeof program);
            for (;;)
                pause();
        }
        close(pair[1]);
        close(report[1]);
        if (intermediate) {
            parent_ = child;
            if (read(report[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
        } else {
            pid_ = child;
        }
        close(report[0]);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Editor() {
        if (fd_ >= 0) close(fd_);
        if (parent_ > 0) {
            kill(parent_, SIGKILL);
            waitpid(parent_, nullptr, 0);
        }
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        reap();
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    pid_t pid() const { return pid_; }
    pid_t parent() const { return parent_; }

    void send_bytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void send(wire::Writer&& w) { send_bytes(*std::move(w).finish()); }

    void create_view(unsigned long parent, std::vector<std::string> scripts = {FIELD}) {
        send(std::move(wire::Writer(Kind::CreateView)
                           .u64(parent)
                           .u32(WIDTH)
                           .u32(HEIGHT)
                           .u32(BACKGROUND)
                           .text("juce://juce.backend/")
                           .texts(scripts)));
    }

    // Reads what arrived; false once the stream ended.
    bool pump() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buffer, static_cast<std::size_t>(n));
                while (auto f = in_.next())
                    frames.push_back(std::move(*f));
                continue;
            }
            if (n == 0) eof_ = true;
            return !eof_;
        }
    }
    // The first frame of `kind` not yet taken, waited for.
    std::optional<wire::Frame> take(Kind kind, std::chrono::milliseconds limit = 60s) {
        std::optional<wire::Frame> found;
        wait_until(
            [&] {
                pump();
                for (auto it = frames.begin(); it != frames.end(); ++it)
                    if (it->kind == kind) {
                        found = std::move(*it);
                        frames.erase(it);
                        return true;
                    }
                return eof_;
            },
            limit);
        return found;
    }
    // The next message the page posted that starts with `prefix`.
    std::optional<std::string> message(const std::string& prefix,
                                       std::chrono::milliseconds limit = 20s) {
        std::optional<std::string> text;
        wait_until(
            [&] {
                pump();
                for (auto it = frames.begin(); it != frames.end(); ++it)
                    if (it->kind == Kind::Message) {
                        wire::Reader r(it->body);
                        std::string t = r.text();
                        if (t.starts_with(prefix)) {
                            text = t;
                            frames.erase(it);
                            return true;
                        }
                    }
                return eof_;
            },
            limit);
        return text;
    }
    // Waits for the program to end; its exit status, or -1.
    int wait_exit(std::chrono::milliseconds limit = 20s) {
        int status = -1;
        wait_until(
            [&] {
                pump();
                int s = 0;
                if (waitpid(pid_, &s, WNOHANG) == pid_) {
                    exited_ = true;
                    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
                }
                return exited_;
            },
            limit);
        return status;
    }
    void close_socket() {
        close(fd_);
        fd_ = -1;
    }
    bool eof() const { return eof_; }

    std::vector<wire::Frame> frames;

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
    pid_t parent_ = -1;
    bool exited_ = false;
    bool eof_ = false;
    wire::FrameBuffer in_;
};

std::string text_of(const wire::Frame& f) {
    wire::Reader r(f.body);
    return r.text();
}

// The test's X connection, pointer and screenshots.
struct Screen {
    Display* x = XOpenDisplay(nullptr);
    ~Screen() {
        if (x != nullptr) XCloseDisplay(x);
    }
    Window plain(int left, int top) {
        Window w =
            XCreateSimpleWindow(x, DefaultRootWindow(x), left, top, WIDTH, HEIGHT, 0, 0, 0xffffff);
        XMapWindow(x, w);
        XSync(x, False);
        return w;
    }
    void click(int left, int top) {
        XTestFakeMotionEvent(x, -1, left, top, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
    }
    // The window's pixels, written as a PNG; the colour near its bottom middle.
    std::uint32_t shoot(Window w, const std::string& name) {
        const desktop::Shot shot = desktop::shoot(x, w, TONWICK_ARTIFACTS, name, WIDTH, HEIGHT);
        if (shot.pixels.empty()) return 0xFFFFFFFFu;
        return shot.at(WIDTH / 2, HEIGHT - 20);
    }
    // Whether a window inside `w` is on screen.
    bool shows_child(Window w) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(x, w, &root, &up, &children, &count);
        bool shown = false;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable) shown = true;
        }
        if (children != nullptr) XFree(children);
        return shown;
    }
};

void type_text(const char* text) {
    ASSERT_TRUE(desktop::type_text(TONWICK_XDOTOOL, text));
}

// Clicks into the page's field and types; the field's value, read back
// through the page.
std::optional<std::string> click_and_type(Editor& editor, Screen& screen, int left, int top) {
    screen.click(left + 60, top + 25);
    wait_until([] { return false; }, 500ms);
    type_text("Tonwick 7");
    wait_until([] { return false; }, 500ms);
    editor.send(std::move(wire::Writer(Kind::Evaluate)
                              .text("window.ipc.postMessage('field:' + "
                                    "document.getElementById('twk-test-field').value)")));
    return editor.message("field:");
}

class EditorProgram : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Orphaned programs and WebKit processes are reaped here.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    Screen screen;
};

} // namespace

// A plain X11 parent: the page loads and shows the theme's colour from the
// first frame; the script's post arrives; a click then typing reach the
// page's field; closing the socket ends the program and WebKit's processes.
TEST_F(EditorProgram, InAPlainWindowThePageLoadsDrawsTakesTypingAndEndsWithTheSocket) {
    ASSERT_NE(screen.x, nullptr);
    const Window parent = screen.plain(0, 0);
    Editor editor;
    editor.create_view(parent);
    // The first frame: the background, before the page has drawn anything.
    ASSERT_TRUE(wait_until([&] { return screen.shows_child(parent); }, 20s));
    wait_until([] { return false; }, 50ms);
    const std::uint32_t first = screen.shoot(parent, "editor-program-first-frame.png");
    EXPECT_EQ(first, BACKGROUND) << std::hex << first;

    auto started = editor.take(Kind::LoadStarted);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(text_of(*started), "juce://juce.backend/");
    auto finished = editor.take(Kind::LoadFinished);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(text_of(*finished), "juce://juce.backend/");
    ASSERT_TRUE(editor.take(Kind::Drawn).has_value());
    // In that order, nothing of the three twice.
    std::vector<Kind> order;
    for (const auto& f : editor.frames)
        if (f.kind == Kind::LoadStarted || f.kind == Kind::LoadFinished || f.kind == Kind::Drawn)
            order.push_back(f.kind);
    EXPECT_TRUE(order.empty());
    wait_until([] { return false; }, 300ms);
    screen.shoot(parent, "editor-program-drawn.png");

    editor.send(
        std::move(wire::Writer(Kind::Evaluate).text("window.ipc.postMessage('hello ' + (1 + 2))")));
    EXPECT_EQ(editor.message("hello"), "hello 3");

    EXPECT_EQ(click_and_type(editor, screen, 0, 0), "field:Tonwick 7");

    const std::vector<pid_t> webkit = descendants(editor.pid());
    EXPECT_FALSE(webkit.empty()) << "no WebKit process seen";
    editor.close_socket();
    EXPECT_EQ(editor.wait_exit(), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            reap();
            for (pid_t p : webkit)
                if (running(p)) return false;
            return true;
        },
        5s))
        << "a WebKit process outlived the program";
    XDestroyWindow(screen.x, parent);
}

// A GtkSocket parent speaks XEmbed: the page takes typing after a click.
TEST_F(EditorProgram, InAGtkSocketTheEmbedderSpeaksXEmbedAndTypingArrives) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
    GtkWidget* socket = gtk_socket_new();
    gtk_container_add(GTK_CONTAINER(window), socket);
    gtk_widget_show_all(window);
    gtk_widget_realize(socket);
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(socket); }, 5s));
    // What a window manager does for the clicked window.
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    Editor editor;
    editor.create_view(gtk_socket_get_id(GTK_SOCKET(socket)));
    ASSERT_TRUE(editor.take(Kind::Drawn).has_value());
    ASSERT_TRUE(
        wait_until([&] { return gtk_socket_get_plug_window(GTK_SOCKET(socket)) != nullptr; }, 5s));
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(socket), &left, &top);
    EXPECT_EQ(click_and_type(editor, screen, left, top), "field:Tonwick 7");
    editor.close_socket();
    EXPECT_EQ(editor.wait_exit(), 0);
    gtk_widget_destroy(window);
    iterate();
}

// A frame longer than the protocol allows, of a kind nobody knows, or of the
// program's own kinds, ends the program (with a Log frame saying why where a
// frame could be read at all).
TEST_F(EditorProgram, AMalformedFrameEndsTheProgram) {
    struct Case {
        const char* what;
        std::string bytes;
        bool logged;
    };
    std::string oversize(4, '\0');
    const std::uint32_t too_long = wire::MAX_FRAME + 1;
    std::memcpy(oversize.data(), &too_long, 4);
    const std::string unknown("\x01\x00\x00\x00\x20", 5);
    const std::string own = *wire::Writer(Kind::Drawn).finish();
    const std::string short_fields = *std::move(wire::Writer(Kind::SetSize).u32(5)).finish();
    for (const Case& c :
         {Case{"oversize", oversize, true}, Case{"unknown kind", unknown, true},
          Case{"the program's own kind", own, true}, Case{"a field missing", short_fields, true}}) {
        SCOPED_TRACE(c.what);
        Editor editor;
        editor.send_bytes(c.bytes);
        EXPECT_EQ(editor.wait_exit(), 0);
        editor.pump();
        bool logged = false;
        for (const auto& f : editor.frames)
            if (f.kind == Kind::Log) {
                wire::Reader r(f.body);
                r.u8();
                logged = logged || r.text().find("the editor program ends") != std::string::npos;
            }
        EXPECT_EQ(logged, c.logged);
    }
}

// The host dies: the program ends with it (the parent-death signal).
TEST_F(EditorProgram, KillingTheParentEndsTheProgram) {
    const Window parent = screen.plain(0, 0);
    Editor editor(true);
    ASSERT_GT(editor.pid(), 0);
    editor.create_view(parent);
    ASSERT_TRUE(editor.take(Kind::LoadFinished).has_value());
    const std::vector<pid_t> webkit = descendants(editor.pid());
    kill(editor.parent(), SIGKILL);
    EXPECT_TRUE(wait_until(
        [&] {
            reap();
            if (running(editor.pid())) return false;
            for (pid_t p : webkit)
                if (running(p)) return false;
            return true;
        },
        10s));
    XDestroyWindow(screen.x, parent);
}
