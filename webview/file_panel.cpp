#include "file_panel.h"

#include "fault.h"
#include "x11_trap.h"

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <utility>

namespace webview {

namespace {

// Deeper than any real window tree; ends a walk through a broken one.
constexpr int MAX_WINDOW_DEPTH = 64;

bool has_wm_state(Display* x, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom wm_state = XInternAtom(x, "WM_STATE", False);
    const int status = XGetWindowProperty(x, window, wm_state, 0, 0, False, AnyPropertyType, &type,
                                          &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    return status == Success && type != None;
}

// The top-level window holding `window`: the one the window manager manages
// (it carries WM_STATE), else, without a window manager, the child of the
// root on the way up. 0 when the host's window has gone.
Window top_level_of(Display* x, Window window) {
    Window top = 0;
    for (int depth = 0; depth < MAX_WINDOW_DEPTH && window != 0; ++depth) {
        if (has_wm_state(x, window)) return window;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        top = window;
        if (parent == root) break;
        window = parent;
    }
    return top;
}

// Keeps the panel over the host's window. The editor's own window sits
// inside the host's, so it cannot be the panel's parent.
void stay_over_host(GtkWidget* dialog, unsigned long host_window) {
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (host_window == 0 || window == nullptr) return;
    GdkDisplay* display = gdk_window_get_display(window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    trapped(display, [&] {
        const Window top = top_level_of(x, static_cast<Window>(host_window));
        if (top != 0) XSetTransientForHint(x, gdk_x11_window_get_xid(window), top);
    });
}

gboolean matches_extension(const GtkFileFilterInfo* info, gpointer extension) {
    return fault::guarded("file panel filter", FALSE, [&]() -> gboolean {
        if (info->display_name == nullptr) return FALSE;
        return FilePanels::has_extension(info->display_name, static_cast<const char*>(extension));
    });
}

} // namespace

bool FilePanels::has_extension(std::string_view name, std::string_view extension) {
    if (extension.empty() || name.size() <= extension.size() + 1) return false;
    const std::string_view tail = name.substr(name.size() - extension.size());
    if (name[name.size() - extension.size() - 1] != '.') return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (g_ascii_tolower(tail[i]) != g_ascii_tolower(extension[i])) return false;
    return true;
}

FilePanels::~FilePanels() {
    for (GtkWidget* window : {std::exchange(question_, nullptr), std::exchange(dialog_, nullptr)})
        if (window != nullptr) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
}

void FilePanels::show(const FilePanel& panel, unsigned long host_window, PanelDone done) {
    if (dialog_ != nullptr) {
        if (done) done(std::nullopt);
        return;
    }
    const bool save = panel.kind == FilePanel::Kind::Save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        panel.title.c_str(), nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    // Asked by the panel itself, about the name with its extension.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (!panel.folder.empty()) gtk_file_chooser_set_current_folder(chooser, panel.folder.c_str());
    if (!panel.extension.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, panel.filter_name.c_str());
        // A custom rule: a glob pattern would match only the letter case
        // written in it.
        gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, matches_extension,
                                   g_strdup(panel.extension.c_str()), g_free);
        gtk_file_chooser_add_filter(chooser, filter);
        gtk_file_chooser_set_filter(chooser, filter);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroyed), this);
    dialog_ = dialog;
    done_ = std::move(done);
    panel_ = panel;
    gtk_widget_realize(dialog);
    stay_over_host(dialog, host_window);
    gtk_window_present(GTK_WINDOW(dialog));
}

void FilePanels::on_response(GtkDialog* dialog, gint response, gpointer data) {
    fault::guarded("file panel", [&] {
        auto* self = static_cast<FilePanels*>(data);
        if (self->question_ != nullptr && response == GTK_RESPONSE_ACCEPT) return; // still asking
        if (response != GTK_RESPONSE_ACCEPT) {
            self->finish(std::nullopt, true);
            return;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        char* chosen = gtk_file_chooser_get_filename(chooser);
        if (chosen == nullptr) { // nothing local was chosen
            self->finish(std::nullopt, true);
            return;
        }
        std::string path = chosen;
        g_free(chosen);
        const FilePanel& panel = self->panel_;
        if (panel.kind == FilePanel::Kind::Open) {
            self->finish(std::move(path), true);
            return;
        }
        const std::size_t slash = path.rfind('/');
        const std::string_view name =
            std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
        if (!panel.extension.empty() && !has_extension(name, panel.extension))
            path += "." + panel.extension;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            // The name with its extension is a folder: show it, and the
            // chooser opens it when saved again.
            char* shown = g_filename_display_basename(path.c_str());
            gtk_file_chooser_set_current_name(chooser, shown);
            g_free(shown);
        } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
            self->ask_before_replacing(std::move(path));
        } else {
            self->finish(std::move(path), true);
        }
    });
}

void FilePanels::ask_before_replacing(std::string path) {
    char* name = g_filename_display_basename(path.c_str());
    char* parent = g_path_get_dirname(path.c_str());
    char* folder = g_filename_display_basename(parent);
    GtkWidget* question = gtk_message_dialog_new(
        GTK_WINDOW(dialog_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
        "A file named \u201c%s\u201d already exists. Do you want to replace it?", name);
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(question),
        "The file already exists in \u201c%s\u201d. Replacing it will overwrite its contents.",
        folder);
    g_free(folder);
    g_free(parent);
    g_free(name);
    gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    g_signal_connect(question, "response", G_CALLBACK(on_replace_answered), this);
    question_ = question;
    replacing_ = std::move(path);
    // Not modal: a modal window would hold every GTK window of the process,
    // the editors too. The panel waits instead.
    gtk_widget_set_sensitive(dialog_, FALSE);
    gtk_window_present(GTK_WINDOW(question));
}

void FilePanels::on_replace_answered(GtkDialog* question, gint response, gpointer data) {
    fault::guarded("file panel question", [&] {
        auto* self = static_cast<FilePanels*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            self->finish(std::move(self->replacing_), true);
            return;
        }
        // Not replaced: back to the panel, for another name.
        self->question_ = nullptr;
        g_signal_handlers_disconnect_by_data(question, self);
        gtk_widget_destroy(GTK_WIDGET(question));
        gtk_widget_set_sensitive(self->dialog_, TRUE);
    });
}

void FilePanels::on_destroyed(GtkWidget*, gpointer data) {
    // Closed by someone else (the application tearing its windows down): the
    // editor still gets its answer.
    fault::guarded("file panel closed",
                   [&] { static_cast<FilePanels*>(data)->finish(std::nullopt, false); });
}

void FilePanels::finish(std::optional<std::string> path, bool close) {
    GtkWidget* dialog = std::exchange(dialog_, nullptr);
    GtkWidget* question = std::exchange(question_, nullptr);
    PanelDone done = std::move(done_);
    done_ = nullptr;
    if (question != nullptr) {
        g_signal_handlers_disconnect_by_data(question, this);
        gtk_widget_destroy(question);
    }
    if (dialog == nullptr) return;
    g_signal_handlers_disconnect_by_data(dialog, this);
    if (close) gtk_widget_destroy(dialog);
    // Last: the editor may close, and delete these panels, from inside.
    if (done) done(std::move(path));
}

} // namespace webview
