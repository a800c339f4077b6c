#!/usr/bin/env bash
# Requests over /ws against POST and a bare Beast WebSocket echo, timed in
# headless Chromium (tests/browser's playwright-core: npm ci there first).
#   bench/server/wsBench.sh [round trips per run, default 2000] [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_ws_server bench_bare_ws_echo bench_ws_client -j3 >/dev/null
exec node bench/server/wsBench.mjs build/bench/bench/server "${1:-2000}" "${2:-5}"
