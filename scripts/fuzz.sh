#!/usr/bin/env bash
# Runs every fuzz target of a build folder for a bounded time each.
#   scripts/fuzz.sh BUILD_DIR SECONDS
#
# Seeds: tests/fuzz/corpus/<target without fuzz_>/. Extra libFuzzer options
# per target: the table below (one [fuzz_name]="options" entry each; a target
# without an entry gets the defaults). -max_len must admit the inputs that
# matter: deep JSON needs about two bytes per level, far past libFuzzer's
# default of the longest seed.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A options=(
  [fuzz_dispatch]="-max_len=200000"
  [fuzz_replay]="-max_len=200000"
)

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
((${#targets[@]})) || { echo "fuzz: no targets in $build" >&2; exit 1; }
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  echo "fuzz: $name for ${seconds}s"
  # shellcheck disable=SC2086 # the options are words on purpose
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    ${options[$name]:-} "$corpus" "$seeds" > "$work/$name.log" 2>&1 || { tail -50 "$work/$name.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
