// The whole standalone program on real ports: a private JACK server with the
// dummy driver, a peer with a keyboard's source port and an instrument's
// sink port, a scratch home holding a settings file, and the virtual X
// server this test runs under. The check run prints its lines, writes its
// snapshots, voices the chord the peer plays and leaves the settings file as
// it was; a program told to stop (SIGTERM) saves first and releases the
// notes it sounds; a plug-in without an editor still voices MIDI, and one
// that cannot be created ends the program at once.

#include "jack_fixture.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace jack_test;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Width and height of a PNG file; nothing when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
    const std::string b = read_all(path);
    if (b.size() < 33 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
        return v;
    };
    // The last chunk must be IEND: a file cut short is no valid snapshot.
    if (b.compare(b.size() - 8, 4, "IEND") != 0) return std::nullopt;
    return std::make_pair(be32(16), be32(20));
}

// The share of a PNG's pixels that are pure black: what a window lying over
// another leaves in a shot taken from the screen.
double black_share(const fs::path& path) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    double share = 1;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        const int width = cairo_image_surface_get_width(image);
        const int height = cairo_image_surface_get_height(image);
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        std::size_t black = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel = 0;
                std::memcpy(&pixel, data + y * stride + x * 4, 4);
                black += (pixel & 0xFFFFFF) == 0;
            }
        share = width * height > 0 ? static_cast<double>(black) / (width * height) : 1;
    }
    cairo_surface_destroy(image);
    return share;
}

// How many colours a PNG shows, counted up to `enough`: a drawn page has a
// good many, a window painted with its background alone only a few.
std::size_t colours(const fs::path& path, std::size_t enough) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    std::vector<std::uint32_t> seen;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        for (int y = 0; y < cairo_image_surface_get_height(image) && seen.size() < enough; ++y)
            for (int x = 0; x < cairo_image_surface_get_width(image) && seen.size() < enough; ++x) {
                std::uint32_t pixel = 0;
                std::memcpy(&pixel, data + y * stride + x * 4, 4);
                if (std::find(seen.begin(), seen.end(), pixel & 0xFFFFFF) == seen.end())
                    seen.push_back(pixel & 0xFFFFFF);
            }
    }
    cairo_surface_destroy(image);
    return seen.size();
}

// The process of the given name whose parent is `parent`; 0 when none is.
pid_t child_named(pid_t parent, const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        // A process that ends between the listing and the read has no stat
        // left to read (the read fails rather than coming back empty): it is
        // nobody's child any more.
        std::string stat;
        try {
            stat = read_all(entry.path() / "stat");
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // pid (comm) state ppid ...
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

// One run of a program, its standard output read line by line as it comes.
class Program {
  public:
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& stderr_file) {
        int out[2];
        if (pipe(out) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(out[1], STDOUT_FILENO);
            const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            for (const auto& [name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Reads until a line starting with `prefix` came, the output ends or
    // `limit` passes.
    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const std::string& l : lines)
                if (l.rfind(prefix, 0) == 0) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(left)) return false;
        }
    }
    // The exit status (-1 when it did not end in time and was killed, or died
    // of a signal).
    int wait_exit(std::chrono::milliseconds limit) {
        while (read_some(limit)) {
        }
        if (!wait_until([this] { return reaped(); }, limit)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
        }
        return *status_;
    }
    pid_t pid() const { return pid_; }

    std::vector<std::string> lines;

  private:
    bool read_some(std::chrono::milliseconds limit) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }
    bool reaped() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string partial_;
    std::optional<int> status_;
};

constexpr const char* SINK = "synth-a";

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Rect& r) {
        return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    }
};

