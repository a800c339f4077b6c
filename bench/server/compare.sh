#!/usr/bin/env bash
# The server benchmarks of run.sh for two builds side by side, in turns, so
# that a change is measured against its base under the same machine load:
# JSON endpoint, static file, push fan-out, idle resident memory.
#   bench/server/compare.sh OLD_SOURCE_DIR [seconds per wrk run, default 5] [rounds, default 3]
# OLD_SOURCE_DIR holds the base (for example `git archive BASE | tar -x -C DIR`);
# both it and this tree are built with the bench preset.
set -euo pipefail
cd "$(dirname "$0")/../.."

old=${1:?old source folder}
duration=${2:-5}
rounds=${3:-3}
for tree in "$old" .; do
  (cd "$tree" && cmake --preset bench >/dev/null &&
    cmake --build --preset bench -j6 --target bench_tilvane_server bench_fanout_client Client >/dev/null)
done
declare -A bin=([old]="$old/build/bench" [new]=build/bench)

source bench/server/common.sh
ratio3() { python3 -c "print(f'{$1/$2:.3f}')"; }

declare -A port runs
for side in old new; do
  port[$side]=$(free_port)
  launch "${bin[$side]}/bench/server/bench_tilvane_server" "${port[$side]}" "$work/www/index.html" --quiet
  wait_up "http://127.0.0.1:${port[$side]}/"
done

for ((round = 1; round <= rounds; round++)); do
  for side in old new; do
    p=${port[$side]}
    runs[json-$side]+=" $(TOKEN=$(token_of "$p") rps -s bench/server/echo.lua "http://127.0.0.1:$p/api")"
    runs[static-$side]+=" $(rps "http://127.0.0.1:$p/bench.js")"
    runs[fan-$side]+=" $("${bin[$side]}/bench/server/bench_fanout_client" "$p" tilvane 100 1000)"
  done
  # Idle memory: the demo Client (fixed port 8000), one side after the other.
  for side in old new; do
    (cd "${bin[$side]}/app" && exec ./Client) >/dev/null 2>&1 &
    client=$!
    wait_up "http://127.0.0.1:8000/"
    curl -s -o /dev/null "http://127.0.0.1:8000/"
    sleep 1
    runs[rss-$side]+=" $(rss_kib "$client")"
    kill "$client"
    wait "$client" 2>/dev/null || true
  done
done
declare -A m
for key in "${!runs[@]}"; do m[$key]=$(median ${runs[$key]}); done

cat <<REPORT
| measurement (median of $rounds) | base | this tree | this tree / base |
|---|---|---|---|
| JSON echo, log filter at info | ${m[json-old]} req/s | ${m[json-new]} req/s | **$(ratio3 "${m[json-new]}" "${m[json-old]}")** |
| static 16 KiB .js file | ${m[static-old]} req/s | ${m[static-new]} req/s | **$(ratio3 "${m[static-new]}" "${m[static-old]}")** |
| push fan-out, 100 pages x 1000 messages | ${m[fan-old]} msg/s | ${m[fan-new]} msg/s | **$(ratio3 "${m[fan-new]}" "${m[fan-old]}")** |
| idle resident memory, Client after one page load | ${m[rss-old]} KiB | ${m[rss-new]} KiB | **$(ratio3 "${m[rss-new]}" "${m[rss-old]}")** |
REPORT
