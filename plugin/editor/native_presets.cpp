#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer get_presets(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer get_current_preset(Inner& inner, const json&, Promise&) {
    return inner.current_preset;
}

NativeAnswer load_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer delete_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer set_default_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer factory_reset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer import_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer export_preset(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer import_preset_bundle(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer export_preset_bundle(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
