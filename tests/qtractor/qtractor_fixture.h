#pragma once
// qtractor (Debian's package) as a real host for the built plug-in: a private
// JACK server with the dummy driver, qtractor under the virtual X server this
// program runs in, its settings in a scratch HOME whose CLAP folder holds the
// plug-in installed as Tonwick.clap, sessions written by the tests, and the
// windows found and answered the way a user would (the title tells whether
// the session is modified).
//
// qtractor speaks MIDI only through the ALSA sequencer, which these machines
// lack: it starts with an error dialog about it, which `Qtractor::open`
// closes; no MIDI is needed here.
//
// A check is one TEST_F of `QtractorSuite`: write a session
// (`write_session`), start qtractor on it (`Qtractor q(session); q.open()`),
// then read the title (`modified`, `stays_unmodified`), send signals, find,
// click and close windows (`window`, `wait_window`, `screen().click`,
// `screen().close`), quit (`quit`), and keep snapshots (`q.snapshot("name")`
// writes build/qtractor-artifacts/name.png). Whatever the plug-in needs
// beside its file goes into `clap_folder()`; qtractor's settings are
// `write_settings`' (written before each test; its `open_editor` is
// qtractor's OpenEditor setting). The editor program sits beside the
// plug-in's file, as an install puts it; `children_of` finds it and
// `plugin_log()` holds what the plug-in logged.
//
// In the main window of these sessions, Tonwick's entry in the track's
// plug-in list is at `PLUGIN_ENTRY`: a double click there opens the
// plug-in's own editor when qtractor's OpenEditor setting is on and the
// plug-in offers one, else qtractor's generic form; both windows are titled
// "Tonwick - Track 1 — Qtractor". A right click opens the menu (a window
// titled "Qtractor") whose "Edit" (the plug-in's editor; the key E) and
// "Properties..." (the form) open either one.

#include "../standalone/jack_fixture.h"
#include "scratch_home_environment.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qtractor_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using jack_test::wait_until;

// How long qtractor may take for each step on a loaded machine.
inline constexpr auto STEP_LIMIT = 30s;

// Tonwick's entry in the track's plug-in list, in the main window of a
// session written by `write_session` with qtractor's default layout.
struct Point {
    int x, y;
};
inline constexpr Point PLUGIN_ENTRY{180, 179};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------
// The X display: top-level windows, their titles and owners, closing them,
// typing into them, and snapshots of the whole screen.

