#include "native.h"

#include "editor.h"

namespace editor::native {

NativeAnswer note_on(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

NativeAnswer note_off(Inner&, const json&, Promise&) {
    return nullptr; // not built yet
}

} // namespace editor::native
