#!/usr/bin/env bash
# Resident memory of an idle server: the demo Client in server mode against
# the bare Beast server (bench/server/bareServer.cpp), started in turns in the
# same run. Each process answers one request, then idles a second before its
# memory is read from /proc (VmRSS, and the private part from smaps_rollup).
#   bench/memory/run.sh [rounds, default 5] [build folder, default build/bench]
# With a build folder given, its Client and bench_bare_server are used as they
# are (to compare another build); otherwise the bench preset is built first.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${1:-5}
build=${2:-}
if [[ -z $build ]]; then
  build=build/bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target Client bench_bare_server >/dev/null
fi
client=$(realpath "$build/app/Client")
bare=$(realpath "$build/bench/server/bench_bare_server")

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
kib() { awk -v k="$2" '$1 == k":" {s += $2} END {print s + 0}' "$1"; }

# measure URL COMMAND...: starts COMMAND, waits (bounded) for URL to answer,
# idles a second, prints "rss private" in KiB and ends the process.
measure() {
  local url=$1
  shift
  "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null "$url" && break; sleep 0.05; done
  curl -sf -o /dev/null "$url" || { echo "no answer from $url" >&2; exit 1; }
  sleep 1
  local rss private
  rss=$(kib "/proc/$pid/status" VmRSS)
  private=$(( $(kib "/proc/$pid/smaps_rollup" Private_Clean) + $(kib "/proc/$pid/smaps_rollup" Private_Dirty) ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  echo "$rss $private"
}

# The demo takes no arguments and listens on its default port (8000): each
# process gets a network of its own (the bare server too, so both run alike),
# so that nothing else on this machine decides whether the port is free.
# Server mode: no display (without "/.dockerenv" the demo falls back to
# server mode then).
if ! unshare -rn true 2>/dev/null; then
  echo "needs unshare -rn (a network namespace of its own for the demo's port 8000)" >&2
  exit 1
fi
# isolated FOLDER URL COMMAND...: measure, run in FOLDER inside a namespace.
isolated() {
  local folder=$1 url=$2
  shift 2
  unshare -rn env -u DISPLAY -u WAYLAND_DISPLAY bash -c "
    set -euo pipefail
    ip link set lo up
    cd '$folder'
    $(declare -f kib measure)
    measure '$url' $(printf "'%s' " "$@")"
}

client_rss=() client_private=() bare_rss=() bare_private=()
for ((round = 1; round <= rounds; round++)); do
  read -r rss private < <(isolated "$(dirname "$client")" http://localhost:8000/ "$client")
  client_rss+=("$rss") client_private+=("$private")
  read -r rss private < <(isolated "$work" http://127.0.0.1:8000/ "$bare" 8000)
  bare_rss+=("$rss") bare_private+=("$private")
done

c_rss=$(median "${client_rss[@]}") b_rss=$(median "${bare_rss[@]}")
c_private=$(median "${client_private[@]}") b_private=$(median "${bare_private[@]}")
echo "idle resident memory, median of $rounds runs each ($build)"
printf '  %-34s %8s KiB   %8s KiB private\n' "demo Client, server mode" "$c_rss" "$c_private"
printf '  %-34s %8s KiB   %8s KiB private\n' "bare Beast server" "$b_rss" "$b_private"
printf '  %-34s %8s         %8s\n' "ratio" "$(ratio "$c_rss" "$b_rss")" "$(ratio "$c_private" "$b_private")"
