#!/usr/bin/env bash
# Builds the demo and runs it: a window when a display exists, otherwise the
# page is served at http://localhost:8000 for any browser.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target Client
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display found: open http://localhost:8000 in a browser (Ctrl-C ends the demo)."
fi
exec build/default/app/Client
