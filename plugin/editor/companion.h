#pragma once
// Finding the toolkit that shows the editor. The plug-in's own file never
// links GTK, WebKitGTK or X11: they live in a companion shared object beside
// it, loaded by the first editor and never unloaded. A host that already
// holds another GTK major version, or a machine where GTK cannot start, gets
// no editor and everything else works.

#include "view.h"

#include <string>

namespace editor {

// The companion's file name, looked for in the folder of the plug-in's file.
inline constexpr const char* COMPANION_FILE = "libtonwick_gtk.so";

// Makes `toolkit` the one every editor uses (the standalone application and
// the tests, which link a toolkit themselves); null goes back to the companion.
void use_toolkit(Toolkit* toolkit);
// The toolkit, loading and starting the companion on the first call; null
// when it is missing or refused. Main thread.
Toolkit* toolkit();
// Whether an editor can be offered, without loading anything: a toolkit was
// given or loaded, or (before the first try) the companion exists, no other
// GTK major version is loaded and an X display is named.
bool toolkit_offered();

// <folder of the file holding this code>/libtonwick_gtk.so
std::string companion_path();
// True when GTK 2 or GTK 4 is mapped into the process.
bool other_gtk_loaded();

// What the plug-in lends the toolkit.
Services services();

} // namespace editor
