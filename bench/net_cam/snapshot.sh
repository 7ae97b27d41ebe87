#!/bin/bash
# A 500 KB snapshot from a local HTTP camera: net_cam::grab against curl, per
# fetch, on the same server. Usage: bench/net_cam/snapshot.sh BUILD_DIR [FETCHES]
# The server (bench_net_cam_bench --serve) is started here and stopped by its
# process id; its URL can also serve the frame route's own measurement.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [FETCHES]}
fetches=${2:-300}
bench="$build/bench/bench_net_cam_bench"
[ -x "$bench" ] || { echo "build $bench first (target bench_net_cam_bench)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed (apt-get install -y curl)" >&2; exit 2; }

out=$(mktemp)
"$bench" --serve >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^READY ' "$out" && break; sleep 0.05; done
url=$(sed -n 's/^READY //p' "$out")
[ -n "$url" ] || { echo "the snapshot server did not start" >&2; exit 1; }
size=$(curl -s -o /dev/null -w '%{size_download}' "$url")
echo "camera: $url ($size bytes)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Ours: medians of the repetitions, microseconds per fetch.
ours=$(NETCAM_BENCH_URL="$url" "$bench" --benchmark_filter='^GrabSnapshot' \
  --benchmark_repetitions=5 --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '/GrabSnapshot.*_median/ { print $3 }')
fetch=$(NETCAM_BENCH_URL="$url" "$bench" --benchmark_filter='^FetchHttp/' \
  --benchmark_repetitions=5 --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '/FetchHttp.*_median/ { print $3 }')

# curl: one process, the same URL many times over (a new connection each), so
# that process start-up is not counted; its own time_total per transfer.
urls=()
for _ in $(seq "$fetches"); do urls+=(-o /dev/null "$url"); done
peer=$(curl -s -w '%{time_total}\n' "${urls[@]}" | awk '{ print $1 * 1e6 }' | median)

printf '%-34s %10.0f us\n' "net_cam::grab (blocking pool)" "$ours"
printf '%-34s %10.0f us\n' "net_cam::fetch_http (caller)" "$fetch"
printf '%-34s %10.0f us\n' "curl, per transfer (median)" "$peer"
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio grab / curl: %.2f (goal <= 1.10)\n", a / b }'

# Whole processes, start-up included, when hyperfine is there.
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs 200 --style basic \
    "curl -s -o /dev/null $url" "$bench --grab-once=$url" 2>&1 | grep -E 'Time|±|faster|curl|grab-once'
fi

# The frame route on the same camera, beside nginx proxy_pass (a new
# connection to the camera per request, as the route makes) and curl
# straight from the camera: medians of rounds that take turns, the program,
# nginx and the camera pinned to SERVER_CPUS, curl to CLIENT_CPUS. Then the
# first 20 requests of a program just started against its settled figure.
[ -x "$build/ombrix-app" ] || exit 0
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/../http/load.sh"
pids+=("$server")  # common.sh's clean-up replaces the trap above
rm -f "$out"
ombrix_install nginx-light
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-4,5}
rounds=${ROUNDS:-5}
ombrix_desktop
taskset -cp "$SERVER_CPUS" "$server" > /dev/null

start_app() {  # start_app NAME: the program on a port of its own, with the camera registered
  local port config
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  XDG_CONFIG_HOME=$config OMBRIX_PORT=$port taskset -c "$SERVER_CPUS" "$build/ombrix-app" 2>/dev/null &
  pids+=($!)
  app_pid=$!
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.05; done
  curl -s -H 'content-type: application/json' -d "{\"name\":\"snap\",\"url\":\"$url\"}" \
    "http://127.0.0.1:$port/api/sources" > /dev/null
  app_url="http://127.0.0.1:$port/api/frame.jpg?device=net:snap"
}
start_app
camera_port=${url#http://127.0.0.1:}
camera_port=${camera_port%%/*}
nginx_port=$(port_of)
{ nginx_head; cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
    location / { proxy_pass $url; }
  }
}
CONF
} > "$work/nginx/nginx.conf"
taskset -c "$SERVER_CPUS" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"
same_bytes "$url" "http://127.0.0.1:$nginx_port/"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/rounds"
for _ in $(seq "$rounds"); do
  echo "route $(median_ms "$app_url" "$fetches")" >> "$work/rounds"
  echo "nginx $(median_ms "http://127.0.0.1:$nginx_port/" "$fetches")" >> "$work/rounds"
  echo "curl $(median_ms "$url" "$fetches")" >> "$work/rounds"
done
of() { awk -v k="$1" '$1==k {print $2}' "$work/rounds" | median; }
route=$(of route) proxied=$(of nginx) direct=$(of curl)
echo "per request, medians of $rounds rounds of $fetches: frame route $route ms, nginx proxy_pass $proxied ms, curl from the camera $direct ms"
awk -v r="$route" -v n="$proxied" -v c="$direct" 'BEGIN {
  printf "frame route / nginx proxy_pass: %.2f (goal <= 0.6)\n", r / n
  printf "frame route / curl from the camera: %.2f (goal <= 2)\n", r / c }'

# A program just started: its first 20 requests against 20 more once it has
# served FETCHES, each a curl process of its own (a new connection, as a new
# client makes). The window's web view loads its page meanwhile on the same
# processors, so the requests wait until that start-up is over (SETTLE
# seconds, default 5).
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
start_app
sleep "${SETTLE:-5}"
twenty() { for _ in $(seq 20); do taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{time_total}\n' "$app_url"; done; }
twenty > "$work/first"
median_ms "$app_url" "$fetches" > /dev/null
twenty > "$work/warm"
mean() { awk '{t += $1 * 1000} END {printf "%.3f", t / NR}' "$1"; }
first=$(mean "$work/first") warm=$(mean "$work/warm")
awk -v f="$first" -v w="$warm" -v one="$(head -n1 "$work/first")" 'BEGIN {
  printf "after start: first request %.3f ms, mean of the first 20 %.3f ms; warm: mean of 20 %.3f ms; first 20 / warm %.2f (goal <= 2)\n", one * 1000, f, w, f / w }'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
