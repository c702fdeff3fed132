#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer get_midi_learn_assignment(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer start_midi_learn(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer unlearn_midi(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