// The program's main window on the virtual X server, found by its title
// among the top-level windows, once it is mapped.
class MainWindow {
  public:
    MainWindow() : display_(XOpenDisplay(nullptr)) {
        // The program's windows come and go while they are looked at.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~MainWindow() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    bool find(std::chrono::milliseconds limit) {
        return display_ != nullptr &&
               wait_until([this] { return (window_ = titled("Tonwick")) != 0; }, limit);
    }
    // Ctrl+Q typed with the pointer over the window's content (the editor).
    void press_quit_key() {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window_, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), a.width / 2,
                              a.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode q = XKeysymToKeycode(display_, XK_q);
        XTestFakeKeyEvent(display_, control, True, CurrentTime);
        XTestFakeKeyEvent(display_, q, True, CurrentTime);
        XTestFakeKeyEvent(display_, q, False, CurrentTime);
        XTestFakeKeyEvent(display_, control, False, CurrentTime);
        XFlush(display_);
    }
    // What a window manager sends when the user closes the window.
    void close() {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window_;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window_, False, NoEventMask, &e);
        XFlush(display_);
    }

    // The content's rectangle in root coordinates.
    Rect content() {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window_, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }

  private:
    Window titled(const char* title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) ==
            0)
            return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            char* name = nullptr;
            XWindowAttributes a{};
            if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                if (std::strcmp(name, title) == 0 &&
                    XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    Display* display_;
    Window window_ = 0;
};

// A settings file as a user's earlier run left it: a position, a key of a
// newer version, and the peer's ports chosen.
std::string seeded_settings(const std::string& window_x = "40") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
           "<PROPERTIES>\r\n"
           "  <VALUE name=\"windowX\" val=\"" +
           window_x +
           "\"/>\r\n"
           "  <VALUE name=\"windowY\" val=\"30\"/>\r\n"
           "  <VALUE name=\"fromANewerVersion\" val=\"kept\"/>\r\n"
           "  <VALUE name=\"audioSetup\">\r\n"
           "    <DEVICESETUP deviceType=\"CoreAudio\" audioOutputDeviceName=\"\" "
           "audioInputDeviceName=\"\" audioDeviceRate=\"0.0\" audioDeviceBufferSize=\"0\" "
           "defaultMidiOutput=\"peer:synth-a\" defaultMidiOutputDevice=\"\">\r\n"
           "      <MIDIINPUT name=\"peer:keys\" identifier=\"\"/>\r\n"
           "    </DEVICESETUP>\r\n"
           "  </VALUE>\r\n"
           "</PROPERTIES>\r\n";
}

class StandaloneProgram : public JackSuite {
  protected:
    void SetUp() override {
        JackSuite::SetUp();
        if (HasFatalFailure()) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(::testing::TempDir()) /
               ("tonwick-standalone-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(home() / "Library" / "Logs");
        fs::create_directories(snapshots());
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path snapshots() const { return dir_ / "snapshots"; }
    fs::path settings_file() const {
        return home() / "Library" / "Application Support" / "Tonwick.settings";
    }
    fs::path stderr_file() const { return dir_ / "stderr.txt"; }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home().string()}, {"NO_AT_BRIDGE", "1"}};
    }
    std::map<std::string, std::string> check_environment() const {
        auto env = environment();
        env["TWK_STANDALONE_CHECK"] = snapshots().string();
        env["TWK_TEST_MIDI_IN"] = Peer::port("keys");
        env["TWK_TEST_MIDI_OUT"] = Peer::port(SINK);
        // Plays a key on the page's input keyboard for a moment, through the
        // bridge as the page's keyboard does (no answer is waited for).
        env["TWK_TEST_JS"] = "{ const call = (name, params) => window.__JUCE__.backend.emitEvent("
                             "'__juce__invoke', {name, params, resultId: -1});"
                             "call('noteOn', [true, 48, 100]);"
                             "setTimeout(() => call('noteOff', [true, 48]), 300); }";
        return env;
    }

    // Once the program's ports are connected to the peer, the chord: pressed,
    // held until voiced notes arrive, released.
    void play_chord(bool release = true, int sink = 0) {
        ASSERT_TRUE(wait_until(
            [&] { return peer_->source_connected() && peer_->sink_connected(sink); }, 60s))
            << "the program's ports never connected to the peer";
        // A new connection carries messages only once the server's graph has
        // it, which a loaded machine may take a while for: a chord that was
        // not voiced is released and played again.
        const std::vector<Bytes> press = {note_on(60), note_on(64), note_on(67)};
        const std::vector<Bytes> lift = {note_off(60), note_off(64), note_off(67)};
        bool voiced = false;
        for (int attempt = 0; attempt < 5 && !voiced; ++attempt) {
            std::this_thread::sleep_for(100ms);
            peer_->play(press);
            voiced = wait_until([&] { return heard(peer_->received(), sink).note_ons >= 3; }, 2s);
            if (!voiced) peer_->play(lift);
        }
        ASSERT_TRUE(voiced) << "no voiced chord reached the sink";
        if (release) peer_->play(lift);
    }

    std::string errors() const { return read_all(stderr_file()); }

    fs::path dir_;
};

