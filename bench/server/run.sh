#!/usr/bin/env bash
# Server-mode benchmarks on loopback, one server thread (or nginx worker)
# each. Every figure is the median of ROUNDS runs taken in turns with its
# comparison, so that both see the same machine load.
#   bench/server/run.sh [seconds per wrk run, default 5] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-5}
rounds=${2:-3}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_bare_server bench_tilvane_server bench_fanout_client Client >/dev/null
bin=$build/bench/server

source bench/server/common.sh

bare_port=$(free_port); launch "$bin/bench_bare_server" "$bare_port"
quiet_port=$(free_port); launch "$bin/bench_tilvane_server" "$quiet_port" "$work/www/index.html" --quiet
logged_port=$(free_port); launch "$bin/bench_tilvane_server" "$logged_port" "$work/www/index.html"
node_port=$(free_port); launch node bench/server/nodeEcho.mjs "$node_port"
nginx_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" bench/server/nginx.conf.in > "$work/nginx.conf"
launch nginx -c "$work/nginx.conf" -p "$work"
for port in "$bare_port" "$quiet_port" "$logged_port" "$node_port"; do wait_up "http://127.0.0.1:$port/api"; done
wait_up "http://127.0.0.1:$nginx_port/bench.js"

declare -A runs
for ((round = 1; round <= rounds; round++)); do
  # A token lives for at least two minutes: take a fresh one each round.
  runs[bare]+=" $(TOKEN=x rps -s bench/server/echo.lua "http://127.0.0.1:$bare_port/api")"
  runs[quiet]+=" $(TOKEN=$(token_of "$quiet_port") rps -s bench/server/echo.lua "http://127.0.0.1:$quiet_port/api")"
  runs[logged]+=" $(TOKEN=$(token_of "$logged_port") rps -s bench/server/echo.lua "http://127.0.0.1:$logged_port/api")"
  runs[node]+=" $(TOKEN=x rps -s bench/server/echo.lua "http://127.0.0.1:$node_port/api")"
  runs[static]+=" $(rps "http://127.0.0.1:$quiet_port/bench.js")"
  runs[nginx]+=" $(rps "http://127.0.0.1:$nginx_port/bench.js")"
  runs[fan]+=" $("$bin/bench_fanout_client" "$quiet_port" tilvane 100 1000)"
  runs[fanbare]+=" $("$bin/bench_fanout_client" "$bare_port" bare 100 1000)"
done
declare -A m
for key in "${!runs[@]}"; do m[$key]=$(median ${runs[$key]}); done

# Resident memory once idle: the demo against a fresh bare Beast server,
# both after one page load.
(cd "$build/app" && exec ./Client) >/dev/null 2>&1 & pids+=($!)
client_pid=$!
idle_port=$(free_port); launch "$bin/bench_bare_server" "$idle_port"
idle_pid=${pids[-1]}
wait_up "http://127.0.0.1:8000/"
wait_up "http://127.0.0.1:$idle_port/"
curl -s -o /dev/null "http://127.0.0.1:8000/"
curl -s -o /dev/null "http://127.0.0.1:$idle_port/"
sleep 1
rss_client=$(rss_kib "$client_pid")
rss_bare=$(rss_kib "$idle_pid")

cat <<REPORT
| measurement (median of $rounds) | tilvane | comparison | ratio |
|---|---|---|---|
| JSON echo, log filter at info | ${m[quiet]} req/s | bare Beast constant 200: ${m[bare]} req/s | **$(ratio "${m[quiet]}" "${m[bare]}")** |
| JSON echo, log filter at info | ${m[quiet]} req/s | Node.js http echo: ${m[node]} req/s | **$(ratio "${m[quiet]}" "${m[node]}")** |
| JSON echo, DEBUG lines written (to /dev/null) | ${m[logged]} req/s | bare Beast constant 200: ${m[bare]} req/s | **$(ratio "${m[logged]}" "${m[bare]}")** |
| JSON echo, DEBUG lines written (to /dev/null) | ${m[logged]} req/s | Node.js http echo: ${m[node]} req/s | **$(ratio "${m[logged]}" "${m[node]}")** |
| static 16 KiB .js file | ${m[static]} req/s | nginx, 1 worker: ${m[nginx]} req/s | **$(ratio "${m[static]}" "${m[nginx]}")** |
| push fan-out, 100 pages x 1000 messages | ${m[fan]} msg/s | bare Beast broadcast: ${m[fanbare]} msg/s | **$(ratio "${m[fan]}" "${m[fanbare]}")** |
| idle resident memory | Client: $rss_client KiB | bare Beast server: $rss_bare KiB | **$(ratio "$rss_client" "$rss_bare")** |
REPORT
