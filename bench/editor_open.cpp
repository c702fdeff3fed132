// Editor open → page drawn: the built plug-in, loaded with dlopen as a host
// loads it, opens its editor in an X window of this program's, driven as a
// host drives it (timers, and the editor program's socket watched with
// poll), and the time from gui.create to the page's first frame on screen is
// read from the figure the editor writes to its error log. One cold open,
// then warm ones. Needs an X display (scripts/bench.sh starts a private one
// when none is named) and the editor program beside the plug-in's file.

#include "clap_abi.h"
#include "clap_host.h"
#include "scratch_home.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A host with the gui, timer and descriptor extensions, run by `run_for`.
struct GuiHost {
    clap_host_t host{};
    clap_host_gui_t gui{};
    clap_host_timer_support_t timers{};
    clap_host_posix_fd_support_t fds{};
    struct Timer {
        std::uint32_t period_ms;
        Clock::time_point due;
    };
    // Changed by the plug-in through register_timer and unregister_timer, also from inside the
    // callbacks that run_for makes, so run_for never calls the plug-in while looping over this map
    // or over fd_list.
    std::map<clap_id, Timer> timer_list;
    std::map<int, clap_posix_fd_flags_t> fd_list;
    // Ids count up and are not handed out again after unregister_timer, so an id that run_for
    // still holds cannot come to mean a newer timer.
    clap_id next_timer = 1;
    // Must be set before run_for, which calls through it; the host callbacks below work without
    // it, so the plug-in can already register timers during init.
    const clap_plugin_t* plugin = nullptr;

    // host_data holds this object's address, as do the extension pointers handed out, so a GuiHost
    // must stay where it was built for as long as the plug-in lives.
    static GuiHost* self(const clap_host_t* h) { return static_cast<GuiHost*>(h->host_data); }

    GuiHost() {
        host.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
        host.host_data = this;
        host.name = "editor open bench";
        host.vendor = host.url = host.version = "";
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            const std::string name = id != nullptr ? id : "";
            if (name == CLAP_EXT_GUI) return &self(h)->gui;
            if (name == CLAP_EXT_TIMER_SUPPORT) return &self(h)->timers;
            if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &self(h)->fds;
            return nullptr;
        };
        // Requests are dropped: run_for moves the plug-in on through its timers and descriptors
        // alone.
        host.request_restart = host.request_process =
            host.request_callback = [](const clap_host_t*) {};
        gui.resize_hints_changed = [](const clap_host_t*) {};
        gui.request_resize = [](const clap_host_t*, std::uint32_t, std::uint32_t) { return true; };
        gui.request_show = gui.request_hide = [](const clap_host_t*) { return true; };
        gui.closed = [](const clap_host_t*, bool) {};
        timers.register_timer = [](const clap_host_t* h, std::uint32_t period, clap_id* id) {
            auto* s = self(h);
            *id = s->next_timer++;
            // First due a whole period from now: a 50 ms timer registered at 1000 is due at 1050.
            s->timer_list[*id] = {period, Clock::now() + std::chrono::milliseconds(period)};
            return true;
        };
        timers.unregister_timer = [](const clap_host_t* h, clap_id id) {
            // erase gives the number of entries removed, so an unknown id answers false.
            return self(h)->timer_list.erase(id) == 1;
        };
        fds.register_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
            self(h)->fd_list[fd] = flags;
            return true;
        };
        fds.modify_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
            self(h)->fd_list[fd] = flags;
            return true;
        };
        fds.unregister_fd = [](const clap_host_t* h, int fd) {
            return self(h)->fd_list.erase(fd) == 1;
        };
    }

    // The host's main loop for a while, or until `done` holds.
    template <typename Done> bool run_for(std::chrono::milliseconds limit, Done done) {
        const auto end = Clock::now() + limit;
        const auto* timer_ext = static_cast<const clap_plugin_timer_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        const auto* fd_ext = static_cast<const clap_plugin_posix_fd_support_t*>(
            plugin->get_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT));
        while (Clock::now() < end) {
            if (done()) return true;
            // Rebuilt every round from fd_list, since on_fd may register or unregister descriptors
            // while the results are gone through.
            std::vector<pollfd> watched;
            for (auto [fd, flags] : fd_list)
                watched.push_back({fd, POLLIN, 0});
            // Waits at most 4 ms, which bounds how late a timer or `done` is looked at when no
            // descriptor stirs; with nothing to watch it is a plain sleep.
            poll(watched.data(), watched.size(), 4);
            // Any event is passed on as a read, including the hang-up or error that poll reports
            // unasked, so the plug-in also gets to see a closed socket.
            for (const pollfd& p : watched)
                if (p.revents != 0 && fd_ext != nullptr)
                    fd_ext->on_fd(plugin, p.fd, CLAP_POSIX_FD_READ);
            const auto now = Clock::now();
            // Due timers are gathered first and called afterwards, because on_timer may add or
            // remove entries.
            std::vector<clap_id> due;
            for (auto& [id, t] : timer_list)
                if (now >= t.due) {
                    due.push_back(id);
                    // Counted from now, not from the missed time, so a late timer does not fire in
                    // a burst: with a period of 50, due at 100 and reached at 230, it fires once
                    // and is next due at 280.
                    t.due = now + std::chrono::milliseconds(t.period_ms);
                }
            // A timer removed by an earlier callback of this round is skipped.
            for (clap_id id : due)
                if (timer_list.count(id) != 0) timer_ext->on_timer(plugin, id);
        }
        // The last round may have fulfilled the condition just as time ran out.
        return done();
    }
};

