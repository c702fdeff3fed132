#pragma once
// The fault barrier of every C callback the host (or a timer of the host)
// calls: no exception crosses into C. A callback runs its body through
// `fault::guarded`; a fault that reaches the barrier is written to the error
// log once, in the fault hook's "panic on thread" form, and the callback
// answers its fallback. A callback whose body cannot fail (a constant answer)
// is noexcept instead. Sees no engine, so every part of the plug-in uses it.

#include "log.h"

#include <utility>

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
