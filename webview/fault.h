#pragma once
// The program's log lines and the fault barrier of every function GTK, GLib,
// WebKit or libcurl calls back. The program has no log files of its own: each
// line goes to the sink main() installs, which sends it to the plug-in as a
// Log frame. No exception crosses into C: a callback runs its body through
// `fault::guarded`, and a fault that reaches the barrier becomes one line.

#include "editor_protocol.h"
#include "fault_barrier.h"

#include <string_view>

namespace logs {

using Sink = void (*)(wire::LogKind which, std::string_view text);

// Where lines go; nothing is written until one is set. Main thread only.
void set_sink(Sink sink) noexcept;
void write(wire::LogKind which, std::string_view text) noexcept;

inline void error_log(std::string_view text) noexcept {
    write(wire::LogKind::Error, text);
}
inline void drag_log(std::string_view text) noexcept {
    write(wire::LogKind::Drag, text);
}

} // namespace logs