class Screen {
  public:
    Screen() : display_(XOpenDisplay(nullptr)) {
        // qtractor's windows come and go while they are looked at.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool open() const { return display_ != nullptr; }

    // The mapped top-level windows of the process `pid`, with their titles.
    std::vector<std::pair<Window, std::string>> windows_of(pid_t pid) {
        std::vector<std::pair<Window, std::string>> found;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) ==
            0)
            return found;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display_, children[i], &a) == 0 || a.map_state != IsViewable)
                continue;
            if (owner(children[i]) != pid) continue;
            found.emplace_back(children[i], title(children[i]));
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // The windows inside `w` (at any depth) that the process `pid` made: a
    // plug-in's view embedded in a host's window.
    std::vector<Window> inner_windows_of(Window w, pid_t pid) {
        std::vector<Window> found;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, w, &root, &parent, &children, &count) == 0) return found;
        for (unsigned int i = 0; i < count; ++i) {
            if (owner(children[i]) == pid) found.push_back(children[i]);
            for (Window inner : inner_windows_of(children[i], pid))
                found.push_back(inner);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // A window's size and how many colours show on screen inside it: a
    // window that holds only a background shows one or two.
    struct Look {
        int width = 0, height = 0;
        std::size_t colours = 0;
    };
    Look look(Window w) {
        Look seen;
        XWindowAttributes a{};
        if (XGetWindowAttributes(display_, w, &a) == 0) return seen;
        seen.width = a.width;
        seen.height = a.height;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        XImage* image =
            XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(a.width),
                      static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image == nullptr) return seen;
        std::vector<unsigned long> pixels;
        for (int py = 0; py < a.height; py += 2)
            for (int px = 0; px < a.width; px += 2)
                pixels.push_back(XGetPixel(image, px, py));
        XDestroyImage(image);
        std::sort(pixels.begin(), pixels.end());
        seen.colours = static_cast<std::size_t>(
            std::distance(pixels.begin(), std::unique(pixels.begin(), pixels.end())));
        return seen;
    }

    // What a window manager sends when the user closes a window.
    void close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }

    // A click (or double click) of a button (the left one unless told) at
    // x, y in a window.
    void click(Window w, int x, int y, int count = 1, unsigned button = 1) {
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                              &child);
        XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, i + 1 < count ? 60 : CurrentTime);
        }
        XFlush(display_);
    }

    // One key typed into a window that is given the focus first.
    void type_key(Window w, KeySym key) {
        XSetInputFocus(display_, w, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
    }

    // The whole screen as a PNG file.
    bool snapshot(const fs::path& path) {
        const Window root = DefaultRootWindow(display_);
        XWindowAttributes a{};
        if (XGetWindowAttributes(display_, root, &a) == 0) return false;
        XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        std::string rows;
        rows.reserve(static_cast<std::size_t>(a.height) * (1 + 3 * a.width));
        for (int y = 0; y < a.height; ++y) {
            rows.push_back('\0'); // no filter
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                for (unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask})
                    rows.push_back(static_cast<char>(channel(p, mask)));
            }
        }
        XDestroyImage(image);
        uLongf size = compressBound(static_cast<uLong>(rows.size()));
        std::string packed(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                      reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                      6) != Z_OK)
            return false;
        packed.resize(size);
        std::string header;
        put_be32(header, static_cast<std::uint32_t>(a.width));
        put_be32(header, static_cast<std::uint32_t>(a.height));
        header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB
        std::string png = "\x89PNG\r\n\x1a\n";
        chunk(png, "IHDR", header);
        chunk(png, "IDAT", packed);
        chunk(png, "IEND", "");
        write_file(path, png);
        return true;
    }

  private:
    std::string title(Window w) {
        const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, w, net_name, 0, 4096, False, utf8, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            text.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
            return text;
        }
        char* name = nullptr;
        if (XFetchName(display_, w, &name) != 0 && name != nullptr) {
            text = name;
            XFree(name);
        }
        return text;
    }
    pid_t owner(Window w) {
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
            if (items == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        return pid;
    }
    static unsigned channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        const unsigned long top = mask >> shift;
        return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / top);
    }
    static void put_be32(std::string& out, std::uint32_t v) {
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    }
    static void chunk(std::string& png, const char* type, const std::string& data) {
        put_be32(png, static_cast<std::uint32_t>(data.size()));
        const std::string typed = std::string(type, 4) + data;
        png += typed;
        put_be32(png,
                 static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                  static_cast<uInt>(typed.size()))));
    }

    ::Display* display_;
};

// ---------------------------------------------------------------------------
// Processes: a program's children, as /proc tells them.

struct Process {
    pid_t pid = -1;
    std::string program; // the file name of its first argument
    bool zombie = false; // ended, not reaped by its parent yet
};

inline std::optional<Process> process(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string stat = read_file(dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    Process p;
    p.pid = pid;
    p.zombie = stat[close + 2] == 'Z';
    const std::string cmdline = read_file(dir / "cmdline");
    p.program = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
    return p;
}

inline std::vector<Process> children_of(pid_t parent) {
    std::vector<Process> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: the state, then the parent's id.
        pid_t ppid = -1;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
        if (auto p = process(std::stoi(name))) found.push_back(*p);
    }
    return found;
}

// Whether `pid` still runs (a zombie has ended).
inline bool runs(pid_t pid) {
    auto p = process(pid);
    return p && !p->zombie;
}

