#pragma once
// X calls on windows the host owns: the host may destroy them at any moment,
// so each call sits in a GDK error trap instead of ending the process.

#include <gdk/gdkx.h>

namespace webview {

// Runs an X call inside a GDK error trap; true when it raised no error.
template <typename F> bool trapped(GdkDisplay* display, F&& call) {
    gdk_x11_display_error_trap_push(display);
    call();
    return gdk_x11_display_error_trap_pop(display) == 0;
}

} // namespace webview
