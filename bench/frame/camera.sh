#!/usr/bin/env bash
# The camera frame route against the least a capture can do (floor.c: the
# same camera work, open, four buffers, six dequeues, close, and for YUYV one
# libjpeg encode). Two simulated 1920x1080 cameras through the preload
# library: device 0 MJPEG, device 1 YUYV. Each round, for each build given
# and then for the floor: N requests (curl, its own transfer time, one
# process) or N floor rounds; the median and p90 wall time and the CPU per
# request (the program's threads from schedstat, the floor's own rusage).
# Programs and the floor run on SERVER_CPUS, curl on CLIENT_CPUS; the window
# is hidden (started minimised) unless SHOWN=1.
#
#   bash bench/frame/camera.sh BUILD [BUILD...]    # N=60 (MJPEG) NY=15 (YUYV) ROUNDS=5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/../http/load.sh"
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
n_mjpeg=${N:-60}
n_yuyv=${NY:-15}
rounds=${ROUNDS:-5}
[ $# -ge 1 ] || { echo "usage: $0 BUILD [BUILD...]" >&2; exit 2; }
ombrix_install curl libjpeg62-turbo-dev
builds=("$@")
for b in "${builds[@]}"; do cmake --build "$b" --target ombrix-app ombrix_simcam_preload >/dev/null; done
preload=$(cd "${builds[0]}" && pwd)/tests/fixtures/preload/libombrix_simcam_preload.so
cc -O2 -o "$work/floor" "$here/floor.c" -ljpeg

cat > "$work/cams.json" <<'JSON'
{"devices": [
  {"number": 0, "name": "Bench MJPEG",
   "formats": [{"format": "MJPEG", "sizes": [[1920, 1080]], "frame": {"trailingZeros": 4096}}]},
  {"number": 1, "name": "Bench YUYV", "formats": [{"format": "YUYV", "sizes": [[1920, 1080]]}]}]}
JSON

ombrix_desktop
minimised=true
[ "${SHOWN:-0}" = 1 ] && minimised=false
app_pids=() app_ports=()
for b in "${builds[@]}"; do
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  mkdir -p "$config/ombrix"
  echo "{\"startMinimised\":$minimised}" > "$config/ombrix/settings.json"
  XDG_CONFIG_HOME=$config OMBRIX_PORT=$port OMBRIX_SIMCAM="$work/cams.json" LD_PRELOAD="$preload" \
    taskset -c "$SERVER_CPUS" "$b/ombrix-app" 2>/dev/null &
  pids+=($!)
  app_pids+=($!)
  app_ports+=("$port")
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.05; done
done
sleep "${SETTLE:-5}"  # the web view's start-up is over

# stats FILE: "<median> <p90>" of one number a line.
stats() { sort -g "$1" | awk '{a[NR]=$1} END {printf "%.3f %.3f", a[int((NR+1)/2)], a[int(NR*0.9+0.5)]}'; }

route_round() {  # route_round PID PORT DEVICE: "<median ms> <p90 ms> <cpu ms per request>"
  local url="http://127.0.0.1:$2/api/frame.jpg?device=$3&width=1920&height=1080" args=() before after
  for _ in $(seq "$n"); do args+=(-o /dev/null "$url"); done
  curl -s -o /dev/null "$url"
  before=$(cpu_ns "$1")
  taskset -c "$CLIENT_CPUS" curl -s -w '%{time_total}\n' "${args[@]}" | awk '{print $1 * 1000}' > "$work/times"
  after=$(cpu_ns "$1")
  echo "$(stats "$work/times") $(awk -v c=$((after - before)) -v n="$n" 'BEGIN {printf "%.3f", c / n / 1e6}')"
}

floor_round() {  # floor_round FORMAT: "<median ms> <p90 ms> <cpu ms per round>"
  OMBRIX_SIMCAM="$work/cams.json" LD_PRELOAD="$preload" taskset -c "$SERVER_CPUS" \
    "$work/floor" "/dev/video$([ "$1" = YUYV ] && echo 1 || echo 0)" "$1" 1920 1080 "$n" > "$work/floor.out"
  grep -v cpu_ms "$work/floor.out" > "$work/times"
  echo "$(stats "$work/times") $(awk '/cpu_ms_per_round/ {print $2}' "$work/floor.out")"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); window shown: $([ $minimised = true ] && echo no || echo yes)"
: > "$work/rounds"
for r in $(seq "$rounds"); do
  for format in MJPEG YUYV; do
    device=$([ $format = YUYV ] && echo 1 || echo 0)
    n=$([ $format = YUYV ] && echo "$n_yuyv" || echo "$n_mjpeg")
    floor=$(floor_round $format)
    echo "$r $format floor $floor" >> "$work/rounds"
    for i in "${!builds[@]}"; do
      echo "$r $format build$i $(route_round "${app_pids[$i]}" "${app_ports[$i]}" $device)" >> "$work/rounds"
    done
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/rounds"
# Per round, each build against the floor of the same round; medians over rounds.
awk -v nb="${#builds[@]}" '
  $3 == "floor" {fm[$1, $2] = $4; fp[$1, $2] = $5; fc[$1, $2] = $6; next}
  {k = $3 SUBSEP $2; m[k, ++cnt[k]] = $4 / fm[$1, $2]; p[k, cnt[k]] = $5 / fp[$1, $2];
   c[k, cnt[k]] = $6 / fc[$1, $2]; keys[k] = 1}
  function med(arr, k, n,   i, j, t, v) {
    for (i = 1; i <= n; i++) v[i] = arr[k, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) {t = v[i]; v[i] = v[j]; v[j] = t}
    return v[int((n + 1) / 2)]
  }
  END {
    for (k in keys) {
      split(k, part, SUBSEP)
      printf "%s %s / floor, medians of round ratios: wall median %.3f, wall p90 %.3f, CPU per request %.3f\n",
        part[1], part[2], med(m, k, cnt[k]), med(p, k, cnt[k]), med(c, k, cnt[k])
    }
  }' "$work/rounds" | sort
for i in "${!builds[@]}"; do echo "build$i = ${builds[$i]}"; done
