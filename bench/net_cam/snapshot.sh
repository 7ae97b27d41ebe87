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