// ---------------------------------------------------------------------------
// The suite's shared pieces: the JACK server, the screen, the scratch HOME
// with qtractor's settings and the installed plug-in.

class QtractorSuite : public ::testing::Test {
  public:
    static fs::path home() { return support::scratch_home(); }
    static fs::path clap_folder() { return home() / "clap"; }
    static fs::path sessions() { return home() / "sessions"; }
    static fs::path messages_log() { return home() / "qtractor-messages.log"; }
    static fs::path artifacts() { return fs::path(TONWICK_ARTIFACTS); }
    // The plug-in's error log, which also tells how long its editor took to
    // draw the page.
    static fs::path plugin_log() { return home() / "Library" / "Logs" / "Tonwick-errors.log"; }
    // The JACK server's sample rate; a session of another rate opens modified.
    static constexpr int SAMPLE_RATE = 48000;

    static Screen& screen() { return *screen_; }

  protected:
    static void SetUpTestSuite() {
        screen_ = new Screen;
        server_ = new jack_test::JackServer(TONWICK_JACKD, ::testing::TempDir());
        fs::create_directories(sessions());
        fs::create_directories(clap_folder());
        fs::copy_file(TONWICK_PLUGIN_PATH, clap_folder() / "Tonwick.clap",
                      fs::copy_options::overwrite_existing);
        // The editor program beside the plug-in's file, as an install puts it.
        fs::copy_file(TONWICK_EDITOR_PROGRAM, clap_folder() / "tonwick-editor",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(home() / "runtime");
        fs::permissions(home() / "runtime", fs::perms::owner_all);
        // Only this run's snapshots.
        fs::remove_all(artifacts());
        fs::create_directories(artifacts());
    }
    static void TearDownTestSuite() {
        // What qtractor said, kept beside the snapshots.
        std::error_code ec;
        fs::copy_file(messages_log(), artifacts() / "messages.log",
                      fs::copy_options::overwrite_existing, ec);
        fs::copy_file(plugin_log(), artifacts() / "Tonwick-errors.log",
                      fs::copy_options::overwrite_existing, ec);
        delete server_; // stops the server
        server_ = nullptr;
        delete screen_;
        screen_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(screen_->open()) << "no X display (run under xvfb-run)";
        ASSERT_TRUE(server_->answers())
            << "no JACK server of our own answered; its log: " << server_->log();
        // qtractor writes its settings back when it quits: each test starts
        // from the suite's own.
        write_settings();
    }

    // qtractor's own settings file: the plug-in's folder as its only CLAP
    // path, no automatic saves, and its messages written to a file the tests
    // read. `open_editor` is qtractor's "open the plug-in's editor" setting:
    // when set, adding a plug-in or double-clicking its entry opens the
    // plug-in's own editor; when not, the double click opens qtractor's form.
    static void write_settings(bool open_editor = false) {
        const fs::path conf = home() / ".config" / "rncbc.org" / "Qtractor.conf";
        write_file(conf, "[AutoSave]\n"
                         "Enabled=false\n"
                         "\n"
                         "[Options]\n"
                         "Logging\\MessagesLog=true\n"
                         "Logging\\MessagesLogPath=" +
                             messages_log().string() +
                             "\n"
                             "\n"
                             "[Plugins]\n"
                             "ClapPaths=" +
                             clap_folder().string() +
                             "\n"
                             "OpenEditor=" +
                             std::string(open_editor ? "true" : "false") +
                             "\n"
                             "\n"
                             "[Program]\n"
                             "Version=0.9.31\n");
    }

  private:
    static inline Screen* screen_ = nullptr;
    static inline jack_test::JackServer* server_ = nullptr;
};

// ---------------------------------------------------------------------------
// One run of qtractor on one session.

class Qtractor {
  public:
    explicit Qtractor(const fs::path& session) : session_(session) {
        const fs::path home = QtractorSuite::home();
        stderr_ = home / ("qtractor-" + session.stem().string() + ".stderr");
        messages_from_ = fs::exists(QtractorSuite::messages_log())
                             ? fs::file_size(QtractorSuite::messages_log())
                             : 0;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int err = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) {
                dup2(err, STDOUT_FILENO);
                dup2(err, STDERR_FILENO);
            }
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            execl(TONWICK_QTRACTOR, "qtractor", session.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Qtractor() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Qtractor(const Qtractor&) = delete;
    Qtractor& operator=(const Qtractor&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the session to be open: the engine's error dialog about the
    // missing ALSA sequencer is closed when it comes, then the main window
    // must show the session and qtractor must have said it opened it.
    bool open() {
        const std::string said = "Open session: \"" + session_.string() + "\"";
        return wait_until(
            [&] {
                if (auto error =
                        window([](const std::string& t) { return t.rfind("Error", 0) == 0; }))
                    QtractorSuite::screen().close(*error);
                return main_title().has_value() && messages().find(said) != std::string::npos;
            },
            STEP_LIMIT);
    }

    // The main window's title, once it shows the session: its file, or only
    // its name when qtractor wants it saved under a new file.
    std::optional<std::string> main_title() {
        for (const auto& [id, title] : QtractorSuite::screen().windows_of(pid_))
            if (is_main_title(title)) return title;
        return std::nullopt;
    }
    bool is_main_title(const std::string& title) const {
        return title.rfind(session_.string() + " ", 0) == 0 ||
               title.rfind(session_.stem().string() + " ", 0) == 0;
    }
    // Whether the title marks the session as modified; none without a title.
    std::optional<bool> modified() {
        auto title = main_title();
        if (!title) return std::nullopt;
        return title->find("[modified]") != std::string::npos;
    }
    // True when the session stays unmodified for `span`; false as soon as it
    // shows modified (or the window is gone).
    bool stays_unmodified(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (modified() != false) return false;
            std::this_thread::sleep_for(20ms);
        }
        return modified() == false;
    }

    // The first window of this qtractor whose title matches.
    std::optional<Window> window(const std::function<bool(const std::string&)>& matches) {
        for (const auto& [id, title] : QtractorSuite::screen().windows_of(pid_))
            if (matches(title)) return id;
        return std::nullopt;
    }
    std::optional<Window> wait_window(const std::function<bool(const std::string&)>& matches,
                                      std::chrono::milliseconds limit) {
        std::optional<Window> found;
        wait_until([&] { return (found = window(matches)).has_value(); }, limit);
        return found;
    }

    // What qtractor wrote to its messages since this run started.
    std::string messages() const {
        const std::string all = read_file(QtractorSuite::messages_log());
        // qtractor appends to its log; one that started the file anew is read whole.
        return messages_from_ <= all.size() ? all.substr(messages_from_) : all;
    }
    std::string error_output() const { return read_file(stderr_); }
    // Its windows, messages and error output, for a failure's message.
    std::string report() {
        std::string windows;
        for (const auto& [id, title] : QtractorSuite::screen().windows_of(pid_))
            windows += "  \"" + title + "\"\n";
        return "\n--- qtractor's windows:\n" + windows + "--- its messages:\n" + messages() +
               "\n--- its error output:\n" + error_output();
    }

    void signal(int number) { kill(pid_, number); }

    // Quits as a session manager does (SIGTERM) or as the user does (closing
    // the main window), and waits until qtractor has ended or asks whether
    // to save the changes; the question is left open.
    enum class QuitBy { signal, closing };
    struct Quit {
        std::optional<int> status; // none: still running
        bool asked = false;        // the save question came
    };
    Quit quit(QuitBy how) {
        if (how == QuitBy::signal) {
            signal(SIGTERM);
        } else if (auto main = window([&](const std::string& t) { return is_main_title(t); })) {
            QtractorSuite::screen().close(*main);
        }
        Quit outcome;
        wait_until(
            [&] {
                outcome.asked = window(is_quit_question).has_value();
                return reaped() || outcome.asked;
            },
            STEP_LIMIT);
        outcome.status = status_;
        return outcome;
    }
    static bool is_quit_question(const std::string& title) {
        return title.rfind("Warning", 0) == 0;
    }
    bool running() { return !reaped(); }
    // The exit status once the process ended within `limit` (-1: ended by a
    // signal); none while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        wait_until([&] { return reaped(); }, limit);
        return status_;
    }

