// The standalone program around a changed plug-in entry, for the faults a
// shipped plug-in never shows: "no-editor" hides the plug-in's "clap.gui",
// "no-plugin" makes its factory refuse to create it.

#include "app.h"

#include <cstring>
#include <string_view>

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

enum class Mode { NoEditor, NoPlugin };
Mode MODE = Mode::NoEditor;

const clap_plugin_factory_t* real_factory() {
    return static_cast<const clap_plugin_factory_t*>(
        clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// The real instance behind a table whose get_extension hides the editor.
clap_plugin_t WITHOUT_EDITOR;
const clap_plugin_t* REAL = nullptr;

const void* extension_without_gui(const clap_plugin_t*, const char* id) {
    if (id != nullptr && std::strcmp(id, CLAP_EXT_GUI) == 0) return nullptr;
    return REAL->get_extension(REAL, id);
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (MODE == Mode::NoPlugin) return nullptr;
    REAL = real_factory()->create_plugin(real_factory(), host, id);
    if (REAL == nullptr) return nullptr;
    WITHOUT_EDITOR = *REAL;
    WITHOUT_EDITOR.get_extension = extension_without_gui;
    return &WITHOUT_EDITOR;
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
    if (argc > 1 && std::string_view(argv[1]) == "no-plugin") MODE = Mode::NoPlugin;
    clap_plugin_entry_t entry = clap_entry;
    entry.get_factory = get_factory;
    return app::run(entry);
}
