#!/usr/bin/env bash
# Builds the benchmarks with the "bench" preset, in Release (build-bench/, or
# $TONWICK_BENCH_DIR), and runs them: one table of what the processing call
# costs per block, its share of the real-time budget and its ratio to a plain
# copy of the events, then the memory one instance holds; then Tonwick beside
# the x42 MIDI plug-ins MIDI Chord and MIDI Strum for the same events, with
# both plain-copy floors, the ratios and the speed goals; then how long a
# 16 MiB state load holds the engine lock; then what the editor costs: its
# 50 ms state push (engine-lock hold time and the whole tick), the drag of a
# 100,000-event take (engine-lock hold) and a 1,000-preset bundle import and
# export (longest main-thread hold); then editor open → page drawn through the
# built plug-in and its editor program in an X window (a cold open, then warm
# ones; a private Xvfb when no display is named); then what the standalone's
# engines add between a keyboard and an instrument on a private JACK server.
# Arguments go to Google Benchmark (for example --benchmark_filter=64).
#
# The peers and their host library (x42-plugins, liblilv-dev, lv2-dev) are
# installed here when missing; the build and the tests do without them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_BENCH_DIR:-$root/build-bench}"
"$root/scripts/setup.sh" x42-plugins liblilv-dev lv2-dev
cd "$root"
cmake --preset bench -B "$build" >/dev/null
log="$build/bench-build.log"
if ! cmake --build "$build" -j "$(nproc)" --target tonwick_bench tonwick_peer_bench \
    tonwick_state_bench tonwick_editor_bench tonwick_latency_bench tonwick_editor_open \
    tonwick_editor_program >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "bench.sh: the build failed (full log: $log)"
  exit 1
fi
# The processing call, beside the peers, a state load, the editor, then the
# standalone's engines (a filter that matches none of one program's
# benchmarks leaves that program's table empty).
"$build/bench/tonwick_bench" "$@"
echo
"$build/bench/tonwick_peer_bench" "$@"
echo
"$build/bench/tonwick_state_bench" "$@"
"$build/bench/tonwick_editor_bench" "$@"
echo
# The open → drawn figure needs a display: a private Xvfb when none is named.
if [ -n "${DISPLAY:-}" ]; then
  "$build/bench/tonwick_editor_open"
else
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$displayfile" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
  status=0
  DISPLAY=":$(cat "$displayfile")" "$build/bench/tonwick_editor_open" || status=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
  [ "$status" -eq 0 ] || echo "bench.sh: editor open → page drawn failed (status $status)"
fi
echo
exec "$build/bench/tonwick_latency_bench" "$@"
