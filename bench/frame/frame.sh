#!/usr/bin/env bash
# The frame route's cost, measured with curl's own transfer timing (process
# start-up excluded), median of N requests each:
#  1. a ~500 KB snapshot from a local HTTP camera, straight with curl and
#     through GET /api/frame.jpg?device=net:snap;
#  2. GET /api/frame.jpg from a simulated 1920x1080 MJPEG camera (the
#     simulation delivers every frame at once, so all of the time is the
#     route's own: opening, negotiating, six grabs, the trim, the reply).
#
#   bash bench/frame/frame.sh [build-dir]      (N=300 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
n=${N:-300}

source "$here/../common.sh"
ombrix_install curl
cmake --build "$build" --target ombrix-app ombrix_simcam_preload bench_net_cam_bench >/dev/null

# The network cameras' own benchmark serves a ~500 KB snapshot on loopback and
# closes each connection after it, as a phone webcam app does.
"$build/bench/bench_net_cam_bench" --serve > "$work/camera.out" &
pids+=($!)
for _ in $(seq 500); do grep -q READY "$work/camera.out" && break; sleep 0.02; done
snap_url=$(awk '/READY/ {print $2}' "$work/camera.out")
snap_bytes=$(curl -s "$snap_url" | wc -c)

cat > "$work/cams.json" <<'JSON'
{"devices": [{"number": 0, "name": "Bench Cam",
  "formats": [{"format": "MJPEG", "sizes": [[1920, 1080]], "frame": {"trailingZeros": 4096}}]}]}
JSON
app_port=$(port_of)
mkdir -p "$work/config"
XDG_CONFIG_HOME="$work/config" OMBRIX_PORT=$app_port OMBRIX_SIMCAM="$work/cams.json" \
  LD_PRELOAD="$build/tests/fixtures/preload/libombrix_simcam_preload.so" "$build/ombrix-app" &
pids+=($!)
wait_port "$app_port"
curl -s -H 'content-type: application/json' -d "{\"name\":\"snap\",\"url\":\"$snap_url\"}" \
  "http://127.0.0.1:$app_port/api/sources" > /dev/null

# Median transfer time in milliseconds of N GETs of one URL.
median_ms() {
  for _ in $(seq "$n"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done |
    sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]*1000}'
}

direct=$(median_ms "$snap_url")
routed=$(median_ms "http://127.0.0.1:$app_port/api/frame.jpg?device=net:snap")
camera=$(median_ms "http://127.0.0.1:$app_port/api/frame.jpg?device=0")
camera_bytes=$(curl -s "http://127.0.0.1:$app_port/api/frame.jpg?device=0" | wc -c)
echo "machine: $(nproc) cores; $n requests each; medians"
echo "net snapshot ($snap_bytes bytes): curl $direct ms | frame route $routed ms | ratio $(/usr/bin/python3 -c "print(f'{$routed/$direct:.2f}')")"
echo "simulated 1080p MJPEG camera ($camera_bytes-byte JPEG): frame route $camera ms a request"
