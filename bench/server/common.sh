# Shared by run.sh and compare.sh (sourced, not run): a scratch folder with
# the served files, the processes to end on exit, and the measuring helpers.
# Expects `duration` (seconds per wrk run) to be set.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
# nginx's worker runs as nobody: without these it answers 403 to everything.
chmod 755 "$work" "$work/www"
printf '<!DOCTYPE html><title>bench</title>\n' > "$work/www/index.html"
head -c 12288 /dev/urandom | base64 -w 0 | head -c 16384 > "$work/www/bench.js"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 200); do curl -s -o /dev/null -X POST -d '{"data":["a"]}' "$1" && return 0; sleep 0.05; done; return 1; }
launch() { "$@" >/dev/null 2>&1 & pids+=($!); }
token_of() {
  curl -s -D - -o /dev/null -X POST -d '{"request":"getGlobalToken"}' "http://127.0.0.1:$1/api" |
    awk 'tolower($1)=="global-token:" {print $2}' | tr -d '\r'
}
# wrk on the cores in $client_cores when set (the servers have the others).
rps() { ${client_cores:+taskset -c "$client_cores"} wrk -t2 -c"${connections:-50}" -d"${duration}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
