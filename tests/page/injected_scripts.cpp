// Writes the scripts the editor injects into its page at document start, in
// their order, exactly as the editor builds them (the bridge prelude, the
// frontend bridge, the initialisation data and the drag script), inside a
// DAW and inside the standalone application, as one JSON file:
//   {"plugin": [script, ...], "standalone": [script, ...]}
// The page tests' fake of the native side injects these, so the page runs
// with the editor's own bridge and drag script.
//   injected_scripts <output file>

#include "bridge.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: injected_scripts <output file>\n");
        return 2;
    }
    nlohmann::json out = nlohmann::json::object();
    out["plugin"] = editor::init_scripts(false);
    out["standalone"] = editor::init_scripts(true);
    const std::string text = out.dump(2) + "\n";
    const std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            std::fprintf(stderr, "injected_scripts: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "injected_scripts: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
