#!/usr/bin/env bash
# The service against nginx serving the same bytes statically, side by side:
# wrk -t4 -c64 with keep-alive on GET "/" (nginx: the editor page's bytes as
# a static file) and on the 4 KB finished-edit POST (nginx: an empty 200
# after reading the body). Rounds alternate between the two servers; each
# configuration runs BENCH_ROUNDS rounds of BENCH_SECONDS seconds per server:
#   all CPUs  - nothing pinned, nginx with one worker per CPU;
#   one CPU   - each server held to CPU BENCH_CPU (default: the last one) by
#               taskset, nginx with one worker; wrk runs on the other CPUs.
# Prints each round's requests a second and the median ratios.
#
# The service runs as the test build (editor_for_tests, listening on
# 127.0.0.1:BENCH_PORT) in a copy of website/, with standard output to
# /dev/null; nginx runs in the foreground with its own configuration under
# the build directory. Builds nothing: run `make build-all` first.
# Usage: bench/server_vs_nginx.sh [build-dir] (default: build).
set -euo pipefail
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-5}
editor_port=${BENCH_PORT:-18160}
nginx_port=$((editor_port + 1))
cpus=$(nproc)
pinned_cpu=${BENCH_CPU:-$((cpus - 1))}
wrk_cpus=$(seq -s, 0 $((cpus - 1)) | tr ',' '\n' | grep -vx "$pinned_cpu" | paste -sd,)

for tool in wrk nginx taskset python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install -y nginx wrk)" >&2; exit 1; }
done
editor="$build/tests/support/editor_for_tests"
[[ -x "$editor" ]] || { echo "$editor is missing: run make build-all" >&2; exit 1; }

work="$build/bench-server-vs-nginx"
rm -rf "$work"
mkdir -p "$work/root" "$work/nginx/html"
chmod -R a+rX "$work"  # nginx workers (user nobody when started as root) read the page
cp -r "$root/website" "$work/root/"
server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

for port in "$editor_port" "$nginx_port"; do
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "port $port is in use" >&2
    exit 1
  fi
done

# Starts one server: $1 = editor|nginx, $2 = all|one.
start_server() {
  local pin=()
  [[ "$2" == one ]] && pin=(taskset -c "$pinned_cpu")
  if [[ "$1" == editor ]]; then
    (cd "$work/root" && EDITOR_TEST_ADDRESS="127.0.0.1:$editor_port" \
       exec "${pin[@]}" "$editor" >/dev/null 2>"$work/editor.log") &
    server_pid=$!
    wait_for_port "$editor_port"
  else
    local workers=auto
    [[ "$2" == one ]] && workers=1
    write_nginx_conf "$work/nginx" "$nginx_port" $workers
    "${pin[@]}" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
    server_pid=$!
    wait_for_port "$nginx_port"
  fi
}

# CPU time (user + system, in clock ticks) of the running server and its
# children (nginx's workers).
server_ticks() {
  local total=0 pid
  for pid in "$server_pid" $(pgrep -P "$server_pid"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One wrk run: $1 = port, $2 = get|post, $3 = all|one, $4 = seconds.
# Prints requests a second and the server's CPU microseconds per request.
run_load() {
  local pin=() script=() path=/
  [[ "$3" == one ]] && pin=(taskset -c "$wrk_cpus")
  if [[ "$2" == post ]]; then
    script=(-s "$root/bench/load/finished_edit.lua")
    path=/finished-edit/
  fi
  local out before after
  before=$(server_ticks)
  out=$("${pin[@]}" wrk -t4 -c64 -d"${4}s" "${script[@]}" "http://127.0.0.1:$1$path")
  after=$(server_ticks)
  if grep -q -e "Non-2xx" -e "Socket errors" <<<"$out"; then
    echo "warning: port $1 $2: $(grep -e "Non-2xx" -e "Socket errors" <<<"$out" | xargs)" >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {n = $1} /^Requests\/sec:/ {rate = $2}
     END {printf "%s %.1f\n", rate, ticks * 1e6 / hz / n}' <<<"$out"
}

# The page that nginx serves: the editor's own reply body.
start_server editor all
curl -s "http://127.0.0.1:$editor_port/" >"$work/nginx/html/index.html"
stop_server
chmod a+r "$work/nginx/html/index.html"

echo "== $cpus CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)); page $(wc -c <"$work/nginx/html/index.html") bytes"
echo "== $rounds rounds of ${seconds} s per server, alternating; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$work/results.txt"
: >"$results"
for cpu_mode in all one; do
  for kind in get post; do
    label="$kind $cpu_mode"
    [[ "$cpu_mode" == one ]] && label="$kind one CPU ($pinned_cpu; wrk on the others)"
    [[ "$cpu_mode" == all ]] && label="$kind all CPUs"
    for round in $(seq "$rounds"); do
      # Alternate which server goes first, so neither always meets the same moment.
      order=(editor nginx)
      (( round % 2 == 0 )) && order=(nginx editor)
      line="$label round $round:"
      for server in "${order[@]}"; do
        start_server "$server" "$cpu_mode"
        port=$editor_port
        [[ "$server" == nginx ]] && port=$nginx_port
        run_load "$port" "$kind" "$cpu_mode" 1 >/dev/null  # warm-up
        read -r rate cpu < <(run_load "$port" "$kind" "$cpu_mode" "$seconds")
        stop_server
        echo "$cpu_mode $kind $server $round $rate $cpu" >>"$results"
        line="$line $server $rate ($cpu us CPU)"
      done
      echo "$line (load $(cut -d' ' -f1 /proc/loadavg))"
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rates, cpus = {}, {}
for line in open(sys.argv[1]):
    mode, kind, server, _round, rate, cpu = line.split()
    rates.setdefault((mode, kind, server), []).append(float(rate))
    cpus.setdefault((mode, kind, server), []).append(float(cpu))
print("== medians: requests a second, ratio editor / nginx, server CPU time per request")
for mode in ("all", "one"):
    for kind in ("get", "post"):
        editor = rates[(mode, kind, "editor")]
        nginx = rates[(mode, kind, "nginx")]
        med_e, med_n = statistics.median(editor), statistics.median(nginx)
        per_round = statistics.median(e / n for e, n in zip(editor, nginx))
        where = "all CPUs" if mode == "all" else "one CPU "
        cpu_e = statistics.median(cpus[(mode, kind, "editor")])
        cpu_n = statistics.median(cpus[(mode, kind, "nginx")])
        print(f"{kind.upper():4} {where}: editor {med_e:9,.0f}  nginx {med_n:9,.0f}  "
              f"ratio {med_e / med_n:.2f} (median of round ratios {per_round:.2f}); "
              f"CPU {cpu_e:.1f} / {cpu_n:.1f} us")
PY
echo "== load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
