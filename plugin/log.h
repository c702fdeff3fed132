#pragma once
// The two append-only logs under the user's Logs folder and the process-wide
// fault hook that writes to the error log. Safe from any thread; a log never
// reports its own failures (a missing folder or a full disk loses the line).

#include <cstdint>
#include <string>
#include <string_view>

namespace editor {

// "<ms since the epoch> <message>\n" to Library/Logs/Tonwick-drag.log.
void drag_log(std::string_view message);
// "<ms since the epoch> 2.0.1 <message>\n" to Library/Logs/Tonwick-errors.log.
void error_log(std::string_view message);

// Installs, once per process, a terminate handler that writes
// "panic on thread \"<name>\": <description>" to the error log and then runs
// the handler that was in place before.
void install_panic_log();

namespace log_detail {
// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();
// The log's path under HOME ("/tmp" when HOME is unset or empty).
std::string log_path(std::string_view file_name);
// A thread name in its quoted form: double quotes, backslash escapes.
std::string debug_quoted(std::string_view text);
} // namespace log_detail

} // namespace editor
