#pragma once
// The file panels of one view: GTK file choosers that never block the host,
// one open at a time, answering the editor once from the GTK loop. A save
// panel asks before replacing a file itself, without a nested loop: GTK's own
// question runs one, which would stall the host's main thread until the
// player answers.

#include "editor_protocol.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webview {

// A file panel the page asked for.
using FilePanel = wire::FilePanel;

// The chosen path, or nothing when the panel was cancelled.
using PanelDone = std::function<void(std::optional<std::string> path)>;

class FilePanels {
  public:
    FilePanels() = default;
    FilePanels(const FilePanels&) = delete;
    FilePanels& operator=(const FilePanels&) = delete;
    // Closes an open panel without answering it: its editor has gone.
    ~FilePanels();

    // Shows `panel` as a window of its own, kept over the host's top-level
    // window that holds `host_window` (0: none). `done` gets the chosen path
    // or nothing, once, later. While a panel is open another is refused at
    // once with nothing.
    void show(const FilePanel& panel, unsigned long host_window, PanelDone done);

    // Whether the file name `name` ends with "." and `extension`, ASCII
    // letters in any case ("A.XML" has the extension "xml").
    static bool has_extension(std::string_view name, std::string_view extension);

  private:
    static void on_response(GtkDialog* dialog, gint response, gpointer self);
    static void on_replace_answered(GtkDialog* question, gint response, gpointer self);
    static void on_destroyed(GtkWidget* dialog, gpointer self);
    // Asks over the panel whether `path` may be replaced; the panel waits.
    void ask_before_replacing(std::string path);
    // Answers the open panel; `close` destroys its window. Touches nothing
    // of this object after `done` is called, which may delete it.
    void finish(std::optional<std::string> path, bool close);

    GtkWidget* dialog_ = nullptr;
    GtkWidget* question_ = nullptr; // "replace it?", while asked
    std::string replacing_;         // the file it asks about
    PanelDone done_;
    FilePanel panel_;
};

} // namespace webview
