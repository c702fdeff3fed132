#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer get_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer set_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer load_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer delete_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer save_keyswitch_default(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer reset_keyswitch_layout(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
