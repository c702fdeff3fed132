// Stand-in until the settings window is merged: a plain window, no page.
#include "settings_window.h"

#include <gtk/gtk.h>

namespace settings_window {

struct SettingsWindow::Impl {
    Host& host;
    GtkWindow* main;
    // Null until the first open(); refresh() then does nothing and widget() returns null.
    GtkWidget* window = nullptr;
};

SettingsWindow::SettingsWindow(Host& host, GtkWindow* main_window)
    : impl_(std::make_unique<Impl>(Impl{host, main_window})) {}
SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::open() {
    // Built on the first call only; later calls show and raise the same window.
    if (impl_->window == nullptr) {
        impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(impl_->window), "Audio/MIDI Settings");
        gtk_window_set_default_size(GTK_WINDOW(impl_->window), 460, 520);
        // The handler hides the window and returns TRUE, which stops GTK from destroying it, so
        // the stored pointer stays valid for the next open().
        g_signal_connect(impl_->window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                         nullptr);
    }
    gtk_widget_show_all(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
    (void)impl_->host.state();
}
void SettingsWindow::refresh() {
    if (impl_->window != nullptr) (void)impl_->host.state();
}
GtkWidget* SettingsWindow::widget() const {
    return impl_->window;
}
// Stays true after the user closes the window, since closing only hides it.
bool SettingsWindow::ready() const {
    return impl_->window != nullptr;
}

} // namespace settings_window
