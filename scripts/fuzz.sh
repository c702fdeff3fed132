#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with the "fuzz" preset (clang, libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer) into build-fuzz/ and
# runs each one for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/.
# Fails when a target does not build or finds a crash; the crashing input is
# left in build-fuzz/run/<target>/artifacts/.
#
#   scripts/fuzz.sh                 every target, 15 seconds each
#   scripts/fuzz.sh 300 xml_reader  one target for five minutes
#
# New inputs found while fuzzing go to build-fuzz/run/<target>/new/, never
# into the committed corpus; copy the ones worth keeping by hand.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-15}"
shift $(($# > 0 ? 1 : 0))

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build"
# CMake refuses a build folder configured from another source folder; such a
# folder is configured afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
echo "fuzz: building into $build"
if ! { (cd "$root" && cmake --preset fuzz -B "$build" ${fresh[@]+"${fresh[@]}"}) >/dev/null &&
       cmake --build "$build" -j "$(nproc)"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "fuzz: the build failed (full log: $build/build.log)"
  exit 1
fi

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# LeakSanitizer needs ptrace, which some containers forbid; leaks are then
# not looked for rather than every run failing.
leaks=1
if "$build/${targets[0]}_fuzz" -runs=0 -detect_leaks=1 2>&1 |
   grep -q "LeakSanitizer has encountered a fatal error"; then
  echo "fuzz: LeakSanitizer cannot run here; leak detection is off"
  leaks=0
fi

passed=0
failed=0
for t in "${targets[@]}"; do
  exe="$build/${t}_fuzz"
  corpus="$root/fuzz/corpus/$t"
  work="$build/run/$t"
  rm -rf "$work"
  mkdir -p "$work/new" "$work/artifacts"
  if [ ! -x "$exe" ] || [ ! -d "$corpus" ]; then
    echo "fuzz: $t: no target ${t}_fuzz or no corpus fuzz/corpus/$t"
    failed=$((failed + 1))
    continue
  fi
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks="$leaks" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/new" "$corpus" >"$work/log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  cov=$(grep -Eo 'cov: [0-9]+' "$work/log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "fuzz: $t: ok, ${runs:-?} runs in ${seconds}s, ${cov:-cov: ?}"
    passed=$((passed + 1))
  else
    grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)|^(INFO|MS):|^stat::' "$work/log" | tail -n 80
    echo "fuzz: $t: FAILED (exit $rc; log $work/log; input in $work/artifacts/)"
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
