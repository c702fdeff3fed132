// The per-user folders and the link opener on a Linux desktop.

#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

fs::path home_directory() {
    // An empty HOME would make every folder relative to whatever the host's
    // working directory happens to be.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fs::path("/tmp");
    return fs::path(home);
}

fs::path application_data_directory() {
    return home_directory() / "Library";
}

fs::path data_directory() {
    return application_data_directory() / "Tonwick";
}

fs::path temp_directory() {
    return application_data_directory() / "Caches" / "Tonwick";
}

fs::path captured_midi_directory() {
    return temp_directory() / "TonwickCapturedMidi";
}

fs::path logs_directory() {
    return application_data_directory() / "Logs";
}

fs::path update_cache_directory() {
    return application_data_directory() / "Orrevin" / "Tonwick";
}

fs::path application_support_directory() {
    return application_data_directory() / "Application Support";
}

fs::path standalone_settings_file() {
    return application_support_directory() / "Tonwick.settings";
}

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Only web addresses reach the opener: a file:, javascript: or custom-scheme
// address from the page could start any program that claims the scheme.
bool is_web_address(std::string_view url) {
    std::size_t rest = 0;
    if (starts_with_ascii_ci(url, "https://"))
        rest = 8;
    else if (starts_with_ascii_ci(url, "http://"))
        rest = 7;
    else
        return false;
    if (url.size() == rest) return false;
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// The reaper thread runs code of this module until the opener exits, which
// may be long after the host unloaded the plug-in; keep the module mapped.
void keep_module_loaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&keep_module_loaded), &info) != 0 &&
            info.dli_fname != nullptr)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

} // namespace

bool open_url(std::string_view url) {
    if (!is_web_address(url)) return false;
    keep_module_loaded();

    std::string program = "xdg-open";
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};

    // Started directly, never through a shell, with nothing of the host's
    // standard streams, signal mask or session.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    const int started = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return false;

    // Not waited for here, but waited for: the opener must not linger as a
    // zombie of the host.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: reap it now if it is already done.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }
    return true;
}

} // namespace platform
