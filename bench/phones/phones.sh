#!/usr/bin/env bash
# Four simulated phones stream 200 KB pictures at 10 a second each over
# WebSocket/TLS into the pairing server, while
#   1. an agent asks the frame route for each phone in turn: the time from a
#      picture's sending to its first answer, and the share of pictures seen;
#   2. wrk asks the frame route for one phone as fast as it answers, beside
#      nginx serving a file of the same 200 KB from the same cores; the two
#      take turns round by round, and the ratio of each round is printed.
#
#   bash bench/phones/phones.sh [build-dir]
#
# Environment: SERVER_CPUS (default 0-1), CLIENT_CPUS (default 2-5), ROUNDS
# (default 5), SECONDS_EACH (default 5), CONNS (default 16), POLL_SECONDS (20).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
SERVER_CPUS=${SERVER_CPUS:-0-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
rounds=${ROUNDS:-5}
secs=${SECONDS_EACH:-5}
conns=${CONNS:-16}
poll_secs=${POLL_SECONDS:-20}
source "$here/../lan.sh"
cmake --build "$build" --target ombrix-app >/dev/null

# Minimised: a window on show runs its live view on the server's processors.
mkdir -p "$work/config/ombrix"
echo '{"startMinimised":true}' > "$work/config/ombrix/settings.json"
start_program "$build/ombrix-app"
start_pairing
stream_secs=$((poll_secs + rounds * 2 * (secs + 1) + 60))
start_phones 4 10 200000 "$stream_secs"
echo "4 phones, 10 pictures/s of 200000 bytes each; server on cpus $SERVER_CPUS, clients on $CLIENT_CPUS"

in_pc taskset -c "$CLIENT_CPUS" /usr/bin/python3 "$here/poll.py" "$api_port" "$poll_secs" phone1 phone2 phone3 phone4 \
  | awk '{printf "agent polling 4 phones for %ss: %s answers (%s failed), %s pictures seen of ~%d sent; sent-to-served ms median %s, p90 %s, p99 %s\n", \
          '"$poll_secs"', $2, $4, $6, '"$poll_secs"' * 40, $8, $10, $12}'

mkdir -p "$work/www" "$work/nginx"
# nginx's workers run as an unprivileged user.
chmod a+rx "$work" "$work/www"
in_pc curl -s -o "$work/www/frame.jpg" "http://127.0.0.1:$api_port/api/frame.jpg?device=live%3Aphone1"
nginx_port=8088
{
  nginx_head
  cat <<CONF
  types { image/jpeg jpg; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; add_header cache-control "no-store, max-age=0"; }
}
CONF
} >"$work/nginx/nginx.conf"
in_pc taskset -c "$SERVER_CPUS" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 500); do in_pc curl -s -o /dev/null "http://127.0.0.1:$nginx_port/frame.jpg" && break; sleep 0.02; done
# nginx must serve the frame itself, not an error page.
in_pc curl -s -o "$work/served.jpg" "http://127.0.0.1:$nginx_port/frame.jpg"
cmp -s "$work/served.jpg" "$work/www/frame.jpg" || { echo "nginx does not serve the frame" >&2; exit 1; }

# CPU time in ns the processes given have run so far, all their threads.
cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{t += $1} END {printf "%.0f", t}'
}
nginx_pids() {
  local master
  master=$(cat "$work/nginx/nginx.pid")
  echo "$master" $(cat /proc/"$master"/task/*/children)
}
# run_wrk URL PID...: "<req/s> <p99> <transfer/s> <non-2xx> <µs CPU per request>"; the
# program's CPU includes taking in the phones' pictures meanwhile.
run_wrk() {
  local url=$1 before after
  shift
  before=$(cpu_ns "$@")
  in_pc taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$conns" -d "${secs}s" --latency "$url" >"$work/wrk.out"
  after=$(cpu_ns "$@")
  awk -v cpu=$(((after - before) / 1000)) '/requests in/ {n = $1} /Requests\/sec/ {rps = $2} /Transfer\/sec/ {mb = $2} $1 == "99%" {p99 = $2}
       /Non-2xx/ {bad = $5} /Socket errors/ {err = $0} END {print rps, p99, mb, (bad ? bad : 0), cpu / n}' "$work/wrk.out"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: >"$work/rounds"
for round in $(seq "$rounds"); do
  o=$(run_wrk "http://127.0.0.1:$api_port/api/frame.jpg?device=live%3Aphone1" "$app_pid")
  n=$(run_wrk "http://127.0.0.1:$nginx_port/frame.jpg" $(nginx_pids))
  echo "$o $n" >>"$work/rounds"
  read -r orps op99 omb obad ocpu nrps np99 nmb nbad ncpu <<<"$o $n"
  echo "round $round: ombrix $orps req/s (p99 $op99, $omb/s, non-2xx $obad, CPU $ocpu µs/request) | nginx $nrps req/s (p99 $np99, $nmb/s, non-2xx $nbad, CPU $ncpu µs/request) | ratio $(awk -v a="$orps" -v b="$nrps" 'BEGIN {printf "%.2f", a / b}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median: ombrix $(awk '{print $1}' "$work/rounds" | median) req/s, nginx $(awk '{print $6}' "$work/rounds" | median) req/s, median round ratios ombrix/nginx: requests/s $(awk '{print $1 / $6}' "$work/rounds" | median), CPU per request $(awk '{print $5 / $10}' "$work/rounds" | median)"
for pid in "${phone_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
