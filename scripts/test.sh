#!/usr/bin/env bash
# Builds tilvane and runs every test: the default build (unit, server, desktop
# under Xvfb, C, Python, browser, the examples, the page client's types, the
# API reference's check), then the AddressSanitizer build of the unit,
# server and desktop suites, then the ThreadSanitizer build of the unit and
# server suites, then the window's suite against WebKitGTK 4.0 where the
# default build took 4.1, then a short fuzzing run.
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    default build and its tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ ${1:-} == --quick ]] && quick=1
jobs=$(nproc)

scripts/install-deps.sh
for folder in tests/browser tests/types tests/package/typed; do
  if [[ -f $folder/package-lock.json ]]; then
    (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

if ((quick)); then exit 0; fi

cmake --preset asan
cmake --build --preset asan -j "$jobs"
# A leak fails the run; scripts/lsan.supp names the system libraries' own.
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target unit_tests server_tests notes demo_long_running_tests
ctest --preset tsan -j "$jobs"

# Where the system has both WebKitGTK APIs the default build took 4.1: the
# window's suite runs against 4.0 as well.
if pkg-config --exists webkit2gtk-4.1 webkit2gtk-4.0; then
  cmake --preset webkit40
  cmake --build --preset webkit40 -j "$jobs"
  ctest --preset webkit40 -j "$jobs"
fi

if [[ -d tests/fuzz ]]; then
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs" --target fuzz_dispatch fuzz_replay fuzz_http fuzz_ws
  scripts/fuzz.sh build/fuzz 30
fi
