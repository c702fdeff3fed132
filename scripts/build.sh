#!/usr/bin/env bash
# Configures and builds Tonwick with the "main" preset (CMakePresets.json) into
# build/, or $TONWICK_BUILD_DIR; further arguments go to the configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_BUILD_DIR:-$root/build}"
cd "$root"
cmake --preset main -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