TEST_F(StandaloneProgram, TheCheckRunReportsSnapshotsVoicesAndLeavesTheSettingsAlone) {
    write_all(settings_file(), seeded_settings());
    Program program({TONWICK_STANDALONE}, check_environment(), stderr_file());
    ASSERT_TRUE(program.wait_for_line("opened: ", 60s)) << errors();
    play_chord();
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();

    // The editor's size as this home's (absent) view settings give it.
    const std::vector<std::string> expected = {
        R"(MIDI inputs available: ["peer:keys"])",
        R"(MIDI outputs available: ["peer:synth-a", "peer:synth-b"])",
        R"(opened: inputs ["peer:keys"], output "peer:synth-a")",
        "audio output: JACK at 48000 Hz, buffer 512",
        R"(MIDI inputs enabled: ["peer:keys"]; MIDI output: "peer:synth-a")",
        "window content: 920x760",
        "editor view: 920x760",
    };
    EXPECT_EQ(program.lines, expected) << errors();

    EXPECT_EQ(png_size(snapshots() / "standalone-editor.png"), std::make_pair(920u, 760u));
    // The editor alone: no other window over it when it was shot.
    EXPECT_LT(black_share(snapshots() / "standalone-editor.png"), 0.01);
    const auto settings = png_size(snapshots() / "standalone-settings.png");
    ASSERT_TRUE(settings.has_value()) << "no settings snapshot";
    EXPECT_EQ(settings->first, 460u);
    EXPECT_GE(settings->second, 100u);
    // Kept for a person to look at what the player sees.
    fs::create_directories(TONWICK_ARTIFACTS);
    for (const char* name : {"standalone-editor.png", "standalone-settings.png"})
        fs::copy_file(snapshots() / name, fs::path(TONWICK_ARTIFACTS) / name,
                      fs::copy_options::overwrite_existing);

    const Heard sink = heard(peer_->received(), 0);
    EXPECT_GE(sink.note_ons, 3);
    EXPECT_TRUE(sink.hanging().empty()) << sink.hanging().size() << " notes left sounding";

    EXPECT_EQ(read_all(settings_file()), seeded_settings());
    // Nothing else was written beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()),
                            fs::directory_iterator()),
              1);
}

// On a busy machine the editor's program may not have drawn its page by the
// time the check run shoots it: the run waits for the page (here the program
// is held stopped for seconds as it starts) rather than shooting a black
// window.
TEST_F(StandaloneProgram, TheCheckRunWaitsForAnEditorThatIsLateToDrawItsPage) {
    write_all(settings_file(), seeded_settings());
    Program program({TONWICK_STANDALONE}, check_environment(), stderr_file());
    pid_t editor = 0;
    ASSERT_TRUE(wait_until(
        [&] { return (editor = child_named(program.pid(), "tonwick-editor")) != 0; }, 60s))
        << errors();
    kill(editor, SIGSTOP);
    std::this_thread::sleep_for(6s); // past the moment the editor is shot on time
    kill(editor, SIGCONT);
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();

    EXPECT_NE(std::find(program.lines.begin(), program.lines.end(), "editor view: 920x760"),
              program.lines.end())
        << errors();
    const fs::path shot = snapshots() / "standalone-editor.png";
    EXPECT_EQ(png_size(shot), std::make_pair(920u, 760u));
    EXPECT_LT(black_share(shot), 0.01);
    EXPECT_GE(colours(shot, 64), 64u) << "the editor was shot before its page showed";
}

