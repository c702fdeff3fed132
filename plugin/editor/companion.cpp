/*
 * Decides which toolkit the editors use and loads the companion library when none was given.
 * toolkit() returns the one from use_toolkit if there is one; otherwise it tries the companion
 * once and remembers the outcome, failure included. toolkit_offered() answers from the same
 * remembered state, or makes the cheap checks alone before the first try. The state is plain
 * globals without a lock, so the calls have to stay on the main thread.
 */
#include "companion.h"

#include "assets.h"
#include "log.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace editor {

namespace {

// Main thread only, like every gui call.
Toolkit* given = nullptr;
// The outcome of the single attempt; null after a failed one, so it means something only together
// with `tried`.
Toolkit* loaded = nullptr;
bool tried = false;

bool display_named() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// The display and GTK checks come before dlopen because the library cannot be unloaded again once
// it is in the process. `tried` is set first, so each way out counts as the one attempt.
Toolkit* load_companion() {
    tried = true;
    if (!display_named()) {
        logs::error_log("the editor is not offered: no X display (DISPLAY is not set)");
        return nullptr;
    }
    if (other_gtk_loaded()) {
        logs::error_log("the editor is not offered: another GTK version is loaded in this host");
        return nullptr;
    }
    const std::string path = companion_path();
    // Never unloaded: WebKit's threads, the scheme's callbacks and the GLib
    // types it registers stay for the life of the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        logs::error_log(std::string("the editor is not offered: ") + (why ? why : path));
        return nullptr;
    }
    using Entry = Toolkit* (*)();
    // The entry point is looked up by its plain name, so the companion has to export it without
    // C++ name mangling.
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "tonwick_gtk_toolkit"));
    Toolkit* kit = entry != nullptr ? entry() : nullptr;
    if (kit == nullptr || !kit->start(services())) {
        logs::error_log("the editor is not offered: the GTK toolkit did not start");
        return nullptr;
    }
    return kit;
}

} // namespace

Services services() {
    Services s;
    s.error_log = [](std::string_view m) { logs::error_log(m); };
    s.drag_log = [](std::string_view m) { logs::drag_log(m); };
    s.caught_fault = [](std::string_view where) { logs::caught_fault(where); };
    s.resource = resource;
    return s;
}

void use_toolkit(Toolkit* toolkit) {
    given = toolkit;
}

Toolkit* toolkit() {
    if (given != nullptr) return given;
    if (!tried) loaded = load_companion();
    return loaded;
}

bool toolkit_offered() {
    if (given != nullptr) return true;
    // After the attempt its result is final. Before it, a true answer is only a forecast: loading
    // or starting the companion can still fail in toolkit().
    if (tried) return loaded != nullptr;
    if (!display_named()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(companion_path(), ec) && !other_gtk_loaded();
}

// dladdr finds the file that holds this very function, which is the plug-in's and not the host's.
// If that fails, the bare name is returned, and dlopen then looks for it in the system's library
// paths.
std::string companion_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&companion_path), &info) == 0 || info.dli_fname == nullptr)
        return COMPANION_FILE;
    return (std::filesystem::path(info.dli_fname).parent_path() / COMPANION_FILE).string();
}

bool other_gtk_loaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // Keeps what follows the last slash: "/usr/lib/libgtk-4.so.1" becomes "libgtk-4.so.1".
            // The prefix test then ignores the version at the end.
            auto file =
                name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
            if (file.starts_with("libgtk-4.so") || file.starts_with("libgtk-x11-2.0.so")) {
                *static_cast<bool*>(data) = true;
                // A result other than zero ends the walk over the loaded objects.
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

} // namespace editor
