#pragma once
// The standalone application's "Audio/MIDI Settings" window: a small GTK
// window showing the settings page from the "twk" scheme in a web view of
// its own web context, speaking the settings protocol with the application.
// The page shows nothing but twk://settings/ and opens no windows; the window
// is 460 pixels wide and takes the height the page reports (at least 100, at
// most the monitor's work area). Link tonwick_settings_window; GTK must be
// initialised before the first open().
//
// Threads: main thread only (GTK callbacks, the application's timer). The
// Host is called from inside GTK callbacks of the web view.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace settings_window {

// What the window asks of the application. Every answer is none while the
// application cannot be entered (a re-entrant call, or before start-up has
// finished); the window then does nothing.
class Host {
  public:
    virtual ~Host() = default;
    // The settings state of the setup in force.
    virtual std::optional<nlohmann::json> state() = 0;
    // Applies the "apply" request's setup (and stores it), then answers the
    // state in force.
    virtual std::optional<nlohmann::json> apply(const nlohmann::json& request) = 0;
    // The names of the MIDI inputs that saw activity lately.
    virtual std::optional<nlohmann::json> activity() = 0;
    virtual void test_note() = 0;
};

class SettingsWindow {
  public:
    SettingsWindow(Host& host, GtkWindow* main_window);
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Shows the window, creating it (centred on the main window) on first
    // use; closing it later only hides it.
    void open();
    // Sends the page the state in force when the window exists (after an
    // apply made elsewhere, so its next apply does not send old values).
    void refresh();
    // The window, null until it was first created.
    GtkWidget* widget() const;
    // The web view showing the page (for a snapshot of the window's content),
    // null until the window was first created.
    GtkWidget* web_view() const;
    // True once the page has shown its first state.
    bool ready() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace settings_window
