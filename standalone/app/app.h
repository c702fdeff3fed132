#pragma once
// The standalone application: a GTK 3 program that hosts one instance of the
// plug-in through the CLAP tables of a plug-in entry, shows its editor in the
// main window (an X11 child window handed over through "clap.gui"), drives
// it from the audio and MIDI device engine, keeps its window position and
// device setup in the settings file, and opens the audio/MIDI settings
// window when the editor asks.
//
// Threads: everything here runs on the main thread (GTK, the GLib timers,
// the plug-in's host callbacks); processing runs on the engine's render
// thread and never reaches the application.

#include "clap_abi.h"

namespace app {

// Starts the application with the plug-in of `entry` and runs it until it
// quits; the process ends there. Answers 1 when it could not start (no
// display, or a plug-in that cannot be created), after a message on stderr.
int run(const clap_plugin_entry_t& entry);

} // namespace app
