#!/usr/bin/env bash
# Server-mode benchmarks, every figure a ratio against its comparison taken
# in the same run, one server thread each, all on loopback.
#   bench/server/run.sh [seconds per wrk run, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-5}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_bare_server bench_tilvane_server bench_fanout_client Client >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
printf '<!DOCTYPE html><title>bench</title>\n' > "$work/www/index.html"
head -c 12288 /dev/urandom | base64 -w 0 | head -c 16384 > "$work/www/bench.js"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }
start() { "$@" >/dev/null 2>&1 & pids+=($!); last_pid=$!; }
stop_last() { kill "$last_pid"; wait "$last_pid" 2>/dev/null || true; }
rps() { wrk -t2 -c50 -d"${duration}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
token_of() {
  curl -s -D - -o /dev/null -X POST -d '{"request":"getGlobalToken"}' "http://127.0.0.1:$1/api" |
    awk 'tolower($1)=="global-token:" {print $2}' | tr -d '\r'
}
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

# JSON endpoint
port=$(free_port); start "$build/bench/server/bench_bare_server" "$port"; wait_port "$port"
bare=$(TOKEN=x rps -s bench/server/echo.lua "http://127.0.0.1:$port/api"); stop_last

port=$(free_port); start "$build/bench/server/bench_tilvane_server" "$port" "$work/www/index.html" --quiet; wait_port "$port"
json_quiet=$(TOKEN=$(token_of "$port") rps -s bench/server/echo.lua "http://127.0.0.1:$port/api"); stop_last

port=$(free_port); start "$build/bench/server/bench_tilvane_server" "$port" "$work/www/index.html"; wait_port "$port"
json_logged=$(TOKEN=$(token_of "$port") rps -s bench/server/echo.lua "http://127.0.0.1:$port/api"); stop_last

port=$(free_port); start node bench/server/nodeEcho.mjs "$port"
for _ in $(seq 200); do curl -s -o /dev/null -X POST -d '{"data":["a"]}' "http://127.0.0.1:$port/" && break; sleep 0.05; done
node_rps=$(TOKEN=x rps -s bench/server/echo.lua "http://127.0.0.1:$port/api"); stop_last

# Static file
port=$(free_port); start "$build/bench/server/bench_tilvane_server" "$port" "$work/www/index.html" --quiet; wait_port "$port"
static_tilvane=$(rps "http://127.0.0.1:$port/bench.js"); stop_last

port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" bench/server/nginx.conf.in > "$work/nginx.conf"
start nginx -c "$work/nginx.conf" -p "$work"; wait_port "$port"
static_nginx=$(rps "http://127.0.0.1:$port/bench.js"); stop_last

# Push fan-out: 100 pages, 1000 messages each
port=$(free_port); start "$build/bench/server/bench_tilvane_server" "$port" "$work/www/index.html" --quiet; wait_port "$port"
fan_tilvane=$("$build/bench/server/bench_fanout_client" "$port" tilvane 100 1000); stop_last
port=$(free_port); start "$build/bench/server/bench_bare_server" "$port"; wait_port "$port"
fan_bare=$("$build/bench/server/bench_fanout_client" "$port" bare 100 1000); stop_last

# Resident memory once idle: the demo against the bare Beast server
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
(cd "$build/app" && exec ./Client) >/dev/null 2>&1 & pids+=($!); client_pid=$!
port=$(free_port); start "$build/bench/server/bench_bare_server" "$port"
wait_port 8000; wait_port "$port"; sleep 1
rss_client=$(rss_kib "$client_pid"); rss_bare=$(rss_kib "$last_pid")

cat <<REPORT
| measurement | figure | comparison | ratio |
|---|---|---|---|
| JSON echo, log filter at info | $json_quiet req/s | bare Beast 200: $bare req/s | **$(ratio "$json_quiet" "$bare")** |
| JSON echo, log filter at info | $json_quiet req/s | Node.js http echo: $node_rps req/s | **$(ratio "$json_quiet" "$node_rps")** |
| JSON echo, DEBUG lines to /dev/null | $json_logged req/s | bare Beast 200: $bare req/s | **$(ratio "$json_logged" "$bare")** |
| JSON echo, DEBUG lines to /dev/null | $json_logged req/s | Node.js http echo: $node_rps req/s | **$(ratio "$json_logged" "$node_rps")** |
| static 16 KiB .js | $static_tilvane req/s | nginx, 1 worker: $static_nginx req/s | **$(ratio "$static_tilvane" "$static_nginx")** |
| push fan-out, 100 pages | $fan_tilvane msg/s | bare Beast broadcast: $fan_bare msg/s | **$(ratio "$fan_tilvane" "$fan_bare")** |
| idle resident memory | Client: $rss_client KiB | bare Beast server: $rss_bare KiB | **$(ratio "$rss_client" "$rss_bare")** |
REPORT
