#!/usr/bin/env bash
# Instructions per request under callgrind, which repeat exactly whatever
# else loads the machine: the library's JSON endpoint against the
# equal-work peer, answering the echo for "abc" (or for a string of
# STRING_BYTES bytes; "" for "abc"), COUNT requests one after the other on
# one connection after a warm-up. With --annotate, the functions that cost
# the most, inclusive, on stderr; KEEP=DIR also keeps the profiles there.
#   bench/server/instructions.sh [COUNT, default 2000] [STRING_BYTES] [--annotate]
# Uses CLIENT_CORES / SERVER_CORES (taskset lists) when set.
set -euo pipefail
cd "$(dirname "$0")/../.."

count=${1:-2000}
bytes=${2:-}
annotate=${3:-}
duration=1
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target bench_bare_server bench_tilvane_server bench_latency_client >/dev/null
bin=$build/bench/server
source bench/server/common.sh

python3 - "$work/body.json" "$bytes" <<'PY'
import json, sys
value = "x" * int(sys.argv[2]) if sys.argv[2] else "abc"
with open(sys.argv[1], "w") as f:
    f.write(json.dumps({"request": "echoAndModify", "data": [value]}, separators=(",", ":")))
PY

on_server=(); [[ -n ${SERVER_CORES:-} ]] && on_server=(taskset -c "$SERVER_CORES")
on_client() { ${CLIENT_CORES:+taskset -c "$CLIENT_CORES"} "$@"; }

# A server under valgrind reads its commands only while it runs: a GET of a
# missing file wakes it until the command is taken (outside the count).
control() {  # PID PORT OPTIONS...
  local pid=$1 port=$2; shift 2
  callgrind_control "$@" "$pid" >/dev/null & local ctl=$!
  while kill -0 "$ctl" 2>/dev/null; do curl -s -o /dev/null "http://127.0.0.1:$port/nothing" || true; sleep 0.05; done
  wait "$ctl"
}

measure() {  # NAME PROGRAM ARGS... (the port goes first): prints "NAME instructions-per-request"
  local name=$1 program=$2; shift 2
  local port out=$work/callgrind.$name
  port=$(free_port)
  "${on_server[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no \
    "$program" "$port" "$@" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  local token=x
  [[ $name == tilvane* ]] && token=$(token_of "$port")
  on_client "$bin/bench_latency_client" "$port" /api 200 "$work/body.json" "$token" >/dev/null
  control "$pid" "$port" -i on
  on_client "$bin/bench_latency_client" "$port" /api "$count" "$work/body.json" "$token" >/dev/null
  control "$pid" "$port" -i off
  control "$pid" "$port" -d
  sleep 1
  kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
  out=$out.1  # the dump: the server never ends by itself
  local total
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo "$name $((total / count))"
  if [[ -n $annotate ]]; then
    callgrind_annotate --inclusive=yes "$out" 2>/dev/null | sed -n 1,80p >&2
    [[ -n ${KEEP:-} ]] && cp "$out" "$KEEP/$name.callgrind"
  fi
}

measure tilvane "$bin/bench_tilvane_server" "$work/www/index.html" --quiet
measure peer "$bin/bench_bare_server" --json
