#pragma once
// The fault barrier of every function that C code calls back (a host, GTK,
// WebKit, libcurl): no exception crosses into C. A callback runs its body
// through `fault::guarded`; a fault that reaches the barrier becomes one line
// through `logs::caught_fault`, which each program defines for its own logs,
// and the callback answers its fallback.

#include <string_view>
#include <utility>

namespace logs {
// "caught in <where>: <what the fault says>"; called only inside a catch block.
void caught_fault(std::string_view where) noexcept;
} // namespace logs

namespace fault {

// Runs `body` and answers what it answers; a fault becomes `fallback`. `where`
// names the callback in the log line.
template <typename R, typename F> R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        logs::caught_fault(where);
        return fallback;
    }
}

// The same for a callback without an answer.
template <typename F> void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        logs::caught_fault(where);
    }
}

} // namespace fault
