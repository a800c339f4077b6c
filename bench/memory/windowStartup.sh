#!/usr/bin/env bash
# Window start-up as applications see it: a program linked with libtilvane.so
# (windowStartup.cpp), from its spawn until its page has loaded and asked for
# "ready", and its resident memory then. The library opens the window's
# module on the way, so this is the figure that loading it on first use could
# make worse. Given two build folders (say, of two commits), their programs
# run in turns in the same run. Needs a display (run it under xvfb-run).
#   bench/memory/windowStartup.sh [rounds, default 7] BUILD [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${1:-7}
shift
(($# >= 1)) || { echo "usage: $0 [rounds] BUILD [BUILD]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/index.html" <<'EOF'
<!DOCTYPE html><title>startup</title>
<script>
addEventListener("load", function () {
  tilvane.call(JSON.stringify({request: "ready", data: [], requestId: 1}));
});
window.ui = {applyResponse: function () {}, rejectResponse: function () {}};
</script>
EOF

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
programs=()
for build in "$@"; do
  build=$(realpath "$build")
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  program="$work/startup$((${#programs[@]} + 1))"
  c++ -std=c++20 -O2 bench/memory/windowStartup.cpp -I"$source_dir/include" -L"$build/src" -ltilvane \
    -Wl,-rpath,"$build/src" -o "$program"
  programs+=("$program")
done

declare -A ms cpu kb
for ((round = 1; round <= rounds; round++)); do
  for i in "${!programs[@]}"; do
    start=$(python3 -c 'import time; print(time.monotonic_ns())')
    line=$(GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 timeout 60 "${programs[$i]}" "$work/index.html" "$start" \
           2>&1 >/dev/null | grep '^result ' || true)
    [[ -n $line ]] || { echo "no result from ${programs[$i]}" >&2; continue; }
    read -r _ t c r <<<"$line"
    ms[$i]+="$t " cpu[$i]+="$c " kb[$i]+="$r "
  done
done

echo "window start-up through libtilvane.so, spawn to page loaded, median of $rounds runs"
i=0
for build in "$@"; do
  # shellcheck disable=SC2086
  printf '  %-40s %8.1f ms   %8.1f ms CPU   %8s kB resident\n' "$build" "$(median ${ms[$i]})" \
    "$(median ${cpu[$i]})" "$(median ${kb[$i]})"
  i=$((i + 1))
done
