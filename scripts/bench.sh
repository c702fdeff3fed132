#!/usr/bin/env bash
# Builds the benchmarks with the "bench" preset, in Release (build-bench/, or
# $TONWICK_BENCH_DIR), and runs them: one table of what the processing call
# costs per block, its share of the real-time budget and its ratio to a plain
# copy of the events, then the memory one instance holds; then Tonwick beside
# the x42 MIDI plug-ins MIDI Chord and MIDI Strum for the same events, with
# both plain-copy floors, the ratios and the speed goals; then how long a
# 16 MiB state load holds the engine lock; then what the editor's 50 ms state
# push costs (engine-lock hold time and the whole tick). Arguments go to
# Google Benchmark (for example --benchmark_filter=64).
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
    tonwick_state_bench tonwick_editor_bench >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "bench.sh: the build failed (full log: $log)"
  exit 1
fi
# The processing call, beside the peers, a state load, then the editor's
# state push (a filter that matches none of one program's benchmarks leaves
# that program's table empty).
"$build/bench/tonwick_bench" "$@"
echo
"$build/bench/tonwick_peer_bench" "$@"
echo
"$build/bench/tonwick_state_bench" "$@"
exec "$build/bench/tonwick_editor_bench" "$@"
