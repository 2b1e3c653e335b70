#!/usr/bin/env bash
# Load benchmarks of the service on loopback: wrk -t4 -c64 -d10s with
# keep-alive on GET "/" (the editor page) and on the finished-edit POST of a
# 4 KB URL-encoded article (standard output to /dev/null); then, when nginx
# is installed, the same two loads against it as a static-file baseline
# (BENCH_NGINX=0 skips it). Before the loads: 10,000 idle keep-alive
# connections (bench/idle_connections.py); after them: 1,000 keep-alive
# connections for 30 s (BENCH_LOAD_1000=0 skips it). Usage: bench/run.sh [build-dir] (default: build).
set -euo pipefail
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
duration=${BENCH_DURATION:-10s}
port=8080

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install -y wrk)" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "port $port is in use; stop what listens there first" >&2
  exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the page below it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The service reads website/templates below its working directory.
mkdir -p "$work/root"
cp -r "$root/website" "$work/root/"
(cd "$work/root" && exec "$build/editor" >/dev/null 2>"$work/editor.log") &
pids+=($!)
wait_for_port $port

echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
page_bytes=$(curl -s http://127.0.0.1:$port/ | wc -c 2>/dev/null || echo '?')
echo "== idle connections"
python3 "$root/bench/idle_connections.py" --port $port --pid "${pids[0]}"
echo "== editor: GET / (page of $page_bytes bytes)"
wrk -t4 -c64 -d"$duration" --latency "http://127.0.0.1:$port/"
echo "== editor: POST /finished-edit/ (4 KB article)"
wrk -t4 -c64 -d"$duration" --latency -s "$root/bench/load/finished_edit.lua" \
  "http://127.0.0.1:$port/finished-edit/"

if [[ "${BENCH_NGINX:-1}" != 0 ]] && command -v nginx >/dev/null; then
  nginx_port=8089
  mkdir -p "$work/nginx/html"
  curl -s "http://127.0.0.1:$port/" >"$work/nginx/html/index.html"
  write_nginx_conf "$work/nginx" "$nginx_port" auto
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_for_port $nginx_port
  echo "== nginx baseline: GET / (same page, static file)"
  wrk -t4 -c64 -d"$duration" --latency "http://127.0.0.1:$nginx_port/"
  echo "== nginx baseline: POST /finished-edit/ (body read and dropped, empty 200)"
  wrk -t4 -c64 -d"$duration" --latency -s "$root/bench/load/finished_edit.lua" \
    "http://127.0.0.1:$nginx_port/finished-edit/"
fi


if [[ "${BENCH_LOAD_1000:-1}" != 0 ]]; then
  echo "== 1,000 keep-alive connections for ${BENCH_LOAD_SECONDS:-30} s (GET /), VmRSS every 5 s"
  (for _ in $(seq $(( ${BENCH_LOAD_SECONDS:-30} / 5 ))); do
     sleep 5; echo "   VmRSS $(grep VmRSS /proc/"${pids[0]}"/status | awk '{print $2, $3}')"
   done) &
  sampler=$!
  wrk -t4 -c1000 -d"${BENCH_LOAD_SECONDS:-30}"s --latency -s "$root/bench/load/count_status.lua" \
    "http://127.0.0.1:$port/"
  wait "$sampler" || true
fi
