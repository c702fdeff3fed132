#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, in stages named
# after the presets of CMakePresets.json that build them:
#   main  build/ (or $TONWICK_BUILD_DIR): the product build and its whole suite,
#         including the standalone program's check run on a private JACK
#         server under a virtual X server (ctest -L jack runs the tests that
#         start a JACK server, -L xvfb those under a virtual X server)
#   page  the editor page in headless Chromium (scripts/page_test.sh); its
#         screenshots stay in build/page-artifacts/
#   asan  build-asan/: the suite under AddressSanitizer and
#         UndefinedBehaviorSanitizer, except the real-desktop suites (labels
#         jack, xvfb, qtractor), which run once, in the main stage
#   tsan  build-tsan/: the tests named ThreadRace (host main-thread calls racing
#         the processing call) under ThreadSanitizer; skipped when there is none
#   fuzz  build-fuzz/: every fuzz target for a bounded time (scripts/fuzz.sh)
# Every stage runs even when an earlier one failed; the exit status is
# non-zero when any stage failed. The sanitizer stages print only failures
# and summaries; their full logs stay in their build folders.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
main_build="${TONWICK_BUILD_DIR:-$root/build}"
asan_build="$root/build-asan"
tsan_build="$root/build-tsan"
jobs="$(nproc)"
cd "$root"

"$root/scripts/setup.sh" || { echo "test.sh: setup failed"; exit 1; }

# ctest lines of tests that passed, and the start lines; what is left are
# the failures with their output and the summary.
quiet_ctest() {
  grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
}

# Configures one sanitizer tree with its preset and builds it, under the
# command prefix in `wrap` if any; the build log is shown only when the build
# fails.
wrap=()
build_tree() { # preset, dir, targets...
  local preset=$1 dir=$2 log
  shift 2
  local targets=("$@")
  mkdir -p "$dir"
  log="$dir/build.log"
  echo "building into $dir"
  if ! { ${wrap[@]+"${wrap[@]}"} cmake --preset "$preset" -B "$dir" >/dev/null &&
         ${wrap[@]+"${wrap[@]}"} cmake --build "$dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "the build failed (full log: $log)"
    return 1
  fi
}

stage_main() {
  rm -f "$main_build/ctest.log"
  "$root/scripts/build.sh" || return 1
  (cd "$main_build" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$main_build/ctest.log"
  return "${PIPESTATUS[0]}"
}

# Runs a one-line program built with the given sanitizer flags; prints its
# complaints, if any.
probe_sanitizer() { # flags...
  local dir
  dir=$(mktemp -d)
  echo 'int main() { return 0; }' >"$dir/probe.cpp"
  g++ "$@" "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 && "$dir/probe" 2>&1
  rm -rf "$dir"
}

stage_asan() {
  # LeakSanitizer needs ptrace, which some containers forbid; leaks are then
  # not looked for rather than every test failing.
  local leaks=1
  if probe_sanitizer -fsanitize=address | grep -q "LeakSanitizer has encountered a fatal error"; then
    echo "LeakSanitizer cannot run here; leak detection is off"
    leaks=0
  fi
  export ASAN_OPTIONS="detect_leaks=$leaks:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  build_tree asan "$asan_build" || return 1
  (cd "$asan_build" && ctest --output-on-failure -j "$jobs" -LE '^(jack|xvfb|qtractor)$') \
    >"$asan_build/ctest.log" 2>&1
  local rc=$?
  quiet_ctest <"$asan_build/ctest.log"
  return $rc
}

stage_tsan() {
  # The executables that hold a ThreadRace test, as the main build lists them.
  local targets=() exe
  while read -r exe; do
    [ -n "$exe" ] && targets+=("$(basename "$exe")")
  done < <(cd "$main_build" 2>/dev/null && ctest -N -V -R ThreadRace 2>/dev/null |
             sed -n 's/^.*Test command: *\([^ ]*\).*$/\1/p' | sort -u)
  if [ ${#targets[@]} -eq 0 ]; then
    echo "no ThreadRace test in the main build; skipped"
    return 77 # told apart from a failure by the stage loop
  fi
  # ThreadSanitizer cannot map its shadow memory under the strongest address
  # randomisation of newer kernels; everything then runs with it turned off
  # (the build too, since it lists each test executable's tests).
  local norandom=()
  if probe_sanitizer -fsanitize=thread | grep -q "unexpected memory mapping"; then
    echo "ThreadSanitizer needs address randomisation off here; running under setarch -R"
    norandom=(setarch "$(uname -m)" -R)
  fi
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  wrap=(${norandom[@]+"${norandom[@]}"})
  build_tree tsan "$tsan_build" "${targets[@]}"
  local built=$?
  wrap=()
  [ $built -eq 0 ] || return 1
  (cd "$tsan_build" &&
     ${norandom[@]+"${norandom[@]}"} ctest --output-on-failure --no-tests=error -R ThreadRace) \
    >"$tsan_build/ctest.log" 2>&1
  local rc=$?
  quiet_ctest <"$tsan_build/ctest.log"
  return $rc
}

stage_page() {
  "$root/scripts/page_test.sh"
}

stage_fuzz() {
  "$root/scripts/fuzz.sh"
}

names=()
outcomes=()
seconds=()
passed=0
failed=0
skipped=0
for stage in main page asan tsan fuzz; do
  echo
  echo "=== $stage ==="
  start=$SECONDS
  # A subshell each, so that no stage's settings reach the next.
  ("stage_$stage")
  rc=$?
  names+=("$stage")
  seconds+=($((SECONDS - start)))
  if [ $rc -eq 0 ]; then
    outcomes+=("ok"); passed=$((passed + 1))
  elif [ $rc -eq 77 ] && [ "$stage" = tsan ]; then
    outcomes+=("skipped"); skipped=$((skipped + 1))
  else
    outcomes+=("FAILED"); failed=$((failed + 1))
  fi
done

echo
echo "=== stages ==="
for i in "${!names[@]}"; do
  printf '%-5s %5ss  %s\n' "${names[$i]}" "${seconds[$i]}" "${outcomes[$i]}"
done
if [ -f "$main_build/ctest.log" ]; then
  echo "=== main build ==="
  sed -n '/% tests passed, /,$p' "$main_build/ctest.log"
fi
echo "stages: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
