#!/usr/bin/env bash
# The JSON endpoint of two builds of bench_tilvane_server side by side, in
# turns (ABBA within each round), pinned to the same core. Prints, per round
# and as the median, the throughput ratio second/first and the ratio of server
# CPU time per request, with the log filter at info and with DEBUG lines.
#   bench/server/compareBuilds.sh FIRST_SERVER SECOND_SERVER [seconds] [rounds]
set -euo pipefail
base=$(realpath "$1"); new=$(realpath "$2"); duration=${3:-5}; rounds=${4:-5}
cd "$(dirname "$0")/../.."
# The servers share the last core (only one is loaded at a time); wrk the rest.
# SERVER_CORE and CLIENT_CORES (taskset lists) choose others.
last=$(($(nproc) - 1)); server_core=${SERVER_CORE:-$last}
client_cores=${CLIENT_CORES:-0-$((last > 1 ? last - 1 : 0))}
work=$(mktemp -d); pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
printf '<!DOCTYPE html><title>bench</title>\n' > "$work/index.html"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 200); do curl -s -o /dev/null -X POST -d '{"data":["a"]}' "$1" && return 0; sleep 0.05; done; return 1; }
token_of() { curl -s -D - -o /dev/null -X POST -d '{"request":"getGlobalToken"}' "http://127.0.0.1:$1/api" | awk 'tolower($1)=="global-token:" {print $2}' | tr -d '\r'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
bp=$(free_port); taskset -c "$server_core" "$base" "$bp" "$work/index.html" --quiet >/dev/null 2>&1 & pids+=($!)
np=$(free_port); taskset -c "$server_core" "$new" "$np" "$work/index.html" --quiet >/dev/null 2>&1 & pids+=($!)
blp=$(free_port); taskset -c "$server_core" "$base" "$blp" "$work/index.html" >/dev/null 2>&1 & pids+=($!)
nlp=$(free_port); taskset -c "$server_core" "$new" "$nlp" "$work/index.html" >/dev/null 2>&1 & pids+=($!)
for p in $bp $np $blp $nlp; do wait_up "http://127.0.0.1:$p/api"; done
cpu() { awk '{print $14+$15}' /proc/$1/stat; }
# One run against the server on port $1 (pid $2): "req/s cpu-ticks-per-10k-requests".
one() {
  local t0 t1 out
  t0=$(cpu $2)
  out=$(TOKEN=$(token_of $1) taskset -c "$client_cores" wrk -t2 -c50 -d"${duration}s" -s bench/server/echo.lua "http://127.0.0.1:$1/api")
  t1=$(cpu $2)
  local n r
  n=$(awk '/requests in/ {print $1}' <<<"$out"); r=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  python3 -c "print($r, ($t1-$t0)*10000/$n)"
}
Q=(); C=(); D=(); E=()
for ((r = 1; r <= rounds; r++)); do
  # ABBA order within a round, so a drift in load hits both sides alike.
  read -r a1 ac1 <<<"$(one $bp ${pids[0]})"; read -r b1 bc1 <<<"$(one $np ${pids[1]})"
  read -r b2 bc2 <<<"$(one $np ${pids[1]})"; read -r a2 ac2 <<<"$(one $bp ${pids[0]})"
  Q+=("$(python3 -c "print(round(($b1+$b2)/($a1+$a2),3))")"); C+=("$(python3 -c "print(round(($bc1+$bc2)/($ac1+$ac2),3))")")
  read -r a1 ac1 <<<"$(one $blp ${pids[2]})"; read -r b1 bc1 <<<"$(one $nlp ${pids[3]})"
  read -r b2 bc2 <<<"$(one $nlp ${pids[3]})"; read -r a2 ac2 <<<"$(one $blp ${pids[2]})"
  D+=("$(python3 -c "print(round(($b1+$b2)/($a1+$a2),3))")"); E+=("$(python3 -c "print(round(($bc1+$bc2)/($ac1+$ac2),3))")")
done
echo "filter at info:   req/s ratio new/base per round: ${Q[*]} -> median $(median "${Q[@]}")"
echo "filter at info:   CPU per request new/base per round: ${C[*]} -> median $(median "${C[@]}")"
echo "DEBUG lines:      req/s ratio new/base per round: ${D[*]} -> median $(median "${D[@]}")"
echo "DEBUG lines:      CPU per request new/base per round: ${E[*]} -> median $(median "${E[@]}")"
