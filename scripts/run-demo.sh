#!/usr/bin/env bash
# Builds the demo and runs it: a window when a display exists, otherwise the
# page is served at http://localhost:8000 for any browser.
#   scripts/run-demo.sh [--port N]    its arguments go to the demo (port 0: any free one)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target Client
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display found: open the address the demo logs (http://localhost:8000 unless --port says otherwise) in a browser (Ctrl-C ends the demo)."
fi
exec build/default/app/Client "$@"
