#!/usr/bin/env bash
# Server-mode benchmarks on loopback, one server thread (or nginx worker, or
# Node.js process) each. Every server has a core of its own (taskset) and wrk
# runs on the remaining ones (or SERVER_CORES and CLIENT_CORES, below). Every figure is the median of ROUNDS runs taken
# in turns with its comparison, so that both see the same machine load.
#   [SERVER_CORES=10,11 CLIENT_CORES=8-9] bench/server/run.sh [seconds per wrk run, default 5] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-5}
rounds=${2:-3}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_bare_server bench_tilvane_server bench_fanout_client \
  bench_latency_client bench_malloc_count bench_api_without_lookup Client >/dev/null
bin=$build/bench/server

source bench/server/common.sh

# The servers take the last cores, one each, and the clients the others,
# unless SERVER_CORES (a list such as 10,11 or 9-11) and CLIENT_CORES (a
# taskset list) say otherwise: then server N runs on the Nth listed core,
# round robin. Servers compared in turns may share a core, as only one of
# them is loaded at a time.
last=$(($(nproc) - 1))
server_cores=()
for part in ${SERVER_CORES//,/ }; do
  if [[ $part == *-* ]]; then server_cores+=($(seq "${part%-*}" "${part#*-}")); else server_cores+=("$part"); fi
done
server_core() {
  if ((${#server_cores[@]})); then echo "${server_cores[$1 % ${#server_cores[@]}]}"; else echo $((last - $1)); fi
}
client_cores=${CLIENT_CORES:-0-$((last > 8 ? last - 8 : 0))}

head -c 1048576 /dev/urandom > "$work/www/big.js"
chmod 644 "$work/www/big.js" "$work/www/bench.js"
python3 - "$work" <<'PY'
import json, sys
for name, size in (("b10k", 10_000), ("b1m", 1_000_000)):
    with open(f"{sys.argv[1]}/{name}.json", "w") as f:
        f.write(json.dumps({"request": "echoAndModify", "data": ["x" * size]}, separators=(",", ":")))
PY
printf '%s' '{"request":"echoAndModify","data":["abc"]}' > "$work/small.json"

quiet_port=$(free_port); launch taskset -c "$(server_core 0)" "$bin/bench_tilvane_server" "$quiet_port" "$work/www/index.html" --quiet
logged_port=$(free_port); launch taskset -c "$(server_core 1)" "$bin/bench_tilvane_server" "$logged_port" "$work/www/index.html"
# The same server with the one lookup the peer does not make answered in the
# process (bench_api_without_lookup): what that system call costs, measured.
unlooked_port=$(free_port)
launch env LD_PRELOAD="$PWD/$bin/libbench_api_without_lookup.so" taskset -c "$(server_core 0)" \
  "$bin/bench_tilvane_server" "$unlooked_port" "$work/www/index.html" --quiet
bare_port=$(free_port); launch taskset -c "$(server_core 2)" "$bin/bench_bare_server" "$bare_port"
peer_port=$(free_port); launch taskset -c "$(server_core 3)" "$bin/bench_bare_server" "$peer_port" --json
node_port=$(free_port); launch taskset -c "$(server_core 4)" node bench/server/nodeEcho.mjs "$node_port"; node_pid=${pids[-1]}
nginx_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" bench/server/nginx.conf.in > "$work/nginx.conf"
launch taskset -c "$(server_core 5)" nginx -c "$work/nginx.conf" -p "$work"
for port in "$quiet_port" "$unlooked_port" "$logged_port" "$bare_port" "$peer_port" "$node_port"; do wait_up "http://127.0.0.1:$port/api"; done
wait_up "http://127.0.0.1:$nginx_port/bench.js"
# Every static peer must serve the very file, not an error page.
for port in "$quiet_port" "$nginx_port"; do
  for file in bench.js big.js; do
    cmp -s <(curl -sf "http://127.0.0.1:$port/$file") "$work/www/$file" || { echo "port $port does not serve $file" >&2; exit 1; }
  done
done

json() { TOKEN=${2:-x} BODY_FILE=$work/$3.json rps -s bench/server/bodyEcho.lua "http://127.0.0.1:$1/api"; }
on_clients() { ${client_cores:+taskset -c "$client_cores"} "$@"; }
p50() { on_clients "$bin/bench_latency_client" "$1" /api 3000 "$work/small.json" "${2:-x}" | awk '{print $1}'; }

declare -A runs
for ((round = 1; round <= rounds; round++)); do
  # A token lives for at least two minutes: take a fresh one each round.
  qt=$(token_of "$quiet_port"); lt=$(token_of "$logged_port"); ut=$(token_of "$unlooked_port")
  # The rows that set the targets, in mirrored order (ABCDDCBA), so that a
  # drift in load within the round hits all four alike.
  for side in quiet unlooked peer bare bare peer unlooked quiet; do
    case $side in
      quiet) runs[quiet]+=" $(json "$quiet_port" "$qt" small)" ;;
      unlooked) runs[unlooked]+=" $(json "$unlooked_port" "$ut" small)" ;;
      peer) runs[peer]+=" $(json "$peer_port" x small)" ;;
      bare) runs[bare]+=" $(json "$bare_port" x small)" ;;
    esac
  done
  runs[logged]+=" $(json "$logged_port" "$lt" small)"
  runs[node]+=" $(json "$node_port" x small)"
  runs[quiet10k]+=" $(json "$quiet_port" "$qt" b10k)"
  runs[node10k]+=" $(json "$node_port" x b10k)"
  runs[peer10k]+=" $(json "$peer_port" x b10k)"
  runs[quiet1m]+=" $(connections=10 json "$quiet_port" "$qt" b1m)"
  runs[node1m]+=" $(connections=10 json "$node_port" x b1m)"
  runs[peer1m]+=" $(connections=10 json "$peer_port" x b1m)"
  runs[p50quiet]+=" $(p50 "$quiet_port" "$qt")"
  runs[p50peer]+=" $(p50 "$peer_port")"
  runs[static]+=" $(rps "http://127.0.0.1:$quiet_port/bench.js")"
  runs[nginx]+=" $(rps "http://127.0.0.1:$nginx_port/bench.js")"
  runs[static1m]+=" $(connections=10 rps "http://127.0.0.1:$quiet_port/big.js")"
  runs[nginx1m]+=" $(connections=10 rps "http://127.0.0.1:$nginx_port/big.js")"
  runs[fan]+=" $(on_clients "$bin/bench_fanout_client" "$quiet_port" tilvane 100 1000)"
  runs[fanbare]+=" $(on_clients "$bin/bench_fanout_client" "$bare_port" bare 100 1000)"
