#!/usr/bin/env bash
# Sets up the machine, builds Tonwick in Release (the "release" preset, into
# build-release/ or $TONWICK_RELEASE_DIR), installs the plug-in stripped as
# ~/.clap/Tonwick.clap and starts the standalone program.
#
# On a machine without a sound card (no ALSA card, no JACK server running) the
# program's audio clock and MIDI ports come from a JACK server with the dummy
# driver, which this script starts under a name of its own and stops when the
# program ends. Without an X display (DISPLAY unset) the program runs under
# a virtual X server (xvfb-run): it works, MIDI included, but shows nothing.
# Quit with Ctrl+Q, by closing the window, or with Ctrl+C here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_RELEASE_DIR:-$root/build-release}"
"$root/scripts/setup.sh"
cd "$root"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tonwick_plugin tonwick_standalone
if [ -f "$build/plugin/libtonwick_plugin.so" ]; then
  # Stripped: what a host loads needs no symbols but its dynamic ones.
  install -D -s -m 755 "$build/plugin/libtonwick_plugin.so" "$HOME/.clap/Tonwick.clap"
  # The editor program is looked for beside the plug-in's file.
  install -D -s -m 755 "$build/plugin/tonwick-editor" "$HOME/.clap/tonwick-editor"
  echo "installed $HOME/.clap/Tonwick.clap and its editor program"
fi

program="$build/standalone/tonwick_standalone"
if [ ! -x "$program" ]; then
  echo "built Tonwick in $build"
  exit 0
fi
# And beside the standalone program, which holds the plug-in's code.
install -D -s -m 755 "$build/plugin/tonwick-editor" "$build/standalone/tonwick-editor"

has_sound_card() {
  [ -r /proc/asound/cards ] && ! grep -q 'no soundcards' /proc/asound/cards &&
    [ -s /proc/asound/cards ]
}

# The servers this script starts, stopped when it ends. Each runs in a
# session of its own, so that Ctrl+C reaches the program alone, which then
# saves, releases its notes and closes its ports while they still run.
started=()
stop_servers() {
  local pid
  for pid in ${started[@]+"${started[@]}"}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_servers EXIT

if ! has_sound_card && ! jack_lsp >/dev/null 2>&1; then
  export JACK_DEFAULT_SERVER="tonwick-run-$$"
  echo "no sound card: starting a JACK server with the dummy driver ($JACK_DEFAULT_SERVER)"
  setsid jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$build/jackd-run.log" 2>&1 &
  started+=($!)
  if ! jack_wait -w -t 10 -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1; then
    echo "the JACK server did not start; its log: $build/jackd-run.log"
    exit 1
  fi
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: running under a virtual X server"
  display_file="$(mktemp)"
  setsid Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  started+=($!)
  for _ in $(seq 50); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(cat "$display_file")"
  rm -f "$display_file"
  if [ "$DISPLAY" = ":" ]; then
    echo "the virtual X server did not start"
    exit 1
  fi
fi

status=0
"$program" || status=$?
exit "$status"
