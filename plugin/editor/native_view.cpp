#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer audio_midi_settings(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer show_audio_midi_settings(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer panic(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer set_window_size(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer get_ui_state(Inner& inner, const json&, Promise&) {
    UiSettings ui;
    {
        auto engine = inner.shared->lock();
        ui = engine->ui;
    }
    return inner.ui_state_value(ui);
}

NativeAnswer save_theme(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_scroll_input(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_scroll_output(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_keyboard_visible(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer get_update_info(Inner& inner, const json&, Promise&) {
    return update_info_value(*inner.update);
}

NativeAnswer check_for_updates_manual(Inner& inner, const json&, Promise& promise) {
    // Answered by the state push once the check has its answer.
    request_manual_check(inner.update, inner.update_services, promise.release());
    return std::nullopt;
}

NativeAnswer skip_update(Inner& inner, const json&, Promise&) {
    return editor::skip_update(*inner.update);
}

NativeAnswer download_update(Inner& inner, const json&, Promise&) {
    return editor::download_update(*inner.update, inner.open_url);
}

NativeAnswer open_link(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
