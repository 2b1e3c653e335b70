#!/usr/bin/env bash
# Two builds of the service side by side under the same wrk loads, taking
# turns, so that the noise of a shared machine falls on both alike: GET "/"
# and the finished-edit POST of bench/load/finished_edit.lua, wrk -t4 -c64
# for BENCH_DURATION (default 5s) each, ROUNDS rounds (default 5); prints
# every run's req/s and the median per build and load. Each build's
# tests/support/editor_for_tests listens on its own port (18088, 18089) with
# standard output to /dev/null.
# Usage: bench/compare_builds.sh BUILD_A BUILD_B
set -euo pipefail
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
builds=("$(cd "$1" && pwd)" "$(cd "$2" && pwd)")
ports=(18088 18089)
duration=${BENCH_DURATION:-5s}
rounds=${ROUNDS:-5}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install -y wrk)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/website" "$work/"
for i in 0 1; do
  (cd "$work" && EDITOR_TEST_ADDRESS=127.0.0.1:${ports[$i]} \
    exec "${builds[$i]}/tests/support/editor_for_tests" >/dev/null 2>/dev/null) &
  pids+=($!)
done
for port in "${ports[@]}"; do
  wait_for_port "$port"
done

rate() {  # load port
  local script=()
  [ "$1" = post ] && script=(-s "$root/bench/load/finished_edit.lua")
  local url=http://127.0.0.1:$2/
  [ "$1" = post ] && url=http://127.0.0.1:$2/finished-edit/
  wrk -t4 -c64 -d"$duration" "${script[@]}" "$url" | awk '/Requests\/sec/ {print int($2)}'
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }

declare -A results
for round in $(seq "$rounds"); do
  for load in get post; do
    # Alternate which build goes first from round to round.
    order=(0 1)
    [ $((round % 2)) -eq 0 ] && order=(1 0)
    for i in "${order[@]}"; do
      r=$(rate "$load" "${ports[$i]}")
      results[$load,$i]+="$r "
      echo "round $round $load ${builds[$i]}: $r req/s"
    done
  done
done
for load in get post; do
  for i in 0 1; do
    echo "median $load ${builds[$i]}: $(tr ' ' '\n' <<<"${results[$load,$i]}" | grep . | median) req/s"
  done
done
