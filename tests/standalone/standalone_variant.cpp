// The standalone program around a changed plug-in entry, for what a shipped
// plug-in never does by itself:
//   no-editor    the plug-in offers no "clap.gui";
//   no-plugin    its factory refuses to create it;
//   panel-apply  the plug-in asks for the settings window at once; once the
//                window's page shows the first sink as the MIDI output, the
//                plug-in applies a device setup through the application's
//                extension, as the editor's panel does (first with too small
//                a reply buffer, then with the size asked for), moving the
//                output to the peer's second sink and asking for the default
//                buffer (so that the plug-in is re-activated); while that
//                runs, the plug-in calls the application back whenever it is
//                re-activated. The answers, and the output and the engine
//                the settings page shows afterwards, go to stderr;
//   resize       4 s after start the plug-in asks the application for a
//                window 1.2 times the editor's first size, 1104 x 912.

#include "app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

enum class Mode { NoEditor, NoPlugin, PanelApply, Resize };
Mode MODE = Mode::NoEditor;

const clap_plugin_factory_t* real_factory() {
    return static_cast<const clap_plugin_factory_t*>(
        clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// The real instance behind a table of our own.
clap_plugin_t WRAPPED;
const clap_plugin_t* REAL = nullptr;
const clap_host_t* HOST = nullptr;
bool PANEL_APPLYING = false;

const clap_host_standalone_t* standalone() {
    return static_cast<const clap_host_standalone_t*>(
        HOST->get_extension(HOST, TONWICK_EXT_STANDALONE));
}

const void* get_extension(const clap_plugin_t*, const char* id) {
    if (MODE == Mode::NoEditor && id != nullptr && std::strcmp(id, CLAP_EXT_GUI) == 0)
        return nullptr;
    return REAL->get_extension(REAL, id);
}

bool activate(const clap_plugin_t*, double rate, std::uint32_t min_frames,
              std::uint32_t max_frames) {
    if (PANEL_APPLYING) {
        // The application is inside the panel's request: every call back
        // into it must answer neutrally and change nothing.
        char reply[64] = {};
        const std::size_t size =
            standalone()->audio_midi_settings(HOST, R"({"cmd":"state"})", reply, sizeof reply);
        const auto* gui =
            static_cast<const clap_host_gui_t*>(HOST->get_extension(HOST, CLAP_EXT_GUI));
        const bool resized = gui->request_resize(HOST, 1000, 800);
        standalone()->show_settings(HOST);
        std::fprintf(stderr, "re-entrant answers: settings %s (%zu), resize %s\n", reply, size,
                     resized ? "true" : "false");
    }
    return REAL->activate(REAL, rate, min_frames, max_frames);
}

void apply_from_panel() {
    const char* request = R"({"cmd":"apply","output":"system","rate":48000,"buffer":0,)"
                          R"("midiInputs":["peer:keys"],"midiOutput":"peer:synth-b"})";
    PANEL_APPLYING = true;
    char small[8] = {};
    const std::size_t needed =
        standalone()->audio_midi_settings(HOST, request, small, sizeof small);
    PANEL_APPLYING = false;
    std::vector<char> reply(needed);
    const std::size_t again =
        standalone()->audio_midi_settings(HOST, request, reply.data(), reply.size());
    std::fprintf(stderr, "panel apply: %zu then %zu bytes, reply %s\n", needed, again,
                 std::string(reply.data()).find("\"midiOutput\":\"peer:synth-b\"") !=
                         std::string::npos
                     ? "shows peer:synth-b"
                     : "is wrong");
}

// The settings window's page, through the widgets of this process.
WebKitWebView* settings_page() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        if (title == nullptr || std::strcmp(title, "Audio/MIDI Settings") != 0) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        std::vector<GtkWidget*> todo = {child};
        while (!todo.empty() && found == nullptr) {
            GtkWidget* x = todo.back();
            todo.pop_back();
            if (x == nullptr) continue;
            if (WEBKIT_IS_WEB_VIEW(x)) {
                found = WEBKIT_WEB_VIEW(x);
            } else if (GTK_IS_CONTAINER(x)) {
                GList* children = gtk_container_get_children(GTK_CONTAINER(x));
                for (GList* c = children; c != nullptr; c = c->next)
                    todo.push_back(GTK_WIDGET(c->data));
                g_list_free(children);
            }
        }
    }
    g_list_free(windows);
    return found;
}

