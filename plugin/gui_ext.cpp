// The "clap.gui", "clap.timer-support" and "clap.posix-fd-support"
// extensions: the one file of the shell that reaches the editor. The editor
// lives inside the host's X11 window (embedded only, never floating) and is
// driven by the host's timers and, where it watches descriptors, by the
// editor program's socket.

#include "plugin.h"

#include "editor/editor.h"
#include "editor/program.h"
#include "editor/sizing.h"
#include "guard.h"
#include "log.h"

#include <cstring>
#include <string_view>

// The deleter of Instance's editor pointer. Its body sits here because delete needs the complete
// Editor type, which editor/editor.h supplies; code that knows only a forward declaration can
// still hold the pointer.
void EditorCloser::operator()(editor::Editor* editor) const {
    delete editor;
}

// Answers true once the instance no longer holds an editor, and false when the close was put off
// to the main thread. After false, instance.editor is still set, so the instance must stay alive
// until that callback has run.
bool close_editor(Instance& instance, bool instance_ending) {
    if (!instance.editor) return true;
    if (!on_main_thread(instance.host)) {
        // Its view, timers and program go on the main thread only: the host
        // is asked for a main-thread callback (on_main_thread) that closes
        // it. The page keys it holds are released now.
        {
            // The inner block drops the engine lock before the host is called below, so a host
            // that calls back at once does not meet it held.
            auto engine = instance.shared->lock();
            for (auto& keyboard : engine->keyboards)
                keyboard.release_clicked(instance.shared->created);
        }
        instance.editor->inner().closed = true;
        (instance_ending ? instance.destroy_due : instance.editor_close_due).store(true);
        // Requested after the flag is stored; the other order could let the callback run first and
        // find nothing due.
        instance.host.request_callback();
        return false;
    }
    // The instance lets go before teardown starts. A nested close then finds a null editor and
    // answers true, and editor_of gives null to callbacks that arrive meanwhile.
    std::unique_ptr<editor::Editor> closing(instance.editor.release());
    editor::Inner& inner = closing->inner();
    if (inner.busy()) {
        // Called from inside one of the editor's own calls: it stops now and
        // goes when the outermost call returns.
        inner.closed = true;
        // The editor's own inner state now owns the editor, so returning from here does not delete
        // the object whose call is still on the stack.
        inner.deferred_close = std::move(closing);
        return true;
    }
    closing.reset();
    return true;
}

namespace {

bool is_x11(const char* api) {
    return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

// Null both for a plug-in without an instance and for an instance without an open editor. The
// pointer is borrowed: the instance keeps ownership.
editor::Editor* editor_of(const clap_plugin_t* plugin) {
    Instance* instance = instance_of(plugin);
    return instance != nullptr ? instance->editor.get() : nullptr;
}

// Copies the flag out and releases the engine lock on return, so callers work out sizes without
// holding it.
bool keyboards_visible(Instance& instance) {
    auto engine = instance.shared->lock();
    return engine->ui.KeyboardVisible;
}

bool gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
    return fault::guarded("gui_is_api_supported", false,
                          [&] { return is_x11(api) && !is_floating && editor::toolkit_offered(); });
}

// Either out pointer may be null. When no toolkit is offered, neither is written.
bool gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
    return fault::guarded("gui_get_preferred_api", false, [&] {
        if (!editor::toolkit_offered()) return false;
        if (api != nullptr) *api = CLAP_WINDOW_API_X11;
        if (is_floating != nullptr) *is_floating = false;
        return true;
    });
}

bool gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating) {
    return fault::guarded("gui_create", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr || !is_x11(api) || is_floating) return false;
        logs::install_panic_log();
        // A second create replaces the first editor. The close flag is cleared next because a
        // callback still on its way would otherwise find it set and close the new editor.
        close_editor(*instance, false);
        // A close handed to the main thread earlier is done by now.
        instance->editor_close_due.store(false);
        std::shared_ptr<editor::Toolkit> kit = editor::make_toolkit();
        if (!kit) return false;
        // The program starts here, and warms up while the host asks for sizes.
        std::unique_ptr<editor::Editor, EditorCloser> made(
            new editor::Editor(instance->shared, instance->host, std::move(kit)));
        // On failure the local pointer destroys the half-started editor and instance->editor stays
        // empty, so later size and parent calls answer false.
        if (!made->start()) return false;
        instance->editor = std::move(made);
        return true;
    });
}

