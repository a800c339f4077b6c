#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tilvane needs.
# Safe to run again: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev nlohmann-json3-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.0-dev
  bubblewrap xdg-dbus-proxy  # WebKit's web process sandbox
  python3 python3-dev
  # pip install . / pip wheel . (no build isolation) and its test in a venv
  python3-setuptools python3-wheel python3-pip python3-venv
  # tests
  libgtest-dev libgmock-dev xvfb xauth xdotool x11-utils imagemagick
  chromium nodejs npm curl
  # the API reference and its check for undocumented declarations
  doxygen
  # benchmarks
  libbenchmark-dev wrk hyperfine nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node/npm may come from elsewhere on a developer machine; only ask apt when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
