// The remote toolkit over a fake editor program (fake_editor.cpp): the
// program is started with its end of the socket and nothing else of ours,
// its view's events arrive through pump, and a program that dies, hangs or
// sends what it must not is killed, reaped, logged and started again within
// its limits; nothing is left behind. Then the same through the plug-in, as
// a host with "clap.posix-fd-support" drives it.

#include "editor_fakes.h"

#include "http_client.h"
#include "program.h"
#include "remote.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

using namespace std::chrono_literals;

using fakes::error_lines;
using fakes::lines_holding;

// No child of this process, running or a zombie.
bool no_children() {
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) return false;
    DIR* proc = opendir("/proc");
    bool none = true;
    while (dirent* e = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) none = false;
    }
    closedir(proc);
    return none;
}

struct Events : editor::ViewEvents {
    std::vector<std::string> seen; // "started", "finished", "died", "drawn", "message:<text>"
    void on_message(std::string_view text) override {
        seen.push_back("message:" + std::string(text));
    }
    void on_load_started() override { seen.push_back("started"); }
    void on_load_finished() override { seen.push_back("finished"); }
    void on_web_process_died() override { seen.push_back("died"); }
    void on_drawn() override { seen.push_back("drawn"); }
    std::size_t count(const std::string& what) const {
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what));
    }
};

class Remote : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(no_children()) << "a child left by an earlier test"; }
    void TearDown() override {
        view.reset();
        kit.reset();
        EXPECT_TRUE(no_children());
    }
    // Pumps until `done` holds, for ten seconds at most: a sanitizer build on
    // a busy machine starts and stops the program slowly.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            kit->pump();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Scripts for a program that reads nothing, until its queue is full.
    void overflow() {
        const std::string script(9u << 20, 'x');
        for (int i = 0; i < 4 && kit->pid() != -1; ++i)
            view->evaluate(script);
        ASSERT_EQ(kit->pid(), -1);
    }
    void open() {
        ASSERT_TRUE(kit->start(editor::services()));
        editor::ViewConfig config;
        config.parent = 0x400001;
        config.width = 920;
        config.height = 760;
        config.background = 0x050608;
        config.start_url = "juce://juce.backend/";
        config.scripts = {"init();"};
        std::string error;
        view = kit->create_view(config, events, error);
        ASSERT_TRUE(view) << error;
        ASSERT_TRUE(pump_until([&] { return events.count("drawn") == 1; }));
    }

    std::unique_ptr<editor::RemoteToolkit> kit =
        std::make_unique<editor::RemoteToolkit>(TONWICK_FAKE_EDITOR);
    Events events;
    std::unique_ptr<editor::WebView> view;
};

} // namespace

TEST_F(Remote, TheProgramGetsItsSocketAloneAndTheViewsEventsArrive) {
    const std::string record = (fakes::ScratchHome::home / "record.txt").string();
    setenv("TONWICK_FAKE_EDITOR_RECORD", record.c_str(), 1);
    struct sigaction before[32];
    for (int s = 1; s < 32; ++s)
        sigaction(s, nullptr, &before[s]);
    open();
    unsetenv("TONWICK_FAKE_EDITOR_RECORD");
    EXPECT_EQ(events.seen, (std::vector<std::string>{"started", "finished", "drawn"}));
    EXPECT_EQ(view->uri(), "juce://juce.backend/");

    std::ifstream in(record);
    std::string args, ppid, fds;
    std::getline(in, args);
    std::getline(in, ppid);
    std::getline(in, fds);
    EXPECT_EQ(args, std::string(TONWICK_FAKE_EDITOR) + " --socket 3 --parent-pid " +
                        std::to_string(getpid()));
    EXPECT_EQ(ppid, "ppid " + std::to_string(getpid()));
    EXPECT_EQ(fds, "fds 0 1 2 3") << "no descriptor of the host's reaches the program";

    view->evaluate("hello");
    ASSERT_TRUE(pump_until([&] { return events.count("message:hello") == 1; }));
    view->set_size(1000, 826);

    // Its log lines land in the plug-in's logs.
    view->evaluate("log");
    ASSERT_TRUE(pump_until([&] { return lines_holding(error_lines(), "fake fault") == 1; }));
    EXPECT_EQ(lines_holding(error_lines(), "2.0.1 fake error line"), 1u);

    // The host's signal handlers are as they were.
    for (int s = 1; s < 32; ++s) {
        struct sigaction now {};
        sigaction(s, nullptr, &now);
        EXPECT_EQ(now.sa_handler, before[s].sa_handler) << "signal " << s;
    }
}

