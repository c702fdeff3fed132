#pragma once
// What the tests of the editor program on a real X server share: the
// processes below the test (the program and WebKit's), a window's pixels
// written as a PNG, and typing through xdotool. Header-only; needs X11 and
// cairo, never GTK (a test host with GTK 2 loaded includes it too).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;
    std::string name; // /proc's comm: at most 15 characters
};

inline std::vector<Process> all_processes() {
    std::vector<Process> all;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return all;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        char line[1024] = {};
        const bool ok = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        const char* open = ok ? std::strchr(line, '(') : nullptr;
        const char* close = ok ? std::strrchr(line, ')') : nullptr;
        Process p;
        p.pid = static_cast<pid_t>(pid);
        int parent = 0;
        if (open == nullptr || close == nullptr ||
            std::sscanf(close + 1, " %c %d", &p.state, &parent) != 2)
            continue;
        p.parent = parent;
        p.name.assign(open + 1, close);
        all.push_back(std::move(p));
    }
    closedir(proc);
    return all;
}

// The live processes below `root` (zombies left out), from /proc.
inline std::vector<Process> descendants(pid_t root = getpid()) {
    const std::vector<Process> all = all_processes();
    std::vector<Process> found;
    std::set<pid_t> parents{root};
    for (bool more = true; more;) {
        more = false;
        for (const Process& p : all)
            if (parents.count(p.parent) != 0 && parents.insert(p.pid).second) {
                if (p.state != 'Z') found.push_back(p);
                more = true;
            }
    }
    return found;
}

// The running tonwick-editor programs below `root`.
inline std::vector<pid_t> editor_programs(pid_t root = getpid()) {
    std::vector<pid_t> found;
    for (const Process& p : descendants(root))
        if (p.name == "tonwick-editor") found.push_back(p.pid);
    return found;
}

inline std::string describe(const std::vector<Process>& processes) {
    std::string text;
    for (const Process& p : processes)
        text += std::to_string(p.pid) + " " + p.name + "; ";
    return text;
}

inline bool running(pid_t pid) {
    for (const Process& p : all_processes())
        if (p.pid == pid) return p.state != 'Z';
    return false;
}

// Orphans (WebKit's processes, a program whose parent died) come to a test
// that made itself their subreaper; their ends are collected here. `keep`: a
// child somebody else reaps (the plug-in's own program).
inline void reap(pid_t keep = -1) {
    if (keep < 0) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return;
    }
    for (const Process& p : all_processes())
        if (p.parent == getpid() && p.state == 'Z' && p.pid != keep) waitpid(p.pid, nullptr, 0);
}

// The windows inside `w`, mapped or not.
inline std::vector<Window> children(Display* x, Window w) {
    Window root = 0, up = 0, *list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(x, w, &root, &up, &list, &count) != 0) out.assign(list, list + count);
    if (list != nullptr) XFree(list);
    return out;
}

// A window's pixels, 0xRRGGBB by row.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    // How many different colours the shot holds: a drawn page has text,
    // lines and shades; a bare background has one.
    std::size_t colours() const {
        return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size();
    }
};

// What `w` shows (its top-left `width` × `height`, all of it when 0), also
// written to `folder`/`name` as a PNG.
inline Shot shoot(Display* x, Window w, const std::string& folder, const std::string& name,
                  int width = 0, int height = 0) {
    Shot shot;
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, w, &a) == 0) return shot;
    shot.width = width > 0 ? width : a.width;
    shot.height = height > 0 ? height : a.height;
    XImage* image = XGetImage(x, w, 0, 0, static_cast<unsigned>(shot.width),
                              static_cast<unsigned>(shot.height), AllPlanes, ZPixmap);
    if (image == nullptr) return Shot{};
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
    auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    shot.pixels.resize(static_cast<std::size_t>(shot.width) *
                       static_cast<std::size_t>(shot.height));
    for (int row = 0; row < shot.height; ++row)
        for (int col = 0; col < shot.width; ++col) {
            const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFF;
            shot.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(shot.width) +
                        static_cast<std::size_t>(col)] = pixel;
            *reinterpret_cast<std::uint32_t*>(data + row * stride + col * 4) = pixel;
        }
    XDestroyImage(image);
    cairo_surface_mark_dirty(surface);
    std::filesystem::create_directories(folder);
    cairo_surface_write_to_png(surface, (folder + "/" + name).c_str());
    cairo_surface_destroy(surface);
    return shot;
}

// Types `text` into whatever holds the X input focus, as a keyboard does.
inline bool type_text(const std::string& xdotool, const std::string& text) {
    const std::string command = xdotool + " type --delay 30 '" + text + "'";
    return std::system(command.c_str()) == 0;
}

// No editor left: no program (nor WebKit process) below this process, and no
// window in `parent` (none looked for when it is 0). `wait_until` runs the
// caller's own loop until the check holds or the caller's time is up.
inline ::testing::AssertionResult
nothing_left(Display* display, Window parent,
             const std::function<void(const std::function<bool()>&)>& wait_until) {
    std::vector<Process> left;
    std::size_t windows = 0;
    wait_until([&] {
        reap();
        left = descendants();
        windows = parent != 0 ? children(display, parent).size() : 0;
        return left.empty() && windows == 0;
    });
    if (!left.empty()) return ::testing::AssertionFailure() << "processes left: " << describe(left);
    if (windows != 0)
        return ::testing::AssertionFailure() << windows << " windows left in the parent";
    return ::testing::AssertionSuccess();
}

} // namespace desktop
