// The built plug-in loaded with dlopen, as a host loads it, in a process with
// no GTK: an instance without an editor maps no GTK, WebKit or X11 library,
// the gui extension answers without loading any, and the plug-in's file stays
// mapped after the host lets go of it.

#include "editor_fakes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

// Mapped files whose names hold any of the toolkit's libraries.
std::vector<std::string> toolkit_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
        for (const char* name :
             {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libX11", "libtonwick_gtk"})
            if (line.find(name) != std::string::npos) found.push_back(line);
    return found;
}

bool plugin_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libtonwick_plugin.so") != std::string::npos) return true;
    return false;
}

} // namespace

TEST(EditorHost, ThePluginFileLinksNoToolkit) {
    std::string command = std::string("ldd '") + TONWICK_PLUGIN_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    ASSERT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
    for (const char* name : {"gtk", "gdk", "webkit", "javascriptcore", "libX11", "glib"})
        EXPECT_EQ(out.find(name), std::string::npos) << name << " in\n" << out;
}

TEST(EditorHost, AnInstanceWithoutAnEditorMapsNoToolkitAndTheFileStays) {
    ASSERT_TRUE(toolkit_mappings().empty());
    void* handle = dlopen(TONWICK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    ASSERT_TRUE(entry->init(TONWICK_PLUGIN_PATH));
    auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    fakes::FakeHost host;
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, host.get(), "com.orrevin.tonwick");
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 512));

    auto* gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    ASSERT_NE(gui, nullptr);
    ASSERT_NE(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT), nullptr);
    // Asking is free: nothing is loaded to answer.
    setenv("DISPLAY", ":99", 1);
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    unsetenv("DISPLAY");
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) << "no display";
    const char* api = nullptr;
    bool floating = false;
    EXPECT_FALSE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_TRUE(toolkit_mappings().empty()) << toolkit_mappings().front();

    // Without a display no editor is made, nothing is loaded, and the editor
    // is not offered again.
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_TRUE(toolkit_mappings().empty());
    setenv("DISPLAY", ":99", 1);
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) << "refused for good";
    unsetenv("DISPLAY");

    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    dlclose(handle);
    EXPECT_TRUE(plugin_mapped()) << "the plug-in's file is kept once an instance was made";
}