// Each way a program goes wrong: killed and reaped, one line in the error
// log, the view told as of a web-process death, and a new program that
// shows the page again.
TEST_F(Remote, AProgramThatGoesWrongIsLoggedAndStartedAgain) {
    const struct Case {
        const char* command;
        const char* logged;
    } cases[] = {
        {"die", "the editor program ended (exit status 3): its socket closed"},
        {"kill", "the editor program ended (signal SIGKILL): its socket closed"},
        {"oversize", "it sent a message too long or of no known kind"},
        {"malformed", "it sent a malformed message"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const pid_t first = kit->pid();
        events.seen.clear();
        view->evaluate(c.command);
        ASSERT_TRUE(pump_until([&] { return events.count("died") == 1; }));
        EXPECT_EQ(kit->pid(), -1);
        EXPECT_EQ(view->uri(), "");
        EXPECT_EQ(lines_holding(error_lines(), c.logged), 1u);
        ASSERT_TRUE(kit->restart_due());
        kit->restart_now_for_test();
        ASSERT_TRUE(pump_until([&] { return events.count("drawn") == 1; }));
        EXPECT_NE(kit->pid(), first);
        EXPECT_EQ(events.seen, (std::vector<std::string>{"died", "started", "finished", "drawn"}))
            << "the page loads again";
    }
    // The restarts so far (moved to now by the test) fill the minute: the
    // next one waits for it.
    view->evaluate("die");
    ASSERT_TRUE(pump_until([&] { return kit->pid() == -1; }));
    ASSERT_TRUE(kit->restart_due());
    EXPECT_GT(*kit->restart_due(), std::chrono::steady_clock::now() + 50s)
        << "no more than " << editor::MAX_STARTS_PER_MINUTE << " starts a minute";
}

TEST_F(Remote, AProgramThatStopsReadingIsKilledWhenItsQueueIsFull) {
    open();
    view->evaluate("hang");
    const std::string script(1 << 20, 'x');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && kit->pid() != -1; ++i) {
        view->evaluate(script); // never blocks
        kit->pump();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(kit->pid(), -1) << "killed";
    EXPECT_EQ(lines_holding(error_lines(), "(signal SIGKILL): it stopped reading"), 1u);
    kit->pump();
    EXPECT_EQ(events.count("died"), 1u);
}

TEST_F(Remote, EndingTheToolkitLeavesNoProcessEvenWhenTheProgramHangs) {
    open();
    view->evaluate("hang");
    kit->pump();
    view.reset();
    const auto started = std::chrono::steady_clock::now();
    kit.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(no_children());
}

TEST_F(Remote, DragsAndPanelsAreAnsweredLaterAndFalseWhenTheProgramDiesFirst) {
    open();
    std::vector<bool> drags;
    std::vector<std::optional<std::string>> panels;
    view->begin_file_drag("/tmp/take.mid", [&](bool started) { drags.push_back(started); });
    view->begin_file_drag("", [&](bool started) { drags.push_back(started); });
    editor::FilePanel panel;
    panel.folder = "/home/a";
    panel.extension = "xml";
    view->show_file_panel(panel, [&](std::optional<std::string> p) { panels.push_back(p); });
    EXPECT_TRUE(drags.empty()) << "answered from the pump, never inside the call";
    ASSERT_TRUE(pump_until([&] { return drags.size() == 2 && panels.size() == 1; }));
    EXPECT_EQ(drags, (std::vector<bool>{true, false}));
    EXPECT_EQ(panels[0], std::optional<std::string>("/home/a/chosen.xml"));

    view->evaluate("hang");
    kit->pump();
    view->begin_file_drag("/tmp/take.mid", [&](bool started) { drags.push_back(started); });
    overflow();
    EXPECT_EQ(drags.size(), 2u);
    kit->pump();
    EXPECT_EQ(drags, (std::vector<bool>{true, false, false}));
}

TEST_F(Remote, TheUpdateChecksRequestsGoThroughTheProgram) {
    auto client = kit->http_client();
    // Without a program, a request fails at once.
    EXPECT_FALSE(client->get("https://example.org/a", {}));
    open();
    std::optional<update::HttpResponse> answer;
    std::thread worker([&] { answer = client->get("https://example.org/v", {{"Accept", "x"}}); });
    const bool answered = pump_until([&] { return answer.has_value(); });
    worker.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "got https://example.org/v");

    // A program that hangs takes its requests with it when it dies.
    view->evaluate("hang");
    std::optional<update::HttpResponse> lost{update::HttpResponse{}};
    bool returned = false;
    std::thread waiting([&] {
        lost = client->get("https://example.org/w", {});
        returned = true;
    });
    for (int i = 0; i < 50; ++i) {
        kit->pump();
        std::this_thread::sleep_for(2ms);
    }
    overflow();
    waiting.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(lost);
}

