#!/usr/bin/env bash
# Sets up the machine, builds Tonwick and installs the plug-in as
# ~/.clap/Tonwick.clap; starts the standalone program when the build holds one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [ -f "$build/plugin/libtonwick_plugin.so" ]; then
  mkdir -p "$HOME/.clap"
  cp "$build/plugin/libtonwick_plugin.so" "$HOME/.clap/Tonwick.clap"
  # The editor's GTK companion is looked for beside the plug-in's file.
  cp "$build/plugin/libtonwick_gtk.so" "$HOME/.clap/libtonwick_gtk.so"
  echo "installed $HOME/.clap/Tonwick.clap and its editor companion"
fi
if [ -x "$build/standalone/tonwick_standalone" ]; then
  exec "$build/standalone/tonwick_standalone"
fi
echo "built Tonwick in $build"
