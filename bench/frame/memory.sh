#!/usr/bin/env bash
# Resident memory after frames: for each build given, the program's RSS idle
# and after COUNT frame requests (default 200) to a simulated 1920x1080 MJPEG
# camera through the preload library, then the network camera route's median
# time (N requests, default 200) for a ~500 KB snapshot, so that a leaner
# memory is seen not to cost the route time. The builds are started one after
# another, pinned beside each other (SERVER_CPUS, default 6,7; clients on
# CLIENT_CPUS, default 4,5).
#
#   bash bench/frame/memory.sh BUILD [BUILD...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/../http/load.sh"
ombrix_install curl
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
count=${COUNT:-200}
n=${N:-200}
ombrix_desktop

ombrix_cameras "$(cd "$1" && pwd)"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for build in "$@"; do
  build=$(cd "$build" && pwd)
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  XDG_CONFIG_HOME=$config OMBRIX_PORT=$port OMBRIX_SIMCAM="$work/cams.json" \
    LD_PRELOAD="$build/tests/fixtures/preload/libombrix_simcam_preload.so" \
    taskset -c "$SERVER_CPUS" "$build/ombrix-app" 2>/dev/null &
  pid=$!
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.05; done
  curl -s -H 'content-type: application/json' -d "{\"name\":\"snap\",\"url\":\"$snap_url\"}" \
    "http://127.0.0.1:$port/api/sources" > /dev/null
  sleep 3
  idle=$(rss_kb "$pid")
  frames=$(median_ms "http://127.0.0.1:$port/api/frame.jpg?device=0" "$count" | cut -d' ' -f1)
  sleep 1
  after=$(rss_kb "$pid")
  net=$(median_ms "http://127.0.0.1:$port/api/frame.jpg?device=net:snap" "$n" "$pid")
  printf '%s: RSS idle %.1f MB, after %d frames %.1f MB (+%.1f MB); camera frame %s ms; net:snap %s ms (median, CPU per request)\n' \
    "$build" "$(awk -v k="$idle" 'BEGIN {print k / 1024}')" "$count" "$(awk -v k="$after" 'BEGIN {print k / 1024}')" \
    "$(awk -v a="$after" -v b="$idle" 'BEGIN {print (a - b) / 1024}')" "$frames" "$net"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