enum class Step { WaitForPage, Asking, Applied, Done };
Step STEP = Step::WaitForPage;
int POLLS = 0;

void on_page_output(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
    const std::string shown = text != nullptr ? text : "";
    g_free(text);
    const std::string output = shown.substr(0, shown.find('|'));
    const std::string engine =
        shown.find('|') != std::string::npos ? shown.substr(shown.find('|') + 1) : "";
    if (value != nullptr) g_object_unref(value);
    if (STEP == Step::Asking) {
        STEP = Step::WaitForPage;
        if (output == "peer:synth-a") {
            apply_from_panel();
            STEP = Step::Applied;
            POLLS = 0;
        }
    } else if (STEP == Step::Applied) {
        std::fprintf(stderr, "settings page shows %s\n", output.c_str());
        std::fprintf(stderr, "settings page engine: %s\n", engine.c_str());
        STEP = Step::Done;
    }
}

void ask_page_output(WebKitWebView* view) {
    webkit_web_view_evaluate_javascript(view,
                                        "document.getElementById('midi-output').value + '|' + "
                                        "document.getElementById('engine').textContent",
                                        -1, nullptr, nullptr, nullptr, on_page_output, nullptr);
}

gboolean drive_panel(gpointer) {
    WebKitWebView* view = settings_page();
    ++POLLS;
    switch (STEP) {
    case Step::WaitForPage:
        if (POLLS > 300) {
            std::fprintf(stderr, "the settings page never showed its state\n");
            return G_SOURCE_REMOVE;
        }
        if (view != nullptr && !webkit_web_view_is_loading(view)) {
            STEP = Step::Asking;
            ask_page_output(view);
        }
        return G_SOURCE_CONTINUE;
    case Step::Asking:
        return G_SOURCE_CONTINUE;
    case Step::Applied:
        // Half a second for the refreshed state to reach the page.
        if (POLLS == 5 && view != nullptr) ask_page_output(view);
        return G_SOURCE_CONTINUE;
    case Step::Done:
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_REMOVE;
}

gboolean ask_for_settings(gpointer) {
    standalone()->show_settings(HOST);
    g_timeout_add(100, drive_panel, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean resize(gpointer) {
    const auto* gui = static_cast<const clap_host_gui_t*>(HOST->get_extension(HOST, CLAP_EXT_GUI));
    const bool answer = gui->request_resize(HOST, 1104, 912);
    std::fprintf(stderr, "resize answered %s\n", answer ? "true" : "false");
    return G_SOURCE_REMOVE;
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (MODE == Mode::NoPlugin) return nullptr;
    REAL = real_factory()->create_plugin(real_factory(), host, id);
    if (REAL == nullptr) return nullptr;
    HOST = host;
    WRAPPED = *REAL;
    WRAPPED.get_extension = get_extension;
    WRAPPED.activate = activate;
    return &WRAPPED;
}

clap_plugin_factory_t FACTORY;

const void* get_factory(const char* id) {
    if (std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
    FACTORY = *real_factory();
    FACTORY.create_plugin = create;
    return &FACTORY;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "no-plugin") MODE = Mode::NoPlugin;
    if (mode == "panel-apply") {
        MODE = Mode::PanelApply;
        g_timeout_add(500, ask_for_settings, nullptr);
    }
    if (mode == "resize") {
        MODE = Mode::Resize;
        g_timeout_add(4000, resize, nullptr);
    }
    clap_plugin_entry_t entry = clap_entry;
    entry.get_factory = get_factory;
    return app::run(entry);
}
