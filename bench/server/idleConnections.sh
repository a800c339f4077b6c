#!/usr/bin/env bash
# Memory of idle keep-alive connections, and failing reads per request.
#  1. COUNT connections each fetch /index.html once and stay open: the growth
#     of the server's resident memory (VmRSS) divided by COUNT, for the
#     library and for the bare Beast server, in turns, ROUNDS times.
#  2. Socket reads over 2000 requests on one connection, and how many of
#     them failed with EAGAIN (counted by bench_read_count, preloaded), for both.
#   [SERVER_CORE=10 CLIENT_CORES=8-9] bench/server/idleConnections.sh [count, default 10000] [rounds, default 3] [build folder, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/../.."

count=${1:-10000}
rounds=${2:-3}
build=${3:-build/bench}
duration=1  # common.sh wants it
if [[ $build == build/bench ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target bench_tilvane_server bench_bare_server bench_latency_client bench_read_count >/dev/null
fi
bin=$build/bench/server
source bench/server/common.sh
server_core=${SERVER_CORE:-$(($(nproc) - 1))}
client_cores=${CLIENT_CORES:-0-1}
ulimit -n $((count + 100))

start_server() {  # kind port -> pid in $server_pid
  if [[ $1 == tilvane ]]; then
    launch env ${READ_COUNT_FILE:+READ_COUNT_FILE=$READ_COUNT_FILE LD_PRELOAD=$LD_PRELOAD} taskset -c "$server_core" "$bin/bench_tilvane_server" "$2" "$work/www/index.html" --quiet \
      --connections=$((count + 100))
  else
    launch env ${READ_COUNT_FILE:+READ_COUNT_FILE=$READ_COUNT_FILE LD_PRELOAD=$LD_PRELOAD} taskset -c "$server_core" "$bin/bench_bare_server" "$2"
  fi
  server_pid=${pids[-1]}
  wait_up "http://127.0.0.1:$2/index.html"
}

per_connection() {  # kind -> bytes per idle connection
  local port pipe before after
  port=$(free_port)
  start_server "$1" "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/index.html"
  sleep 0.3
  before=$(rss_kib "$server_pid")
  pipe=$work/idle.$port
  mkfifo "$pipe"
  taskset -c "$client_cores" python3 bench/server/idleClients.py "$port" "$count" /index.html < "$pipe" > "$work/ready.$port" &
  local client=$!
  exec 9> "$pipe"
  for _ in $(seq 600); do grep -q ready "$work/ready.$port" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  after=$(rss_kib "$server_pid")
  exec 9>&-
  wait "$client" || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  python3 -c "print(f'{($after - $before) * 1024 / $count:.0f}')"
}

reads() {  # kind -> "reads-per-request failed-reads-per-request", over 2000 GETs of /index.html on one connection
  local port file=$work/reads.$1
  port=$(free_port)
  READ_COUNT_FILE=$file LD_PRELOAD=$PWD/$bin/libbench_read_count.so start_server "$1" "$port"
  taskset -c "$client_cores" "$bin/bench_latency_client" "$port" /index.html 200 >/dev/null
  kill -USR1 "$server_pid"; sleep 0.1; local before; before=$(cat "$file")
  taskset -c "$client_cores" "$bin/bench_latency_client" "$port" /index.html 2000 >/dev/null
  kill -USR1 "$server_pid"; sleep 0.1; local after; after=$(cat "$file")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  python3 -c "b, a = '$before'.split(), '$after'.split()
print(f'{(int(a[0]) - int(b[0])) / 2000:.2f} {(int(a[1]) - int(b[1])) / 2000:.2f}')"
}

lib=() bare=()
for ((round = 1; round <= rounds; round++)); do
  lib+=("$(per_connection tilvane)")
  bare+=("$(per_connection bare)")
done
lib_reads=$(reads tilvane)
bare_reads=$(reads bare)
l=$(median "${lib[@]}") b=$(median "${bare[@]}")
cat <<REPORT
| measurement | tilvane | bare Beast server | ratio |
|---|---|---|---|
| resident memory per idle keep-alive connection ($count connections, median of $rounds) | $l B | $b B | **$(ratio "$l" "$b")** (target ≤ 1.2) |
| socket reads per request (GET /index.html, one connection, 2000 requests) | $(cut -d' ' -f1 <<<"$lib_reads") | $(cut -d' ' -f1 <<<"$bare_reads") | |
| failed reads (EAGAIN) per request | $(cut -d' ' -f2 <<<"$lib_reads") | $(cut -d' ' -f2 <<<"$bare_reads") | |
REPORT
