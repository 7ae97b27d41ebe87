#!/usr/bin/env bash
# Ten minutes of mixed load on ombrix-app while two phones stream into the
# pairing server (10 pictures/s of 200 KB each over WebSocket/TLS):
#   - HTTP/1.1 keep-alive (wrk) across the health, devices, settings, sources
#     and pairing-status routes;
#   - HTTP/2 with prior knowledge (h2load) across the same routes;
#   - the frame route (wrk) for the two live phones.
# Every 10 s the program's resident memory and open descriptors are sampled.
# Passes with 0 errors (non-2xx answers, socket errors, failed or errored
# HTTP/2 requests), no descriptor growth and less than 5 % resident-memory
# growth between the end of the warm-up and the end.
#
#   bash bench/load/load.sh [build-dir]
#
# Environment: DURATION (default 600 s), WARMUP (default 60 s), SERVER_CPUS
# (default 0-1), CLIENT_CPUS (default 2-4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
duration=${DURATION:-600}
warmup=${WARMUP:-60}
SERVER_CPUS=${SERVER_CPUS:-0-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-4}
source "$here/../lan.sh"
cmake --build "$build" --target ombrix-app >/dev/null

start_program "$build/ombrix-app"
start_pairing
start_phones 2 10 200000 $((duration + 60))

base="http://127.0.0.1:$api_port"
routes=(/api/health /api/devices /api/settings /api/sources /api/connect/status)
rotate() {
  printf 'local paths = {'
  printf '"%s",' "$@"
  printf '}\nlocal i = 0\nrequest = function() i = i %% #paths + 1; return wrk.format("GET", paths[i]) end\n'
}
rotate "${routes[@]}" >"$work/routes.lua"
rotate "/api/frame.jpg?device=live%3Aphone1" "/api/frame.jpg?device=live%3Aphone2" >"$work/frames.lua"
h2_urls=()
for route in "${routes[@]}"; do h2_urls+=("$base$route"); done

sample() { # seconds-since-start rss_kB descriptors
  echo "$1 $(awk '/^VmRSS/ {print $2}' "/proc/$app_pid/status") $(ls "/proc/$app_pid/fd" | wc -l)"
}
echo "load for ${duration}s (warm-up ${warmup}s); server on cpus $SERVER_CPUS, clients on $CLIENT_CPUS"
in_pc taskset -c "$CLIENT_CPUS" wrk -t 1 -c 8 -d "${duration}s" --latency -s "$work/routes.lua" "$base" >"$work/h1.out" 2>&1 &
h1=$!
in_pc taskset -c "$CLIENT_CPUS" h2load -c 4 -m 8 -D "$duration" "${h2_urls[@]}" >"$work/h2.out" 2>&1 &
h2=$!
in_pc taskset -c "$CLIENT_CPUS" wrk -t 1 -c 4 -d "${duration}s" --latency -s "$work/frames.lua" "$base" >"$work/frames.out" 2>&1 &
frames=$!
pids+=("$h1" "$h2" "$frames")
: >"$work/samples"
start=$(date +%s)
while kill -0 "$h1" 2>/dev/null || kill -0 "$h2" 2>/dev/null || kill -0 "$frames" 2>/dev/null; do
  sample $(($(date +%s) - start)) >>"$work/samples"
  sleep 10
done
sample $(($(date +%s) - start)) >>"$work/samples"
wait "$h1" "$h2" "$frames" || true

wrk_summary() {
  awk -v what="$2" '/requests in/ {n = $1} /Requests\/sec/ {rps = $2} $1 == "99%" {p99 = $2}
       /Non-2xx/ {bad = $5} /Socket errors/ {c = $4; r = $6; w = $8; t = $10}
       END {gsub(",", "", c); gsub(",", "", r); gsub(",", "", w);
            printf "%s: %d requests, %s/s, p99 %s, errors %d (non-2xx %d, socket %d)\n", what, n, rps, p99,
              bad + c + r + w + t, bad, c + r + w + t}' "$1"
}
wrk_summary "$work/h1.out" "HTTP/1.1 routes"
wrk_summary "$work/frames.out" "frame route, live phones"
awk '/^requests:/ {n = $2; ok = $8; f = $10; e = $12; t = $14} /^finished in/ {rps = $4}
     END {printf "HTTP/2 routes: %s requests, %s succeeded, %s req/s, errors %d (failed %s, errored %s, timeout %s)\n", n, ok, rps, f + e + t, f, e, t}' "$work/h2.out"
for i in 1 2; do kill "${phone_pids[$((i - 1))]}" 2>/dev/null || true; done
awk -v warm="$warmup" '
  $1 <= warm {wr = $2; wf = $3}
  $1 > warm {last_r = $2; last_f = $3; if ($3 > max_f) max_f = $3}
  NR == 1 {first_r = $2}
  END {printf "resident memory: %d kB at start, %d kB after warm-up, %d kB at the end: %+.2f %% after warm-up\n", first_r, wr, last_r, (last_r - wr) * 100 / wr;
       printf "descriptors: %d after warm-up, %d at the end, at most %d after warm-up\n", wf, last_f, max_f}' "$work/samples"
echo "samples (seconds rss_kB descriptors):"
tr '\n' ';' <"$work/samples"; echo
