#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tilvane needs.
# Safe to run again: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
#
# Releases name some packages differently; apt says which of the choices the running
# one has (Debian 12: Boost 1.81 beside the default 1.74, both WebKitGTK APIs; Debian 13
# and Ubuntu 24.04: the default Boost 1.83 and WebKitGTK 4.1 only).
set -euo pipefail

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  clang
  # libraries
  nlohmann-json3-dev libsimdjson-dev
  libgtk-3-dev
  bubblewrap xdg-dbus-proxy  # WebKit's web process sandbox
  python3 python3-dev
  # pip install . / pip wheel . (no build isolation) and its test in a venv
  python3-setuptools python3-wheel python3-pip python3-venv
  # tests
  libgtest-dev libgmock-dev xvfb xauth xdotool x11-utils imagemagick
  chromium nodejs npm curl
  python3-mypy  # the wheel's type stubs, as a typed application sees them
  # the API reference and its check for undocumented declarations
  doxygen
  # benchmarks
  libbenchmark-dev wrk hyperfine nginx-light
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2; exit}'; }
available() { local v; v=$(candidate "$1"); [[ -n $v && $v != "(none)" ]]; }

refreshed=0
refresh() {
  ((refreshed)) && return
  $SUDO apt-get update -q
  refreshed=1
}
# A machine whose package lists were never fetched knows no package at all.
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then refresh; fi

# Boost 1.81 or newer (Asio and Beast, header-only): the release's default where it is
# new enough, else the versioned 1.81 package.
version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
if installed libboost1.81-dev; then
  boost=libboost1.81-dev
elif installed libboost-dev && dpkg --compare-versions "$(version libboost-dev)" ge 1.81; then
  boost=libboost-dev
elif available libboost-dev && dpkg --compare-versions "$(candidate libboost-dev)" ge 1.81; then
  boost=libboost-dev
else
  boost=libboost1.81-dev
fi
packages+=("$boost")

# The sanitizers' and libFuzzer's runtime of the clang that is there (or of the
# release's default clang, installed with it).
if command -v clang >/dev/null 2>&1; then
  major=$(clang -dumpversion | cut -d. -f1)
  packages+=("libclang-rt-$major-dev")
else
  packages+=(libclang-rt-dev)
fi

# WebKitGTK: the 4.1 API (libsoup 3) where the release has it, and the 4.0 API
# (libsoup 2.4) as well where that exists: the tests build the window against both.
webkit=()
for p in libwebkit2gtk-4.1-dev libwebkit2gtk-4.0-dev; do
  if installed "$p" || available "$p"; then webkit+=("$p"); fi
done
if ((${#webkit[@]} == 0)); then
  refresh
  for p in libwebkit2gtk-4.1-dev libwebkit2gtk-4.0-dev; do
    if available "$p"; then webkit+=("$p"); fi
  done
fi
((${#webkit[@]})) || { echo "install-deps: this release has neither libwebkit2gtk-4.1-dev nor libwebkit2gtk-4.0-dev" >&2; exit 1; }
packages+=("${webkit[@]}")

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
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
  refresh
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
