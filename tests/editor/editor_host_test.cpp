// The built plug-in loaded with dlopen, as a host loads it, in a process with
// no GTK: its file needs nothing but the C and C++ runtimes (no GTK, GLib,
// WebKit, X11 or curl: those live in the editor program) and exports its
// entry alone, an instance maps none of them, the gui extension answers
// without loading any, and the plug-in's file stays mapped after the host
// lets go of it.

#include "editor_fakes.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const auto* const HOME = ::testing::AddGlobalTestEnvironment(new fakes::ScratchHome);

// Mapped files whose names hold any of the toolkit's libraries.
std::vector<std::string> toolkit_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
        for (const char* name :
             {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libX11", "libxcb", "libglib",
              "libgobject", "libgio", "libsoup", "libcurl", "libtonwick_gtk"})
            if (line.find(name) != std::string::npos) found.push_back(line);
    return found;
}

// The first word of each line a command prints; a failed command fails the
// test.
std::vector<std::string> first_words(const std::string& command) {
    std::vector<std::string> words;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << command << " did not start";
        return words;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::istringstream line(buffer);
        if (std::string word; line >> word) words.push_back(word);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return words;
}

bool plugin_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libtonwick_plugin.so") != std::string::npos) return true;
    return false;
}

} // namespace

// The file loads into any host on any glibc system with a C++ runtime: no
// toolkit, no ICU or other library that ties it to one distribution's
// release, and no symbol but clap_entry for another plug-in to bind to.
TEST(EditorHost, ThePluginFileNeedsOnlyTheRuntimesAndExportsOnlyItsEntry) {
    std::vector<std::string> runtimes = {"linux-vdso.so.", "libc.so.",     "libm.so.",
                                         "libstdc++.so.",  "libgcc_s.so.", "ld-linux"};
    if (TONWICK_SANITIZED)
        runtimes.insert(runtimes.end(), {"libasan.so.", "libubsan.so.", "libtsan.so."});
    const std::vector<std::string> libraries =
        first_words(std::string("ldd '") + TONWICK_PLUGIN_PATH + "'");
    bool has_libc = false;
    for (const std::string& path : libraries) {
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const char* toolkit :
             {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libX11", "libxcb", "libglib",
              "libgobject", "libgio", "libsoup", "libcurl"})
            EXPECT_NE(name.rfind(toolkit, 0), 0u) << path << " belongs in the editor program";
        has_libc = has_libc || name.rfind("libc.so.", 0) == 0;
        EXPECT_TRUE(std::any_of(runtimes.begin(), runtimes.end(),
                                [&](const std::string& r) { return name.rfind(r, 0) == 0; }))
            << path << " is needed by the plug-in's file";
    }
    EXPECT_TRUE(has_libc) << "ldd listed no C library";

    EXPECT_EQ(first_words(std::string("nm -D --defined-only --format=posix '") +
                          TONWICK_PLUGIN_PATH + "'"),
              std::vector<std::string>{"clap_entry"});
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
    // Asking is free: nothing is loaded or started to answer. With a display
    // named, the answer is whether the editor program sits beside the file.
    const std::string program =
        std::string(TONWICK_PLUGIN_PATH).substr(0, std::string(TONWICK_PLUGIN_PATH).rfind('/')) +
        "/tonwick-editor";
    setenv("DISPLAY", ":99", 1);
    EXPECT_EQ(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false),
              access(program.c_str(), X_OK) == 0);
    unsetenv("DISPLAY");
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) << "no display";
    const char* api = nullptr;
    bool floating = false;
    EXPECT_FALSE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_TRUE(toolkit_mappings().empty()) << toolkit_mappings().front();

    // Without a display no editor is made and nothing is loaded.
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_TRUE(toolkit_mappings().empty());

    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    dlclose(handle);
    EXPECT_TRUE(plugin_mapped()) << "the plug-in's file is kept once an instance was made";
}
