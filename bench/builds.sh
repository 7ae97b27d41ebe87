#!/usr/bin/env bash
# Two builds of the program side by side, in alternating rounds: GET
# /api/health over HTTP/1.1 (wrk) and HTTP/2 (h2load), the frame route from a
# network camera's ~500 KB snapshot and from a simulated 1080p MJPEG camera,
# and the network cameras' own grab benchmark. Prints each figure for both
# builds and the ratio after / before (above 1 is slower for the times, faster
# for requests/s).
#
#   bash bench/builds.sh BEFORE_BUILD AFTER_BUILD
#
# Environment: SERVER_CPUS (default 6,7: both programs and the camera),
# CLIENT_CPUS (default 4,5), CONNS (32), SECONDS_EACH (5), ROUNDS (5), N
# (frame requests per round, 100).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$(cd "${1:?usage: $0 BEFORE_BUILD AFTER_BUILD}" && pwd)
after=$(cd "${2:?usage: $0 BEFORE_BUILD AFTER_BUILD}" && pwd)
source "$here/common.sh"
source "$here/http/load.sh"
ombrix_install wrk nghttp2-client curl
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
LOAD_THREADS=2
conns=${CONNS:-32}
secs=${SECONDS_EACH:-5}
rounds=${ROUNDS:-5}
n=${N:-100}
ombrix_desktop

ombrix_cameras "$after"
declare -A port pid
for side in before after; do
  build=${!side}
  port[$side]=$(port_of)
  mkdir -p "$work/config-$side"
  ombrix_bus "$side"
  DBUS_SESSION_BUS_ADDRESS=$bus_address XDG_CONFIG_HOME="$work/config-$side" OMBRIX_PORT=${port[$side]} OMBRIX_SIMCAM="$work/cams.json" \
    LD_PRELOAD="$build/tests/fixtures/preload/libombrix_simcam_preload.so" \
    taskset -c "$SERVER_CPUS" "$build/ombrix-app" 2>/dev/null &
  pid[$side]=$!
  pids+=($!)
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:${port[$side]}/api/health" && break; sleep 0.05; done
  curl -s -H 'content-type: application/json' -d "{\"name\":\"snap\",\"url\":\"$snap_url\"}" \
    "http://127.0.0.1:${port[$side]}/api/sources" > /dev/null
done

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers and camera on cpus $SERVER_CPUS, clients on $CLIENT_CPUS; $conns connections," \
  "$rounds rounds of ${secs}s (health) and $n requests (frames) per build, medians"
: > "$work/rounds"
for round in $(seq "$rounds"); do
  for side in before after; do
    build=${!side}
    base="http://127.0.0.1:${port[$side]}"
    echo "h1 $side $(run_wrk "$base/api/health" "$conns" "$secs" "${pid[$side]}")" >> "$work/rounds"
    echo "h2 $side $(run_h2load "$base/api/health" "$conns" "$secs" "${pid[$side]}")" >> "$work/rounds"
    echo "net $side $(median_ms "$base/api/frame.jpg?device=net:snap" "$n" "${pid[$side]}")" >> "$work/rounds"
    echo "cam $side $(median_ms "$base/api/frame.jpg?device=0" "$n" "${pid[$side]}")" >> "$work/rounds"
    grab=$(NETCAM_BENCH_URL="$snap_url" taskset -c "$CLIENT_CPUS" "$build/bench/bench_net_cam_bench" \
      --benchmark_filter='^GrabSnapshot' --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
      awk -F, '/GrabSnapshot/ {print $3}' | tail -n1)
    echo "grab $side $grab" >> "$work/rounds"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

col() { awk -v k="$1" -v s="$2" -v c="$3" '$1==k && $2==s {v=$c; sub(/us$/, "", v); print v}' "$work/rounds" | median; }
show() {  # key column label unit
  local b a
  b=$(col "$1" before "$2"); a=$(col "$1" after "$2")
  printf '%-36s before %12s  after %12s  after/before %.3f\n' "$3" "$b $4" "$a $4" "$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')"
}
show h1 3 "health HTTP/1.1 requests/s" ""
show h1 4 "health HTTP/1.1 p99" us
show h1 5 "health HTTP/1.1 CPU per request" us
show h1 6 "  of which user time" us
show h1 7 "  of which system time" us
show h2 3 "health HTTP/2 requests/s" ""
show h2 4 "health HTTP/2 p99" us
show h2 5 "health HTTP/2 CPU per request" us
show h2 6 "  of which user time" us
show h2 7 "  of which system time" us
show net 3 "frame route, net:snap" ms
show net 4 "frame route, net:snap, CPU" ms
show cam 3 "frame route, simulated 1080p camera" ms
show cam 4 "frame route, camera, CPU" ms
show grab 3 "net_cam::grab of the snapshot" us
