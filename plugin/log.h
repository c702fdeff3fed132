#pragma once
// The two append-only logs under the user's Logs folder and the process-wide
// fault hook that writes to the error log. Safe from any thread; a log never
// reports its own failures (a missing folder or a full disk loses the line).
// Standard library only, so that every part of the plug-in can log without
// seeing the engine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace logs {

// A log that reached this size is moved aside to "<name>.1" and restarted.
inline constexpr std::size_t MAX_LOG_BYTES = 1u << 20;

// The Logs folder is created (private to the user) when a line is first
// written; a link or anything but a regular file at a log's name loses the
// line.
// "<ms since the epoch> <message>\n" to Library/Logs/Tonwick-drag.log.
void drag_log(std::string_view message) noexcept;
// "<ms since the epoch> 2.0.1 <message>\n" to Library/Logs/Tonwick-errors.log.
void error_log(std::string_view message) noexcept;

// Installs, once per process, a terminate handler that writes
// "panic on thread \"<name>\": uncaught <fault>" to the error log and then
// runs the handler that was in place before.
void install_panic_log();

// Writes the fault being handled to the error log in the hook's form:
// "panic on thread \"<name>\": caught in <where>: <fault>". Call it only from
// inside a catch block; a fault barrier calls it once per fault it stops.
void caught_fault(std::string_view where) noexcept;

namespace detail {
// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();
// The log's path under the home folder (platform::home_directory).
std::string log_path(std::string_view file_name);
// A thread name in its quoted form: double quotes, backslash escapes.
std::string debug_quoted(std::string_view text);
} // namespace detail

} // namespace logs