// The figures the editor wrote so far.
std::vector<long> drawn_figures(const std::filesystem::path& log) {
    // Read from the start on each call; a log that does not exist yet gives no figures.
    std::ifstream in(log);
    std::vector<long> figures;
    // Must match the editor's log text byte for byte, arrow included; atol then reads the digits
    // after it and stops at the first other character.
    const std::string mark = "editor open → page drawn: ";
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(mark); at != std::string::npos)
            figures.push_back(std::atol(line.c_str() + at + mark.size()));
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const int warm_opens = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::filesystem::path plugin_file = TONWICK_PLUGIN_PATH;
    const std::filesystem::path program = plugin_file.parent_path() / "tonwick-editor";
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "editor open bench: the editor program is missing: %s (build the "
                     "tonwick-editor target)\n",
                     program.c_str());
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "editor open bench: no X display (DISPLAY is not set or refused)\n");
        return 1;
    }
    // Declared before the library and the host, so it is destroyed after them.
    harness::ScratchHome home(harness::ScratchHome::Logs::present);
    const auto log = home.path() / "Library" / "Logs" / "Tonwick-errors.log";

    host::Library library(plugin_file.string());
    GuiHost gui_host;
    const clap_plugin_t* plugin =
        library.factory().create_plugin(&library.factory(), &gui_host.host, "com.orrevin.tonwick");
    if (plugin == nullptr || !plugin->init(plugin)) {
        std::fprintf(stderr, "editor open bench: the plug-in did not start\n");
        return 1;
    }
    gui_host.plugin = plugin;
    const auto* gui =
        static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));

    int failures = 0;
    // Pass 0 is the cold one, so the default of 5 makes six opens, all on one plug-in instance.
    for (int open = 0; open <= warm_opens; ++open) {
        const Window window =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 920, 760, 0, 0, 0);
        XMapWindow(display, window);
        // Xlib buffers requests; the window must exist on the server before its id is handed to
        // the editor, which reaches the server separately.
        XSync(display, False);
        // Counted before gui.create: with two figures in the log, the third one ends the wait.
        const std::size_t before = drawn_figures(log).size();
        // false asks for an embedded editor, not a floating one, hence set_parent below.
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) {
            std::fprintf(stderr, "editor open bench: gui.create failed (see %s)\n", log.c_str());
            return 1;
        }
        clap_window_t parent{CLAP_WINDOW_API_X11, {}};
        parent.x11 = window;
        gui->set_parent(plugin, &parent);
        const bool drawn = gui_host.run_for(std::chrono::seconds(30), [&] {
            // Takes this connection's events off the queue so that they do not pile up during the
            // wait.
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
            }
            return drawn_figures(log).size() > before;
        });
        if (drawn)
            std::printf("editor open → page drawn: %ld ms (%s)\n", drawn_figures(log).back(),
                        open == 0 ? "cold" : "warm");
        else {
            std::printf("editor open → page drawn: none within 30 s (%s)\n",
                        open == 0 ? "cold" : "warm");
            // A timeout does not end the run: the remaining opens are still measured, and the exit
            // status tells of it.
            ++failures;
        }
        std::fflush(stdout);
        // The editor goes before the window it sits in, since destroying an X window destroys its
        // children too.
        gui->destroy(plugin);
        XDestroyWindow(display, window);
        XSync(display, False);
    }
    plugin->destroy(plugin);
    XCloseDisplay(display);
    return failures == 0 ? 0 : 1;
}