done
declare -A m
for key in "${!runs[@]}"; do m[$key]=$(median ${runs[$key]}); done

# Allocations (an LD_PRELOAD counter, bench_malloc_count) and system calls
# (strace -c -f) per request, over a fixed count of requests on one
# connection after a warm-up.
count_requests=2000
per_request() {  # PORT PID PATH BODY TOKEN ALLOCS_FILE -> "allocations syscalls"
  local port=$1 pid=$2 path=$3 body=$4 tok=$5 file=$6 a0=- a1=- trace=$work/strace.$1
  on_clients "$bin/bench_latency_client" "$port" "$path" 200 $body $tok >/dev/null
  if [[ -n $file ]]; then kill -USR1 "$pid"; sleep 0.1; a0=$(cat "$file"); fi
  strace -c -f -p "$pid" -o "$trace" 2>/dev/null & local tracer=$!
  sleep 0.3
  on_clients "$bin/bench_latency_client" "$port" "$path" "$count_requests" $body $tok >/dev/null
  sleep 0.2; kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  if [[ -n $file ]]; then kill -USR1 "$pid"; sleep 0.1; a1=$(cat "$file"); fi
  local calls t0 t1
  calls=$(grep -v -- '----' "$trace" | awk 'NR > 1 && $NF != "total" {s += $4} END {print s}')
  # CPU time on one connection, untraced: the server's whole cost of a
  # request, kernel included, whatever else loads the machine.
  t0=$(awk '{print $1}' "/proc/$pid/schedstat")
  on_clients "$bin/bench_latency_client" "$port" "$path" "$count_requests" $body $tok >/dev/null
  t1=$(awk '{print $1}' "/proc/$pid/schedstat")
  python3 -c "a0, a1 = '$a0', '$a1'
print(f'{(int(a1) - int(a0)) / $count_requests:.1f}' if a0 != '-' else '-', f'{$calls / $count_requests:.1f}',
      f'{($t1 - $t0) / 1000 / $count_requests:.1f}')"
}
counted() {  # PORT CORE PROGRAM... : starts PROGRAM with the allocation counter
  local port=$1 core=$2; shift 2
  LD_PRELOAD=$PWD/$bin/libbench_malloc_count.so MALLOC_COUNT_FILE=$work/allocs.$port \
    taskset -c "$core" "$@" >/dev/null 2>&1 &
  pids+=($!)
}
cq=$(free_port); counted "$cq" "$(server_core 0)" "$bin/bench_tilvane_server" "$cq" "$work/www/index.html" --quiet; cq_pid=${pids[-1]}
cp=$(free_port); counted "$cp" "$(server_core 3)" "$bin/bench_bare_server" "$cp" --json; cp_pid=${pids[-1]}
cb=$(free_port); counted "$cb" "$(server_core 2)" "$bin/bench_bare_server" "$cb"; cb_pid=${pids[-1]}
for port in "$cq" "$cp" "$cb"; do wait_up "http://127.0.0.1:$port/api"; done
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
ct=$(token_of "$cq")
declare -A c
c[quiet]=$(per_request "$cq" "$cq_pid" /api "$work/small.json" "$ct" "$work/allocs.$cq")
c[peer]=$(per_request "$cp" "$cp_pid" /api "$work/small.json" x "$work/allocs.$cp")
c[bare]=$(per_request "$cb" "$cb_pid" /api "$work/small.json" x "$work/allocs.$cb")
c[node]=$(per_request "$node_port" "$node_pid" /api "$work/small.json" x "")
c[static]=$(per_request "$cq" "$cq_pid" /bench.js "" "" "$work/allocs.$cq")
c[nginx]=$(per_request "$nginx_port" "$nginx_worker" /bench.js "" "" "")
c[static1m]=$(per_request "$cq" "$cq_pid" /big.js "" "" "$work/allocs.$cq")
c[nginx1m]=$(per_request "$nginx_port" "$nginx_worker" /big.js "" "" "")

