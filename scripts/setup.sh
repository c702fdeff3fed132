#!/usr/bin/env bash
# Installs the Debian packages Tonwick needs to build and test, only those
# missing; packages named as arguments (those scripts/bench.sh alone needs)
# are installed the same way.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  clang libclang-rt-14-dev
  chromium
  libcurl4-openssl-dev openssl python3
  unicode-data
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev xvfb xauth xdotool
  # qtractor as a real host of the plug-in in the test suite; zlib packs its
  # sessions' plug-in state and the suite's snapshots.
  qtractor zlib1g-dev
  # GTK 2, loaded by the test host that stands for hosts built with it.
  libgtk2.0-0
)
# The editor page's browser tests run on Node.js and npm; Debian's are taken
# when the machine has none.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The standalone's audio clock and MIDI ports: RtAudio and RtMidi over JACK 2.
# All four are named in one apt command whenever any is missing; asked for
# the libraries alone, apt picks JACK 1 and removes JACK 2.
AUDIO_PACKAGES=(librtaudio-dev librtmidi-dev jackd2 libjack-jackd2-dev)
for p in "${AUDIO_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("${AUDIO_PACKAGES[@]}")
    break
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