TEST_F(StandaloneProgram, AStopSignalSavesFirstAndReleasesTheNotesItSounds) {
    write_all(settings_file(), seeded_settings());
    Program program({TONWICK_STANDALONE}, environment(), stderr_file());
    play_chord(false); // keys still held when the signal comes
    ASSERT_FALSE(heard(peer_->received(), 0).hanging().empty());
    kill(program.pid(), SIGTERM);
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();

    const Heard sink = heard(peer_->received(), 0);
    EXPECT_TRUE(sink.hanging().empty()) << sink.hanging().size() << " notes left sounding";

    const std::string saved = read_all(settings_file());
    for (const char* part :
         {"name=\"windowX\" val=\"40\"", "name=\"windowY\" val=\"30\"",
          "name=\"fromANewerVersion\" val=\"kept\"", "name=\"filterState\" val=\"",
          "defaultMidiOutput=\"peer:synth-a\"", "<MIDIINPUT name=\"peer:keys\"",
          // On JACK, the audio choice for running without it is kept.
          "audioOutputDeviceName=\"\"", "audioDeviceRate=\"0.0\""})
        EXPECT_NE(saved.find(part), std::string::npos) << part << " missing from:\n" << saved;
}

// Ctrl+Q with the editor under the pointer, and closing the window, quit and
// save. The window opens where it was (and is saved there again); a stored
// position on no monitor is ignored and the window centred on the
// 1600x1280 screen.
TEST_F(StandaloneProgram, TheQuitKeyAndClosingTheWindowQuitAndSave) {
    for (const bool key : {true, false}) {
        SCOPED_TRACE(key ? "Ctrl+Q" : "window closed");
        fs::remove(settings_file());
        write_all(settings_file(), seeded_settings(key ? "40" : "5000"));
        Program program({TONWICK_STANDALONE}, environment(), stderr_file());
        MainWindow window;
        ASSERT_TRUE(window.find(60s)) << errors();
        ASSERT_TRUE(wait_until([] { return peer_->sink_connected(0); }, 30s));
        // The editor program embeds its page in the window a moment later;
        // a key pressed while it takes the focus may land in neither.
        const fs::path log = home() / "Library" / "Logs" / "Tonwick-errors.log";
        ASSERT_TRUE(
            wait_until([&] { return read_all(log).find("page drawn") != std::string::npos; }, 60s))
            << errors();
        if (key)
            window.press_quit_key();
        else
            window.close();
        ASSERT_EQ(program.wait_exit(60s), 0) << errors();
        const std::string saved = read_all(settings_file());
        EXPECT_NE(saved.find("name=\"filterState\" val=\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("audioOutputDeviceName=\"\""), std::string::npos) << saved;
        const std::string position =
            key ? "name=\"windowX\" val=\"40\"/>\r\n  <VALUE name=\"windowY\" val=\"30\"/>"
                : "name=\"windowX\" val=\"340\"/>\r\n  <VALUE name=\"windowY\" val=\"260\"/>";
        EXPECT_NE(saved.find(position), std::string::npos) << saved;
    }
}

// The editor's panel applies a setup during a check run while the settings
// window is open: the output moves (on JACK without re-activating the
// plug-in), the settings window shows the new setup, and the settings file
// is still left alone.
TEST_F(StandaloneProgram, AnApplyFromTheEditorsPanelInACheckRunWritesNothing) {
    write_all(settings_file(), seeded_settings());
    Program program({TONWICK_STANDALONE_VARIANT, "panel-apply"}, check_environment(),
                    stderr_file());
    ASSERT_TRUE(program.wait_for_line("opened: ", 60s)) << errors();
    ASSERT_TRUE(
        wait_until([&] { return errors().find("panel apply: ") != std::string::npos; }, 60s))
        << errors();
    play_chord(true, 1);
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();

    EXPECT_NE(errors().find("settings page shows peer:synth-b\n"), std::string::npos) << errors();
    EXPECT_NE(errors().find("settings page engine: JACK\n"), std::string::npos) << errors();
    EXPECT_NE(errors().find("reply shows peer:synth-b"), std::string::npos) << errors();
    EXPECT_EQ(errors().find("re-entrant answers"), std::string::npos) << errors();
    for (int sink : {0, 1})
        EXPECT_TRUE(heard(peer_->received(), sink).hanging().empty()) << sink;
    EXPECT_GE(heard(peer_->received(), 1).note_ons, 3);
    EXPECT_EQ(read_all(settings_file()), seeded_settings());
}