# Resident memory once idle: the demo against a fresh bare Beast server,
# both after one page load.
(cd "$build/app" && exec taskset -c "$(server_core 0)" ./Client) >/dev/null 2>&1 & pids+=($!)
client_pid=$!
idle_port=$(free_port); launch taskset -c "$(server_core 1)" "$bin/bench_bare_server" "$idle_port"
idle_pid=${pids[-1]}
wait_up "http://127.0.0.1:8000/"
wait_up "http://127.0.0.1:$idle_port/"
curl -s -o /dev/null "http://127.0.0.1:8000/"
curl -s -o /dev/null "http://127.0.0.1:$idle_port/"
sleep 1
rss_client=$(rss_kib "$client_pid")
rss_bare=$(rss_kib "$idle_pid")

diff_us() { python3 -c "print(f'{$1 - $2:+.1f}')"; }
cat <<REPORT
| measurement (median of $rounds runs; of $((2 * rounds)) for the JSON echo at info, without the lookup, and both Beast peers) | tilvane | comparison | ratio |
|---|---|---|---|
| JSON echo, log filter at info | ${m[quiet]} req/s | equal-work Beast echo: ${m[peer]} req/s | **$(ratio "${m[quiet]}" "${m[peer]}")** |
| JSON echo, log filter at info | ${m[quiet]} req/s | bare Beast constant 200: ${m[bare]} req/s | **$(ratio "${m[quiet]}" "${m[bare]}")** |
| JSON echo, log filter at info | ${m[quiet]} req/s | Node.js http echo: ${m[node]} req/s | **$(ratio "${m[quiet]}" "${m[node]}")** |
| JSON echo, the lookup of the folder's "api" answered in the process (a measurement only) | ${m[unlooked]} req/s | equal-work Beast echo: ${m[peer]} req/s | **$(ratio "${m[unlooked]}" "${m[peer]}")** |
| JSON echo, DEBUG lines written (to /dev/null) | ${m[logged]} req/s | equal-work Beast echo: ${m[peer]} req/s | **$(ratio "${m[logged]}" "${m[peer]}")** |
| JSON echo, 10 KB body | ${m[quiet10k]} req/s | Node.js http echo: ${m[node10k]} req/s | **$(ratio "${m[quiet10k]}" "${m[node10k]}")** |
| JSON echo, 10 KB body | ${m[quiet10k]} req/s | equal-work Beast echo: ${m[peer10k]} req/s | **$(ratio "${m[quiet10k]}" "${m[peer10k]}")** |
| JSON echo, 1 MB body (10 connections) | ${m[quiet1m]} req/s | Node.js http echo: ${m[node1m]} req/s | **$(ratio "${m[quiet1m]}" "${m[node1m]}")** |
| JSON echo, 1 MB body (10 connections) | ${m[quiet1m]} req/s | equal-work Beast echo: ${m[peer1m]} req/s | **$(ratio "${m[quiet1m]}" "${m[peer1m]}")** |
| JSON echo, one connection, median round trip | ${m[p50quiet]} µs | equal-work Beast echo: ${m[p50peer]} µs | **$(diff_us "${m[p50quiet]}" "${m[p50peer]}") µs** |
| static 16 KiB .js file | ${m[static]} req/s | nginx, 1 worker: ${m[nginx]} req/s | **$(ratio "${m[static]}" "${m[nginx]}")** |
| static 1 MiB .js file (10 connections) | ${m[static1m]} req/s | nginx, 1 worker: ${m[nginx1m]} req/s | **$(ratio "${m[static1m]}" "${m[nginx1m]}")** |
| push fan-out, 100 pages x 1000 messages | ${m[fan]} msg/s | bare Beast broadcast: ${m[fanbare]} msg/s | **$(ratio "${m[fan]}" "${m[fanbare]}")** |
| idle resident memory | Client: $rss_client KiB | bare Beast server: $rss_bare KiB | **$(ratio "$rss_client" "$rss_bare")** |

