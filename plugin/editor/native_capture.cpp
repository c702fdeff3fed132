#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer start_midi_capture(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer stop_midi_capture(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer reset_midi_capture(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer begin_midi_drag(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
