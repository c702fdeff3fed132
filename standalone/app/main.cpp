// tonwick_standalone: the plug-in compiled into this program, hosted through
// its own clap_entry as a host would.
#include "app.h"

extern "C" const clap_plugin_entry_t clap_entry;

int main() {
    return app::run(clap_entry);
}
