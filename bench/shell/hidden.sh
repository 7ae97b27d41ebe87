#!/usr/bin/env bash
# What the program costs while it sits in the tray, and what showing its
# window costs: the program and its web-view processes, started hidden
# (startMinimised) with one simulated webcam, then shown by a second start,
# closed to the tray by its close button and shown again by a second start.
# For each state: CPU per second over the window of measurement and the
# proportional memory (PSS) summed over the processes, then process by
# process; for each showing, the time from the second start until the window
# is mapped, and until its page has asked the camera for a picture (the page
# is loaded and its live view runs).
#   bench/shell/hidden.sh BUILD_DIR
# SECONDS_EACH=20 by default; GRACE=20 is how long the closed window is left
# before it is measured (the window gives its page up ten seconds after it
# is hidden).
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${SECONDS_EACH:-20}
grace=${GRACE:-20}
fixtures=$(cd "$(dirname "$0")/../../tests/fixtures/desktop" && pwd)
source "$(dirname "$0")/../common.sh"
ombrix_install python3-xlib python3-gi curl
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
    OMBRIX_SIMCAM_PAGE_DRIVES=1 OMBRIX_SIMCAM_REPORT="$work/report.json" \
    LD_PRELOAD="$build/tests/fixtures/preload/libombrix_simcam_preload.so" \
    exec "$build/ombrix-app" 2>>"${ERRLOG:-/dev/null}"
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
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# PSS, resident and private (what would be freed if the process ended) in kB.
memory_of() {
  awk '/^Pss:/ {p = $2} /^Rss:/ {r = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p + 0, r + 0, u + 0}' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo 0 0 0
}
# PSS depends on what else maps the same library pages at that moment (on
# this shared machine, other programs' web views): the private memory is the
# steadier figure.
measure() {
  local hz pid sum_ticks=0 sum_pss=0 sum_rss=0 sum_own=0 lines="" t pss rss own
  declare -A before=()
  hz=$(getconf CLK_TCK)
  for pid in $(family); do before[$pid]=$(ticks_of "$pid"); done
  sleep "$secs"
  for pid in $(family); do
    t=$(($(ticks_of "$pid") - ${before[$pid]:-0}))
    read -r pss rss own <<<"$(memory_of "$pid")"
    sum_ticks=$((sum_ticks + t))
    sum_pss=$((sum_pss + pss))
    sum_rss=$((sum_rss + rss))
    sum_own=$((sum_own + own))
    lines+=$(awk -v n="$(cat "/proc/$pid/comm" 2>/dev/null)" -v t="$t" -v hz="$hz" -v s="$secs" \
      -v p="$pss" -v r="$rss" -v u="$own" 'BEGIN {printf "    %-16s %6.1f ms CPU per second, PSS %6.1f MB, resident %6.1f MB, private %6.1f MB\n",
        n, t * 1000 / hz / s, p / 1024, r / 1024, u / 1024}')$'\n'
  done
  printf '%s: %s processes, %s ms CPU per second, PSS %s MB (resident %s MB, private %s MB)\n' \
    "$1" "$(family | wc -l)" \
    "$(awk -v t="$sum_ticks" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.1f", t * 1000 / hz / s}')" \
    "$(awk -v k="$sum_pss" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$sum_rss" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(awk -v k="$sum_own" 'BEGIN {printf "%.1f", k / 1024}')"
  printf '%s' "$lines"
}
main_window() { /usr/bin/python3 "$fixtures/desktop.py" windows | /usr/bin/python3 -c '
import json, sys
for w in json.load(sys.stdin):
    if w["role"] == "main":
        print(w["id"], "mapped" if w["mapped"] else "unmapped")' || true; }
# The simulated camera's counter: "opens" (the page lists the cameras and
# reads the controls when it loads), "streamons" (a picture is taken).
camera() {
  /usr/bin/python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1]))["0"][sys.argv[2]])
except Exception:
    print(0)' "$work/report.json" "$1"
}
# A second start shows the window. One watcher, started before it, gives the
# times from the second start until the window is mapped, until the page has
# asked for the cameras and until it has a picture.
show() {
  local t0 t1
  /usr/bin/python3 - "$work/report.json" "$(camera opens)" "$(camera streamons)" >"$work/shown" <<'PY' &
import json, sys, time
from Xlib import X, display
report, opens, pictures = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
d = display.Display()
role = d.intern_atom("WM_WINDOW_ROLE")
def mapped():
    for w in d.screen().root.query_tree().children:
        try:  # a window may go between the listing and the question
            p = w.get_full_property(role, 0)
            if p is not None and p.value in (b"main", "main"):
                return w.get_attributes().map_state == X.IsViewable
        except Exception:
            pass
    return False
def count(name):
    try:
        return json.load(open(report))["0"][name]
    except Exception:
        return 0
print("ready", flush=True)
seen = {}
while len(seen) < 3:
    now = time.time_ns()
    if "mapped" not in seen and mapped():
        seen["mapped"] = now
    if "cameras" not in seen and count("opens") > opens:
        seen["cameras"] = now
    if "picture" not in seen and count("streamons") > pictures:
        seen["picture"] = now
    time.sleep(0.005)
print(seen["mapped"], seen["cameras"], seen["picture"])
PY
  local watcher=$!
  until grep -q ready "$work/shown" 2>/dev/null; do sleep 0.01; done
  t0=$(date +%s%N)
  (start) || true  # the second start shows the window and ends
  t1=$(date +%s%N)
  wait "$watcher"
  read -r mapped cameras picture < <(tail -n1 "$work/shown")
  echo "$1: from the second start, it ended $(((t1 - t0) / 1000000)) ms, window mapped" \
    "$(((mapped - t0) / 1000000)) ms, the page asked for the cameras $(((cameras - t0) / 1000000)) ms," \
    "its first picture $(((picture - t0) / 1000000)) ms"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 5  # whatever the program does hidden at start is done
measure "started hidden in the tray"
show "first showing"
sleep 3
measure "shown, live view running"
read -r id _ <<<"$(main_window)"
/usr/bin/python3 "$fixtures/desktop.py" close "$id" >/dev/null
until [[ $(main_window) == *" unmapped" ]]; do sleep 0.02; done
sleep "$grace"
measure "closed to the tray, ${grace} s after"
show "showing again"
sleep 3
measure "shown again"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
