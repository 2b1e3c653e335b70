#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds, all
# at once, each from its seed corpus (tests/fuzz/corpus/NAME, copied so the
# repository stays clean). Fails when any target reports a finding.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
names=()
for bin in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  mkdir -p "$work/$name/corpus"
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then
    cp -r "$root/tests/fuzz/corpus/$name/." "$work/$name/corpus/"
  fi
  dict=()
  [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
  (cd "$work/$name" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "${dict[@]}" corpus >log 2>&1) &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: no finding in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz ${names[$i]}: FINDING"
    tail -n 60 "$work/${names[$i]}/log"
    status=1
  fi
done
[ ${#pids[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }
exit $status
