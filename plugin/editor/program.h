#pragma once
// Finding the toolkit an editor uses. The plug-in's own file never links GTK,
// GLib, WebKit, X11 or curl: they live in the editor program tonwick-editor
// beside it, which every editor starts for itself (remote.h). A machine
// without an X display, or without the program, gets no editor and
// everything else works.

#include "view.h"

#include <functional>
#include <memory>
#include <string>

namespace editor {

// Makes `toolkit` the one every editor uses (the tests' fakes); null goes back
// to the editor program.
void use_toolkit(Toolkit* toolkit);
// Makes every editor take a toolkit of its own from `make` (the tests: a
// remote toolkit over a fake program); empty goes back to the editor program.
using ToolkitMaker = std::function<std::unique_ptr<Toolkit>()>;
void use_toolkit(ToolkitMaker make);
// The toolkit for one new editor, not started yet; null when no editor can be
// shown here. Main thread.
std::shared_ptr<Toolkit> make_toolkit();
// Whether an editor can be offered, without starting anything: a toolkit was
// given, or an X display is named and the program is an executable file. The
// first refusal, and each later change of its reason, is logged in one line.
bool toolkit_offered();

// <folder of the file holding this code>/tonwick-editor
std::string program_path();

// What the plug-in lends the toolkit.
Services services();

} // namespace editor
