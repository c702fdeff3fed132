/*
 * Picks the toolkit a new editor gets, in a fixed order: a lent one, then one from a given maker,
 * then a RemoteToolkit over the program next to this code. Each use_toolkit overload clears what
 * the other set, so at most one of the two overrides is active. Without an override,
 * toolkit_offered checks the environment and the file system anew on each call, so its answer can
 * change while the host runs.
 */
#include "program.h"

#include "log.h"
#include "remote.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace editor {

namespace {

// Main thread only, like every gui call.
Toolkit* given = nullptr;
ToolkitMaker given_maker;
std::string last_refusal;

// Why no editor can be shown here; empty when one can.
std::string refusal() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "the editor is not offered: no X display (DISPLAY is not set)";
    const std::string path = program_path();
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. The type test matters
    // because a directory can pass the X_OK check below.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the editor is not offered: its program is missing (" + path + ")";
    if (access(path.c_str(), X_OK) != 0)
        return "the editor is not offered: its program cannot be run (" + path + ")";
    return {};
}

} // namespace

Services services() {
    Services s;
    s.error_log = [](std::string_view m) { logs::error_log(m); };
    s.drag_log = [](std::string_view m) { logs::drag_log(m); };
    s.caught_fault = [](std::string_view where) { logs::caught_fault(where); };
    return s;
}

void use_toolkit(Toolkit* toolkit) {
    given = toolkit;
    given_maker = nullptr;
}

void use_toolkit(ToolkitMaker make) {
    given = nullptr;
    given_maker = std::move(make);
}

bool toolkit_offered() {
    if (given != nullptr || given_maker) return true;
    std::string why = refusal();
    if (!why.empty() && why != last_refusal) logs::error_log(why);
    // An empty reason is stored too, so a refusal that goes away and later comes back is logged
    // again.
    last_refusal = why;
    return why.empty();
}

std::shared_ptr<Toolkit> make_toolkit() {
    // A shared fake is lent, never owned.
    if (given != nullptr) return std::shared_ptr<Toolkit>(given, [](Toolkit*) {});
    if (given_maker) return given_maker();
    if (!toolkit_offered()) return nullptr;
    return std::make_shared<RemoteToolkit>(program_path());
}

std::string program_path() {
    // The file holding this code: the plug-in's, or the program's own when
    // the plug-in is linked into one (the standalone), whose name the loader
    // leaves empty.
    struct Search {
        std::uintptr_t address = 0;
        std::string file;
        bool found = false;
    } search;
    search.address = reinterpret_cast<std::uintptr_t>(&program_path);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                // dlpi_addr is the load offset and p_vaddr the segment's place within the file's
                // layout. With offset 0x10000, p_vaddr 0x1000 and p_memsz 0x500, the segment
                // covers 0x11000 to 0x114ff.
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (s->address >= start && s->address < start + ph.p_memsz) {
                    s->file = info->dlpi_name != nullptr ? info->dlpi_name : "";
                    s->found = true;
                    // A nonzero result stops the walk over the loaded objects.
                    return 1;
                }
            }
            return 0;
        },
        &search);
    std::error_code ec;
    std::filesystem::path file = search.file;
    if (!search.found || file.empty()) file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (file.empty()) return PROGRAM_FILE;
    return (file.parent_path() / PROGRAM_FILE).string();
}

} // namespace editor
