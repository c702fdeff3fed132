#include "log.h"

#include "platform.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

namespace logs {

namespace detail {

std::int64_t now_ms() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<milliseconds>(since).count();
}

std::string log_path(std::string_view file_name) {
    return (platform::logs_directory() / file_name).string();
}

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out += "\\u{";
                if (u >= 0x10) out += HEX[u >> 4];
                out += HEX[u & 0xF];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace detail

namespace {

// Creates the Logs folder, private to the user, the first time a line is
// written; its parents get the usual permissions.
void make_logs_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
}

// Opens the log for appending; never follows a link placed at its name and
// never blocks on something that is not a regular file.
int open_log(const std::string& path) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One open-append-close per line: lines from several threads never mix within
// a short line, and nothing is buffered across a crash. A log past its size
// limit is moved aside to "<name>.1" (replacing the one before) and started
// anew, so a fault repeated for days cannot fill the disk.
void append_line(std::string_view file_name, std::string_view prefix,
                 std::string_view message) noexcept {
    try {
        std::string line;
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, detail::now_ms());
        line.append(digits, ec == std::errc{} ? end : digits);
        line += prefix;
        line += message;
        line += '\n';
        std::string path = detail::log_path(file_name);
        make_logs_folder(std::filesystem::path(path).parent_path());
        int fd = open_log(path);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(MAX_LOG_BYTES)) {
            ::close(fd);
            std::string aside = path + ".1";
            ::rename(path.c_str(), aside.c_str());
            fd = open_log(path);
            if (fd < 0) return;
        }
        [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // A log that cannot be written loses the line, nothing more.
    }
}

std::terminate_handler previous_handler = nullptr;

// "exception of type <type>", then ": <what()>" for a standard exception;
// the exception is the one being handled (in a catch block or the
// terminate handler).
std::string describe_current_exception() {
    std::string type = "unknown type";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
        type = (status == 0 && name != nullptr) ? name : info->name();
        std::free(name);
    }
    std::string description = "exception of type " + type;
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        description += ": ";
        description += e.what();
    } catch (...) {
    }
    return description;
}

// The line every fault leaves in the error log, whether a barrier stopped it
// or it ended the process.
void log_fault(std::string_view description) {
    char name[64] = {0};
    std::string thread = "?";
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0')
        thread = name;
    std::string line = "panic on thread " + detail::debug_quoted(thread) + ": ";
    line += description;
    error_log(line);
}

[[noreturn]] void hook() {
    try {
        if (std::current_exception())
            log_fault("uncaught " + describe_current_exception());
        else
            log_fault("terminate called without an active exception");
    } catch (...) {
    }
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

} // namespace

void drag_log(std::string_view message) noexcept {
    append_line("Tonwick-drag.log", " ", message);
}

void error_log(std::string_view message) noexcept {
    append_line("Tonwick-errors.log", " 2.0.1 ", message);
}

void install_panic_log() {
    static std::once_flag ONCE;
    std::call_once(ONCE, [] { previous_handler = std::set_terminate(hook); });
}

void caught_fault(std::string_view where) noexcept {
    try {
        std::string description = "caught in ";
        description += where;
        description += ": ";
        description += describe_current_exception();
        log_fault(description);
    } catch (...) {
        // Describing the fault failed too (no memory left): the line is lost.
    }
}

} // namespace logs
