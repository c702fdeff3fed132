// The per-user folders and the link opener on a Linux desktop.

#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

fs::path home_directory() {
    // An empty or relative HOME would make every folder relative to whatever
    // the host's working directory happens to be.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return fs::path("/tmp");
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

// Closes the descriptor when the scope ends.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::optional<std::string> read_file(const fs::path& path, std::size_t limit) {
    // Non-blocking only for the open: a FIFO must not stall the main thread.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;
    std::string bytes;
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // A file that grows while it is read is held to the same limit.
        if (static_cast<std::size_t>(n) > limit - bytes.size()) return std::nullopt;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

namespace {

// The contents in a new hidden file beside `path`, flushed to disk; its path,
// or nothing when it could not be written (nothing is left behind then).
std::optional<fs::path> write_temporary(const fs::path& path, std::string_view contents) {
    static std::atomic<unsigned> serial{0};
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!path.has_filename()) return std::nullopt;
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Hidden and without the .xml extension, so listings never show it.
        temporary = folder / (".tonwick-" + std::to_string(::getpid()) + "-" +
                              std::to_string(serial.fetch_add(1)) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return std::nullopt;
    }
    if (fd < 0) return std::nullopt;
    FileDescriptor file(fd);
    bool ok = write_all(file.fd, contents) && ::fsync(file.fd) == 0;
    ok = ::close(file.release()) == 0 && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

} // namespace

bool replace_file(const fs::path& path, std::string_view contents) {
    const std::optional<fs::path> temporary = write_temporary(path, contents);
    if (!temporary) return false;
    const bool ok = ::rename(temporary->c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary->c_str());
    return ok;
}

Created create_new_file(const fs::path& path, std::string_view contents) {
    const std::optional<fs::path> temporary = write_temporary(path, contents);
    if (!temporary) return Created::failed;
    // Published under its name only when nothing of that name exists, not
    // even a folder or a dangling link. A file system that cannot refuse a
    // rename that way still refuses a hard link of a taken name.
    if (::renameat2(AT_FDCWD, temporary->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return Created::yes;
    int error = errno;
    if (error == EINVAL) error = ::link(temporary->c_str(), path.c_str()) == 0 ? 0 : errno;
    // Left over after a failed rename, or the second name of a linked file.
    ::unlink(temporary->c_str());
    if (error == 0) return Created::yes;
    return error == EEXIST ? Created::taken : Created::failed;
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
