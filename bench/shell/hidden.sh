#!/usr/bin/env bash
# What the program costs while it sits in the tray, and what showing its
# window costs: the program and its web-view processes, started hidden
# (startMinimised) with one simulated webcam, then shown by a second start.
# For each state: CPU per second over the window of measurement and the
# proportional memory (PSS) summed over the processes; and the time from the
# second start until the window is mapped.
#   bench/shell/hidden.sh BUILD_DIR    (SECONDS_EACH=20 by default)
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${SECONDS_EACH:-20}
source "$(dirname "$0")/../common.sh"
ombrix_install python3-xlib curl
ombrix_desktop
# A 640x480 YUYV webcam, as on the desk where the tray's cost was first seen.
cat >"$work/cams.json" <<'JSON'
{"devices": [{"number": 0, "name": "Desk Cam", "formats": [{"format": "YUYV", "sizes": [[640, 480]]}]}]}
JSON

port=$(port_of)
mkdir -p "$work/config/ombrix"
echo '{"startMinimised":true}' >"$work/config/ombrix/settings.json"
start() {
  XDG_CONFIG_HOME="$work/config" OMBRIX_PORT=$port OMBRIX_SIMCAM="$work/cams.json" \
    OMBRIX_SIMCAM_PAGE_DRIVES=1 LD_PRELOAD="$build/tests/fixtures/preload/libombrix_simcam_preload.so" \
    exec "$build/ombrix-app" 2>/dev/null
}
start &
app=$!
pids+=($app)
for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.05; done

family() {
  # The web-view processes are not the program's children (they are started
  # apart), but they carry its environment, and so its configuration directory.
  local pid
  for pid in $(pgrep -f 'ombrix-app|WebKit'); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "XDG_CONFIG_HOME=$work/config" &&
      echo "$pid"
  done
}
ticks() {
  local sum=0
  for pid in $(family); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
pss_mb() {
  local kb=0
  for pid in $(family); do
    kb=$((kb + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  awk -v k="$kb" 'BEGIN {printf "%.1f", k / 1024}'
}
measure() {
  local hz before after
  hz=$(getconf CLK_TCK)
  before=$(ticks)
  sleep "$secs"
  after=$(ticks)
  printf '%s: %s processes, %s ms CPU per second, PSS %s MB\n' "$1" "$(family | wc -l)" \
    "$(awk -v t=$((after - before)) -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.1f", t * 1000 / hz / s}')" \
    "$(pss_mb)"
}
mapped() {
  /usr/bin/python3 - <<'PY'
from Xlib import X, display
d = display.Display()
for w in d.screen().root.query_tree().children:
    p = w.get_full_property(d.intern_atom("WM_WINDOW_ROLE"), 0)
    if p is not None and p.value in (b"main", "main") and w.get_attributes().map_state == X.IsViewable:
        raise SystemExit(0)
raise SystemExit(1)
PY
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 5  # the page boots hidden
measure "hidden in the tray"
t0=$(date +%s%N)
(start) || true  # the second start shows the window and ends
until mapped; do sleep 0.02; done
t1=$(date +%s%N)
echo "second start to window mapped: $(((t1 - t0) / 1000000)) ms"
sleep 3
measure "shown, live view running"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
