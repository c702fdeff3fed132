// tonwick-editor --socket FD --parent-pid PID
//
// The plug-in's editor, in a process of its own: GTK, WebKitGTK, X11 and
// libcurl never enter the host's process. FD is this program's end of the
// plug-in's socket pair, PID the host's process; the program ends with its
// socket or its host, and takes WebKit's processes with it.

#include "fault.h"
#include "program.h"
#include "web_view.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

webview::Program* PROGRAM = nullptr;
GMainLoop* LOOP = nullptr;

template <typename T> bool parse_number(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The processes this one started (WebKit's web and network processes, and
// whatever they run through), children first found, grandchildren after.
std::vector<pid_t> descendants() {
    std::vector<std::pair<pid_t, pid_t>> all; // pid, parent
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = 0;
            if (!parse_number(std::string_view(entry->d_name), pid)) continue;
            const std::string path = std::string("/proc/") + entry->d_name + "/stat";
            FILE* file = std::fopen(path.c_str(), "r");
            if (file == nullptr) continue;
            char line[512] = {};
            const bool read = std::fgets(line, sizeof line, file) != nullptr;
            std::fclose(file);
            if (!read) continue;
            // "pid (name) state ppid ...": the name may hold spaces and ")".
            const char* close = std::strrchr(line, ')');
            int parent = 0;
            if (close != nullptr && std::sscanf(close + 1, " %*c %d", &parent) == 1)
                all.emplace_back(pid, parent);
        }
        closedir(proc);
    }
    std::vector<pid_t> found{getpid()};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// Ends WebKit's processes: asked first, made to after a moment.
void end_children() {
    std::vector<pid_t> children = descendants();
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    for (int i = 0; i < 50 && !children.empty(); ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::erase_if(children, [](pid_t pid) { return kill(pid, 0) != 0; });
        if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends the process without running static destructors, which would race
// WebKit's threads and any HTTPS worker still running.
[[noreturn]] void end_process(int status) {
    if (PROGRAM != nullptr) PROGRAM->flush();
    end_children();
    std::fflush(stderr);
    _exit(status);
}

gboolean on_stop_signal(gpointer) {
    // The host died (the parent-death signal) or someone asked us to stop.
    if (LOOP != nullptr) g_main_loop_quit(LOOP);
    return G_SOURCE_CONTINUE;
}

int usage() {
    std::fputs("usage: tonwick-editor --socket FD --parent-pid PID\n"
               "  (started by the Tonwick plug-in, not by hand)\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int fd = -1;
    pid_t parent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i], value = argv[i + 1];
        if (name == "--socket" && parse_number(value, fd) && fd >= 0) continue;
        if (name == "--parent-pid" && parse_number(value, parent) && parent > 0) continue;
        return usage();
    }
    if (argc != 5 || fd < 0 || parent <= 0 || fcntl(fd, F_GETFD) < 0) return usage();

    // Gone with the host; a host that died before this line is already gone.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
    std::signal(SIGPIPE, SIG_IGN);

    // No log files of its own: every line goes to the plug-in.
    auto program = std::make_unique<webview::Program>(fd, [](const std::string&) {
        if (LOOP != nullptr) g_main_loop_quit(LOOP);
    });
    PROGRAM = program.get();
    logs::set_sink([](wire::LogKind which, std::string_view text) {
        if (PROGRAM != nullptr) PROGRAM->log(which, text);
    });

    std::string error;
    if (!webview::start_toolkit(error)) {
        PROGRAM->log(wire::LogKind::Error, "the editor program cannot show a view: " + error);
        PROGRAM->fail(error);
        end_process(0);
    }
    LOOP = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_stop_signal, nullptr);
    // The signal may have come before the handler was in place.
    if (getppid() != parent) end_process(0);
    g_main_loop_run(LOOP);
    end_process(0);
}