void gui_destroy(const clap_plugin_t* plugin) {
    fault::guarded("gui_destroy", [&] {
        if (Instance* instance = instance_of(plugin)) close_editor(*instance, false);
    });
}

bool gui_set_scale(const clap_plugin_t*, double) noexcept {
    return false;
}

// Reports window pixels: a logical width of 1000 at scale 1.5 becomes 1500. Without an editor
// there is no size to give.
bool gui_get_size(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height) {
    return fault::guarded("gui_get_size", false, [&] {
        editor::Editor* e = editor_of(plugin);
        if (e == nullptr) return false;
        const editor::Inner& in = e->inner();
        if (width != nullptr) *width = editor::round_u32(in.logical.width * in.scale);
        if (height != nullptr) *height = editor::round_u32(in.logical.height * in.scale);
        return true;
    });
}

// Fills three slots of the table below: can_resize, show and hide. The last two therefore change
// nothing.
bool gui_answer_true(const clap_plugin_t*) noexcept {
    return true;
}

// Works without an open editor. The ratio's height depends on whether the keyboards are shown, so
// hints fetched before a toggle no longer match after it.
bool gui_get_resize_hints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints) {
    return fault::guarded("gui_get_resize_hints", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr || hints == nullptr) return false;
        hints->can_resize_horizontally = true;
        hints->can_resize_vertically = true;
        hints->preserve_aspect_ratio = true;
        hints->aspect_ratio_width = editor::BASE_WIDTH;
        hints->aspect_ratio_height = editor::base_height(keyboards_visible(*instance));
        return true;
    });
}

// The requested height is never read: the width, the keyboard state and the scale decide both
// results. Before an editor exists the scale counts as 1.0.
bool gui_adjust_size(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height) {
    return fault::guarded("gui_adjust_size", false, [&] {
        Instance* instance = instance_of(plugin);
        if (instance == nullptr || width == nullptr || height == nullptr) return false;
        const bool keyboards = keyboards_visible(*instance);
        const double scale = instance->editor ? instance->editor->inner().scale : 1.0;
        editor::Size s = editor::adjust_size(*width, keyboards, scale);
        *width = s.width;
        *height = s.height;
        return true;
    });
}

bool gui_set_size(const clap_plugin_t* plugin, std::uint32_t width, std::uint32_t height) {
    return fault::guarded("gui_set_size", false, [&] {
        editor::Editor* e = editor_of(plugin);
        if (e == nullptr) return false;
        editor::Inner::Entry entry(e->inner());
        e->inner().set_size(width, height);
        return true;
    });
}

bool gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) {
    return fault::guarded("gui_set_parent", false, [&] {
        editor::Editor* e = editor_of(plugin);
        // The api string is checked before the union's x11 member is read, since it says which
        // member is set; 0 is no window in X11.
        if (e == nullptr || window == nullptr || !is_x11(window->api) || window->x11 == 0)
            return false;
        return e->set_parent(window->x11);
    });
}

bool gui_set_transient(const clap_plugin_t*, const clap_window_t*) noexcept {
    return false;
}

void gui_suggest_title(const clap_plugin_t*, const char*) noexcept {}

// A tick that arrives when no editor is open is ignored.
void timer_on_timer(const clap_plugin_t* plugin, clap_id timer_id) {
    fault::guarded("on_timer", [&] {
        if (editor::Editor* e = editor_of(plugin)) e->on_timer(timer_id);
    });
}

// The readiness flags are dropped; the editor learns only which descriptor woke it.
void fd_on_fd(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t) {
    fault::guarded("on_fd", [&] {
        if (editor::Editor* e = editor_of(plugin)) e->on_fd(fd);
    });
}

} // namespace

// Filled by position, so the order must follow clap_plugin_gui_t. Some slots share a signature,
// such as get_size and adjust_size, and swapping those would still compile.
const clap_plugin_gui_t GUI = {
    gui_is_api_supported, gui_get_preferred_api, gui_create,      gui_destroy,
    gui_set_scale,        gui_get_size,          gui_answer_true, gui_get_resize_hints,
    gui_adjust_size,      gui_set_size,          gui_set_parent,  gui_set_transient,
    gui_suggest_title,    gui_answer_true,       gui_answer_true,
};

const clap_plugin_timer_support_t TIMER_SUPPORT = {timer_on_timer};
const clap_plugin_posix_fd_support_t POSIX_FD_SUPPORT = {fd_on_fd};
