#!/usr/bin/env bash
# Runs the editor page's browser tests (tests/page): Debian's Chromium, headless,
# driven by playwright-core under Node's test runner, on the page the build
# assembles from plugin/ui/src, with the scripts the editor injects as the
# build writes them (build/, or $TONWICK_BUILD_DIR: configured with the "main"
# preset when it is not yet, and both brought up to date).
# Screenshots of both themes at three sizes are kept in build/page-artifacts/
# (or $TONWICK_PAGE_ARTIFACTS). Arguments name test files to run instead of
# all of them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONWICK_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh" || { echo "page_test.sh: setup failed"; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset main -B "$build" >/dev/null)
fi
cmake --build "$build" --target tonwick_page tonwick_page_scripts
export TONWICK_PAGE_BUILD="$build/page"

cd "$root/tests/page"
# Install the pinned packages when they are missing or another version is there.
pinned="$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")"
present="$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch (e) { '' }")"
if [ "$pinned" != "$present" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

export TONWICK_PAGE_ARTIFACTS="${TONWICK_PAGE_ARTIFACTS:-$root/build/page-artifacts}"
mkdir -p "$TONWICK_PAGE_ARTIFACTS"
if [ $# -gt 0 ]; then
  files=("$@")
else
  files=(*.test.mjs)
fi
exec node --test "${files[@]}"