| per request, on one connection | allocations | system calls | server CPU time (µs) |
|---|---|---|---|
| tilvane, JSON echo | $(cut -d' ' -f1 <<<"${c[quiet]}") | $(cut -d' ' -f2 <<<"${c[quiet]}") | $(cut -d' ' -f3 <<<"${c[quiet]}") |
| equal-work Beast echo | $(cut -d' ' -f1 <<<"${c[peer]}") | $(cut -d' ' -f2 <<<"${c[peer]}") | $(cut -d' ' -f3 <<<"${c[peer]}") |
| bare Beast constant 200 | $(cut -d' ' -f1 <<<"${c[bare]}") | $(cut -d' ' -f2 <<<"${c[bare]}") | $(cut -d' ' -f3 <<<"${c[bare]}") |
| Node.js http echo | - | $(cut -d' ' -f2 <<<"${c[node]}") | $(cut -d' ' -f3 <<<"${c[node]}") |
| tilvane, static 16 KiB | $(cut -d' ' -f1 <<<"${c[static]}") | $(cut -d' ' -f2 <<<"${c[static]}") | $(cut -d' ' -f3 <<<"${c[static]}") |
| nginx, static 16 KiB | - | $(cut -d' ' -f2 <<<"${c[nginx]}") | $(cut -d' ' -f3 <<<"${c[nginx]}") |
| tilvane, static 1 MiB | $(cut -d' ' -f1 <<<"${c[static1m]}") | $(cut -d' ' -f2 <<<"${c[static1m]}") | $(cut -d' ' -f3 <<<"${c[static1m]}") |
| nginx, static 1 MiB | - | $(cut -d' ' -f2 <<<"${c[nginx1m]}") | $(cut -d' ' -f3 <<<"${c[nginx1m]}") |
REPORT
