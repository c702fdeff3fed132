#include "file_drag.h"

#include "fault.h"
#include "x11_trap.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace webview {

namespace {

// What a drop target may ask for: the file's address, or its path as text.
enum Target : guint { URI_LIST = 1, TEXT = 2 };

// One drag, alive from its start until GTK has ended it. It owns its source
// widget (an invisible one, so the web view's own drag handlers stay out of
// it) and only a weak reference to the web view, which may go first.
struct FileDrag {
    GtkWidget* source = nullptr;
    GWeakRef view;
    GdkDevice* pointer = nullptr;
    std::string path;
    std::string uri;

    FileDrag() { g_weak_ref_init(&view, nullptr); }
    ~FileDrag() {
        if (source != nullptr) {
            g_signal_handlers_disconnect_by_data(source, this);
            gtk_widget_destroy(source);
            g_object_unref(source);
        }
        if (pointer != nullptr) g_object_unref(pointer);
        g_weak_ref_clear(&view);
    }
    FileDrag(const FileDrag&) = delete;
    FileDrag& operator=(const FileDrag&) = delete;
};

const char* result_name(GtkDragResult result) {
    switch (result) {
    case GTK_DRAG_RESULT_SUCCESS:
        return "success";
    case GTK_DRAG_RESULT_NO_TARGET:
        return "no target";
    case GTK_DRAG_RESULT_USER_CANCELLED:
        return "cancelled";
    case GTK_DRAG_RESULT_TIMEOUT_EXPIRED:
        return "timed out";
    case GTK_DRAG_RESULT_GRAB_BROKEN:
        return "grab broken";
    case GTK_DRAG_RESULT_ERROR:
    default:
        return "error";
    }
}

// The pointer the page's mouse-down came from: the current event's, else the
// seat's.
GdkDevice* pointer_of(GtkWidget* view) {
    GdkDevice* device = gtk_get_current_event_device();
    if (device != nullptr && gdk_device_get_source(device) == GDK_SOURCE_KEYBOARD)
        device = gdk_device_get_associated_device(device);
    if (device != nullptr) return device;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// The release of button 1 that the drag took from the web view: it had the
// press, so its page still holds the button down until it sees this.
void release_button(GtkWidget* view, GdkDevice* pointer) {
    GdkWindow* window = gtk_widget_get_window(view);
    if (window == nullptr || !gtk_widget_get_realized(view)) return;
    gdouble x = 0, y = 0;
    GdkModifierType mask{};
    gint root_x = 0, root_y = 0;
    // The host may have destroyed the window with ours inside it.
    if (!trapped(gdk_window_get_display(window), [&] {
            gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
            gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
        }))
        return;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    // The state before the event: the button was still down.
    event->button.state = static_cast<guint>(mask | GDK_BUTTON1_MASK);
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event); // drops the window's reference
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data) {
    fault::guarded("file drag begin", [&] {
        const auto* drag = static_cast<FileDrag*>(data);
        gboolean uncertain = FALSE;
        char* type = g_content_type_guess(drag->path.c_str(), nullptr, 0, &uncertain);
        GIcon* icon = g_content_type_get_icon(type);
        gtk_drag_set_icon_gicon(context, icon, 0, 0);
        g_object_unref(icon);
        g_free(type);
    });
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint,
                      gpointer data) {
    fault::guarded("file drag data", [&] {
        const auto* drag = static_cast<FileDrag*>(data);
        if (info == URI_LIST) {
            gchar* uris[] = {const_cast<gchar*>(drag->uri.c_str()), nullptr};
            gtk_selection_data_set_uris(selection, uris);
        } else {
            // Text is UTF-8: a path that is not goes as its address.
            const bool utf8 =
                g_utf8_validate(drag->path.data(), static_cast<gssize>(drag->path.size()), nullptr);
            const std::string& text = utf8 ? drag->path : drag->uri;
            gtk_selection_data_set_text(selection, text.c_str(), static_cast<gint>(text.size()));
        }
    });
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    fault::guarded("file drag failed",
                   [&] { logs::drag_log(std::string("drag failed: ") + result_name(result)); });
    return FALSE; // GTK shows the icon going back
}

gboolean free_drag(gpointer data) {
    fault::guarded("file drag done", [&] { delete static_cast<FileDrag*>(data); });
    return G_SOURCE_REMOVE;
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer data) {
    fault::guarded("file drag end", [&] {
        auto* drag = static_cast<FileDrag*>(data);
        logs::drag_log("drag ended, operation " +
                       std::to_string(gdk_drag_context_get_selected_action(context)));
        if (auto* view = static_cast<GtkWidget*>(g_weak_ref_get(&drag->view))) {
            release_button(view, drag->pointer);
            g_object_unref(view);
        }
        // GTK still holds the source while this signal runs.
        g_idle_add(free_drag, drag);
    });
}

} // namespace

bool begin_file_drag(WebKitWebView* web_view, const std::string& path) {
    GtkWidget* view = GTK_WIDGET(web_view);
    if (!gtk_widget_get_realized(view) || gtk_widget_get_window(view) == nullptr) {
        logs::drag_log("no drag: the editor is not in a window?");
        return false;
    }
    GdkDevice* pointer = pointer_of(view);
    if (pointer == nullptr) {
        logs::drag_log("no drag: no pointer device");
        return false;
    }
    // Started without the button down, a drag would follow the pointer until
    // the next click. Asked of the root window: the host may destroy the
    // editor's at any moment.
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk_screen_get_root_window(gtk_widget_get_screen(view)), nullptr,
                         &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) {
        logs::drag_log("no drag: the mouse button is not down");
        return false;
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        logs::drag_log("no drag: " + path +
                       " has no file address: " + (error != nullptr ? error->message : "?"));
        if (error != nullptr) g_error_free(error);
        return false;
    }

    auto drag = std::make_unique<FileDrag>();
    drag->uri = uri;
    g_free(uri);
    drag->path = path;
    drag->pointer = GDK_DEVICE(g_object_ref(pointer));
    g_weak_ref_set(&drag->view, view);
    drag->source = gtk_invisible_new_for_screen(gtk_widget_get_screen(view));
    g_object_ref_sink(drag->source);
    gtk_widget_realize(drag->source);
    g_signal_connect(drag->source, "drag-begin", G_CALLBACK(on_drag_begin), drag.get());
    g_signal_connect(drag->source, "drag-data-get", G_CALLBACK(on_drag_data_get), drag.get());
    g_signal_connect(drag->source, "drag-failed", G_CALLBACK(on_drag_failed), drag.get());
    g_signal_connect(drag->source, "drag-end", G_CALLBACK(on_drag_end), drag.get());

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, URI_LIST);
    gtk_target_list_add_text_targets(targets, TEXT);
    GdkEvent* event = gtk_get_current_event();
    // From the pointer's present position (-1, -1): the page's message comes
    // after the press.
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(drag->source, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event != nullptr) gdk_event_free(event);
    gtk_target_list_unref(targets);
    if (context == nullptr) {
        drag.reset();
        logs::drag_log("no drag: GTK refused to start the drag");
        return false;
    }
    drag.release(); // to the drag's end
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    logs::drag_log("drag started with " + path + " (pointer at " + std::to_string(x) + ", " +
                   std::to_string(y) + ")");
    return true;
}

} // namespace webview