    // A snapshot of the screen in build/qtractor-artifacts/ (a window that
    // has just come is given a moment to draw itself).
    void snapshot(const std::string& name) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(QtractorSuite::screen().snapshot(QtractorSuite::artifacts() / (name + ".png")))
            << name;
    }

  private:
    bool reaped() {
        if (status_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    fs::path session_;
    fs::path stderr_;
    std::size_t messages_from_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// ---------------------------------------------------------------------------
// Sessions

// One parameter of the plug-in as qtractor keeps it in a session: its index,
// name and value (qtractor writes the value with six significant digits).
struct SessionParam {
    std::uint32_t index = 0;
    std::string name;
    double value = 0.0;
};

// Base-64 of bytes as qtractor keeps a plug-in's state: compressed as Qt's
// qCompress does (the length as four bytes, most significant first, then a
// zlib stream).
inline std::string qt_compressed_base64(const std::vector<std::uint8_t>& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string packed(4 + size, '\0');
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i)
        packed[i] = static_cast<char>(n >> (24 - 8 * i));
    compress2(reinterpret_cast<Bytef*>(packed.data() + 4), &size, bytes.data(),
              static_cast<uLong>(bytes.size()), 9);
    packed.resize(4 + size);
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < packed.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(packed[i]) << 16) |
                           (static_cast<unsigned char>(packed[i + 1]) << 8) |
                           static_cast<unsigned char>(packed[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(ALPHABET[(v >> k) & 63]);
    }
    if (i < packed.size()) {
        unsigned v = static_cast<unsigned char>(packed[i]) << 16;
        if (i + 1 < packed.size()) v |= static_cast<unsigned char>(packed[i + 1]) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(i + 1 < packed.size() ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

inline std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// A session named `name` in sessions/name/ with one MIDI track whose only
// plug-in is Tonwick, holding `state` (the blob of the plug-in's state
// extension) and `params`, as qtractor 0.9.31 writes one. Returns the
// session file.
inline fs::path write_session(const std::string& name, const std::vector<std::uint8_t>& state,
                              const std::vector<SessionParam>& params,
                              int sample_rate = QtractorSuite::SAMPLE_RATE) {
    const fs::path folder = QtractorSuite::sessions() / name;
    const fs::path file = folder / (name + ".qtr");
    std::string list;
    for (const SessionParam& p : params) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(static_cast<float>(p.value)));
        list += "      <param index=\"" + std::to_string(p.index) + "\" name=\"" +
                xml_escaped(p.name) + "\">" + value + "</param>\n";
    }
    const std::string bus_common = "    <monitor>0</monitor>\n"
                                   "    <input-gain>1</input-gain>\n"
                                   "    <input-panning>0</input-panning>\n"
                                   "    <input-controllers/>\n"
                                   "    <input-plugins/>\n"
                                   "    <input-connects/>\n"
                                   "    <output-gain>1</output-gain>\n"
                                   "    <output-panning>0</output-panning>\n"
                                   "    <output-controllers/>\n"
                                   "    <output-plugins/>\n"
                                   "    <output-connects/>\n";
    std::string xml = "<!DOCTYPE qtractorSession>\n"
                      "<session version=\"Qtractor 0.9.31\" name=\"" +
                      name +
                      "\">\n"
                      " <properties>\n"
                      "  <directory>" +
                      xml_escaped(folder.string()) +
                      "</directory>\n"
                      "  <description></description>\n"
                      "  <sample-rate>" +
                      std::to_string(sample_rate) +
                      "</sample-rate>\n"
                      "  <tempo>120</tempo>\n"
                      "  <ticks-per-beat>960</ticks-per-beat>\n"
                      "  <beats-per-bar>4</beats-per-bar>\n"
                      "  <beat-divisor>2</beat-divisor>\n"
                      " </properties>\n"
                      " <state>\n"
                      "  <loop-start>0</loop-start>\n"
                      "  <loop-end>0</loop-end>\n"
                      "  <punch-in>0</punch-in>\n"
                      "  <punch-out>0</punch-out>\n"
                      " </state>\n"
                      " <files>\n"
                      "  <audio-list/>\n"
                      "  <midi-list/>\n"
                      " </files>\n"
                      " <devices>\n"
                      "  <audio-engine>\n"
                      "   <audio-control>\n"
                      "    <transport-mode>duplex</transport-mode>\n"
                      "    <timebase>1</timebase>\n"
                      "   </audio-control>\n"
                      "   <audio-bus mode=\"duplex\" name=\"Master\">\n"
                      "    <channels>2</channels>\n"
                      "    <auto-connect>1</auto-connect>\n" +
                      bus_common +
                      "   </audio-bus>\n"
                      "  </audio-engine>\n"
                      "  <midi-engine>\n"
                      "   <midi-control>\n"
                      "    <mmc-mode>duplex</mmc-mode>\n"
                      "    <mmc-device>127</mmc-device>\n"
                      "    <spp-mode>duplex</spp-mode>\n"
                      "    <clock-mode>none</clock-mode>\n"
                      "   </midi-control>\n"
                      "   <midi-bus mode=\"duplex\" name=\"Master\">\n" +
                      bus_common +
                      "   </midi-bus>\n"
                      "  </midi-engine>\n"
                      " </devices>\n"
                      " <tracks>\n"
                      "  <track type=\"midi\" name=\"Track 1\">\n"
                      "   <properties>\n"
                      "    <input-bus>Master</input-bus>\n"
                      "    <output-bus>Master</output-bus>\n"
                      "    <midi-omni>0</midi-omni>\n"
                      "    <midi-channel>0</midi-channel>\n"
                      "    <midi-bank-sel-method>0</midi-bank-sel-method>\n"
                      "    <midi-drums>0</midi-drums>\n"
                      "   </properties>\n"
                      "   <state>\n"
                      "    <mute>0</mute>\n"
                      "    <solo>0</solo>\n"
                      "    <record>0</record>\n"
                      "    <monitor>0</monitor>\n"
                      "    <gain>1</gain>\n"
                      "    <panning>0</panning>\n"
                      "   </state>\n"
                      "   <controllers/>\n"
                      "   <clips/>\n"
                      "   <plugins>\n"
                      "    <plugin type=\"CLAP\">\n"
                      "     <filename>" +
                      xml_escaped((QtractorSuite::clap_folder() / "Tonwick.clap").string()) +
                      "</filename>\n"
                      "     <index>0</index>\n"
                      "     <label>Tonwick</label>\n"
                      "     <preset></preset>\n"
                      "     <direct-access-param>-1</direct-access-param>\n"
                      "     <activated>1</activated>\n"
                      "     <configs>\n"
                      "      <config key=\"state\">" +
                      qt_compressed_base64(state) +
                      "</config>\n"
                      "     </configs>\n"
                      "     <params>\n" +
                      list +
                      "     </params>\n"
                      "     <controllers/>\n"
                      "    </plugin>\n"
                      "    <audio-output-bus>0</audio-output-bus>\n"
                      "    <audio-output-auto-connect>1</audio-output-auto-connect>\n"
                      "   </plugins>\n"
                      "  </track>\n"
                      " </tracks>\n"
                      "</session>\n";
    write_file(file, xml);
    return file;
}

} // namespace qtractor_test
