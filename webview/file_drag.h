#pragma once
// Dragging a file out of an editor's web view to another application (a
// host's arrangement, a file manager), as an X drag-and-drop offering the
// file's address.

#include <webkit2/webkit2.h>

#include <string>

namespace webview {

// Starts dragging the file at `path` (absolute) from `view`, while the mouse
// button that pressed on the page is still down. The drag keeps its own state
// and holds the view weakly: it outlives an editor closed meanwhile. When it
// ends or fails, the view (if it still exists) gets the button's release, so
// the page sees its mouse-up. Answers whether a drag started; every outcome
// goes to the drag log.
bool begin_file_drag(WebKitWebView* view, const std::string& path);

} // namespace webview