TEST_F(Remote, AProgramThatCannotStartIsRefusedWithOneLogLine) {
    kit = std::make_unique<editor::RemoteToolkit>("/nonexistent/tonwick-editor");
    EXPECT_FALSE(kit->start(editor::services()));
    EXPECT_EQ(lines_holding(error_lines(),
                            "the editor program could not be started: /nonexistent/tonwick-editor"),
              1u);
}

// ---------------------------------------------------------------------------
// Through the plug-in, as a host that watches descriptors drives it.

TEST_F(Remote, TheHostWatchesTheProgramsSocketFromCreateToDestroy) {
    note_main_thread();
    editor::use_toolkit(editor::ToolkitMaker(
        [] { return std::make_unique<editor::RemoteToolkit>(TONWICK_FAKE_EDITOR); }));
    fakes::FakeHost host;
    host.offer_fds = true;
    auto instance = std::make_unique<Instance>(host.get());
    const clap_plugin_t* plugin = &instance->plugin;
    const auto* gui =
        static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    const auto* fd_ext = static_cast<const clap_plugin_posix_fd_support_t*>(
        plugin->get_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT));
    ASSERT_NE(fd_ext, nullptr);

    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_EQ(host.fds.size(), 1u) << "registered when the program starts";
    const int fd = host.fds.begin()->first;
    EXPECT_EQ(host.fds.begin()->second, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR);
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = 0x400001;
    ASSERT_TRUE(gui->set_parent(plugin, &window));

    // The page's first load, read from the host's fd callback alone.
    editor::Inner& inner = instance->editor->inner();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inner.drawn_logged && std::chrono::steady_clock::now() < deadline) {
        fd_ext->on_fd(plugin, fd, CLAP_POSIX_FD_READ);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(inner.drawn_logged);
    EXPECT_EQ(lines_holding(error_lines(), "editor open → page drawn: "), 1u);
    EXPECT_EQ(inner.web_view->uri(), "juce://juce.backend/");

    // A death unregisters the old descriptor; the new program's is
    // registered.
    inner.web_view->evaluate("die");
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!host.fds.empty() && std::chrono::steady_clock::now() < deadline) {
        fd_ext->on_fd(plugin, fd, CLAP_POSIX_FD_READ);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(host.fds.empty());
    static_cast<editor::RemoteToolkit&>(inner.toolkit).restart_now_for_test();
    auto copy = host.timers;
    for (auto [id, period] : copy)
        static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT))
            ->on_timer(plugin, id);
    EXPECT_EQ(host.fds.size(), 1u);

    gui->destroy(plugin);
    EXPECT_TRUE(host.fds.empty());
    EXPECT_TRUE(host.timers.empty());
    EXPECT_TRUE(no_children());
    plugin->destroy(plugin);
    instance.release();
    editor::use_toolkit(nullptr);
}
