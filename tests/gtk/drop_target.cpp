// A drop target in a process of its own, as a host or a file manager is to
// the editor: a window at the place given on the command line that accepts
// file addresses. It prints "ready <x> <y> <width> <height>" once shown, then
// for the first drop "uri <address>" for each file and "bytes <hex>" of each
// file's content, and exits (without tearing GTK down). It gives up after
// 60 seconds.
//
//   gtk_drop_target <x> <y> <width> <height>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void print_ready(GtkWidget* window) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    std::printf("ready %d %d %d %d\n", x, y, gtk_widget_get_allocated_width(window),
                gtk_widget_get_allocated_height(window));
    std::fflush(stdout);
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    gdk_display_sync(gtk_widget_get_display(window));
    print_ready(window);
    return FALSE;
}

void on_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                 guint time, gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
        std::printf("uri %s\n", *u);
        std::string hex;
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        gchar* bytes = nullptr;
        gsize size = 0;
        if (path != nullptr && g_file_get_contents(path, &bytes, &size, nullptr)) {
            for (gsize i = 0; i < size; ++i) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
                hex += pair;
            }
        }
        std::printf("bytes %s\n", hex.c_str());
        g_free(bytes);
        g_free(path);
    }
    std::fflush(stdout);
    gtk_drag_finish(context, uris != nullptr, FALSE, time);
    g_strfreev(uris);
    // A moment for the source to hear that the drop was taken.
    g_timeout_add(
        300, [](gpointer) -> gboolean { _exit(0); }, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drop target");
    gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_set_target_list(window, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    gtk_widget_add_events(window, GDK_STRUCTURE_MASK);
    g_timeout_add_seconds(
        60, [](gpointer) -> gboolean { _exit(3); }, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