// No JACK server and no sound card: the program runs on its internal clock
// and its settings page says so; the panel's apply re-activates the plug-in,
// calls back into the application while it works answer neutrally, and the
// apply runs once although its first reply did not fit.
TEST_F(StandaloneProgram, WithoutAJackServerTheInternalClockRunsAndThePageSaysSo) {
    write_all(settings_file(), seeded_settings());
    auto env = check_environment();
    env["JACK_DEFAULT_SERVER"] = server_->name() + "-none";
    Program program({TONWICK_STANDALONE_VARIANT, "panel-apply"}, env, stderr_file());
    ASSERT_TRUE(wait_until(
        [&] { return errors().find("settings page engine: ") != std::string::npos; }, 60s))
        << errors();
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();
    EXPECT_NE(errors().find("settings page engine: internal clock — no audio device\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("re-entrant answers: settings null (5), resize false\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(errors().find("re-entrant answers"), errors().rfind("re-entrant answers"))
        << errors();
    EXPECT_NE(std::find(program.lines.begin(), program.lines.end(),
                        "audio output: internal clock at 48000 Hz, buffer 512"),
              program.lines.end())
        << ::testing::PrintToString(program.lines);
    EXPECT_FALSE(peer_->source_connected());
    EXPECT_EQ(read_all(settings_file()), seeded_settings());
}

// The editor asks for a bigger window: the window grows with its top-left
// corner in place, and the editor is told the new size.
TEST_F(StandaloneProgram, AResizeRequestKeepsTheTopEdgeAndResizesTheEditor) {
    write_all(settings_file(), seeded_settings());
    Program program({TONWICK_STANDALONE_VARIANT, "resize"}, check_environment(), stderr_file());
    MainWindow window;
    ASSERT_TRUE(window.find(60s)) << errors();
    ASSERT_TRUE(wait_until(
        [&] {
            return window.content() == Rect{40, 30, 920, 760};
        },
        30s))
        << window.content();
    ASSERT_TRUE(
        wait_until([&] { return errors().find("resize answered") != std::string::npos; }, 60s))
        << errors();
    EXPECT_NE(errors().find("resize answered true"), std::string::npos) << errors();
    EXPECT_TRUE(wait_until(
        [&] {
            return window.content() == Rect{40, 30, 1104, 912};
        },
        30s))
        << window.content();
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();
    for (const char* line : {"window content: 1104x912", "editor view: 1104x912"})
        EXPECT_NE(std::find(program.lines.begin(), program.lines.end(), line), program.lines.end())
            << line;
}

TEST_F(StandaloneProgram, APluginWithoutAnEditorStillVoicesMidi) {
    Program program({TONWICK_STANDALONE_VARIANT, "no-editor"}, check_environment(), stderr_file());
    ASSERT_TRUE(program.wait_for_line("opened: ", 60s)) << errors();
    play_chord();
    ASSERT_EQ(program.wait_exit(60s), 0) << errors();
    const std::string snapshot = (snapshots() / "standalone-editor.png").string();
    for (const std::string& line :
         {std::string("window content: 920x664"), "no web view for " + snapshot})
        EXPECT_NE(std::find(program.lines.begin(), program.lines.end(), line), program.lines.end())
            << line;
    for (const std::string& line : program.lines)
        EXPECT_NE(line.rfind("editor view: ", 0), 0u) << line;
    const Heard sink = heard(peer_->received(), 0);
    EXPECT_GE(sink.note_ons, 3);
    EXPECT_TRUE(sink.hanging().empty());
    EXPECT_NE(errors().find("the editor is not available"), std::string::npos) << errors();
}

TEST_F(StandaloneProgram, APluginThatCannotBeCreatedEndsTheProgramWithAMessage) {
    Program program({TONWICK_STANDALONE_VARIANT, "no-plugin"}, check_environment(), stderr_file());
    EXPECT_EQ(program.wait_exit(60s), 1);
    EXPECT_TRUE(program.lines.empty());
    EXPECT_EQ(errors(), "tonwick_standalone: the plug-in could not be created\n");
    EXPECT_FALSE(fs::exists(settings_file()));
}

} // namespace
