#!/usr/bin/env bash
# One client without a token posts 1 MB JSON objects (about 55,000 members)
# in a loop while another client sends the demo's request with a valid token,
# one after the other: the second client's round trips, median and 99th
# percentile, against the same client's with nobody flooding, in turns.
#   [SERVER_CORE=10 CLIENT_CORES=8-9 FLOOD_SECONDS=10] bench/server/flood.sh [rounds, default 5] [requests per round, default 1000] [build folder, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${1:-5}
count=${2:-1000}
flood_seconds=${FLOOD_SECONDS:-10}
build=${3:-build/bench}
duration=1  # common.sh wants it; wrk runs here as long as the measuring client
if [[ $build == build/bench ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target bench_tilvane_server bench_latency_client >/dev/null
fi
bin=$build/bench/server
source bench/server/common.sh

server_core=${SERVER_CORE:-$(($(nproc) - 1))}
client_cores=${CLIENT_CORES:-0-1}
on_clients() { taskset -c "$client_cores" "$@"; }

python3 - "$work" <<'PY'
import json, sys
members = {f"member{i:07d}": i for i in range(55_000)}
with open(f"{sys.argv[1]}/flood.json", "w") as f:
    f.write(json.dumps({"request": "echoAndModify", "data": [members]}, separators=(",", ":")))
PY
printf '%s' '{"request":"echoAndModify","data":["abc"]}' > "$work/small.json"

port=$(free_port)
launch taskset -c "$server_core" "$bin/bench_tilvane_server" "$port" "$work/www/index.html" --quiet
wait_up "http://127.0.0.1:$port/api"
# The flood's answer, so that the row says what the server did with it.
flood_status=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary "@$work/flood.json" "http://127.0.0.1:$port/api")

quiet=() flooded=() floods=()
for ((round = 1; round <= rounds; round++)); do
  token=$(token_of "$port")
  quiet+=("$(on_clients "$bin/bench_latency_client" "$port" /api "$count" "$work/small.json" "$token")")
  # The flood lasts a fixed time, longer than the measuring client needs.
  BODY_FILE=$work/flood.json TOKEN= taskset -c "$client_cores" wrk -t1 -c1 -d"${flood_seconds}s" \
    -s bench/server/bodyEcho.lua "http://127.0.0.1:$port/api" > "$work/wrk.out" 2>&1 &
  flooder=$!
  sleep 0.5
  flooded+=("$(on_clients "$bin/bench_latency_client" "$port" /api "$count" "$work/small.json" "$token")")
  wait "$flooder" || true
  floods+=("$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")")
done
col() { local i=$1; shift; for run in "$@"; do cut -d' ' -f"$i" <<<"$run"; done; }
cat <<REPORT
| $count requests one after the other, median of $rounds rounds | median round trip | 99th percentile |
|---|---|---|
| nobody else sending | $(median $(col 1 "${quiet[@]}")) µs | $(median $(col 2 "${quiet[@]}")) µs |
| while a client without a token posts 1 MB objects ($(median "${floods[@]}") a second, answered $flood_status) | $(median $(col 1 "${flooded[@]}")) µs | **$(median $(col 2 "${flooded[@]}")) µs** (target < 20,000 µs) |
REPORT
