#!/usr/bin/env bash
# GET /api/health on ombrix-app beside nginx serving a file of the same bytes,
# with the same worker threads and connections, over HTTP/1.1 (wrk, keep-alive)
# and HTTP/2 prior knowledge (h2load against nginx's h2c listener).
#
#   bash bench/http/health.sh [build-dir]
#
# Environment: THREADS (server workers and client threads, default half the
# cores), CONNS (default 64), SECONDS_EACH (default 5), ROUNDS (default 5),
# STREAMS (h2load concurrent streams per connection, default 1).
#
# The two servers take turns, round after round, so that a busy machine slows
# both alike; the figures are medians over the rounds, and beside requests per
# second each server's CPU time per request (user + system, from /proc) tells
# how much work a request costs whatever else the machine is doing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}

source "$here/../common.sh"
ombrix_install wrk nghttp2-client nginx-light curl
cmake --build "$build" --target ombrix-app >/dev/null

cores=$(nproc)
threads=${THREADS:-$((cores / 2))}
conns=${CONNS:-64}
secs=${SECONDS_EACH:-5}
rounds=${ROUNDS:-5}
streams=${STREAMS:-1}
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((cores - 1))"


ombrix_port=$(port_of)
mkdir -p "$work/config"
XDG_CONFIG_HOME="$work/config" OMBRIX_PORT=$ombrix_port taskset -c "$server_cpus" "$build/ombrix-app" &
pids+=($!)
wait_port "$ombrix_port"
curl -s "http://127.0.0.1:$ombrix_port/api/health" > "$work/health.json"

nginx_port=$(port_of)
nginx_h2_port=$(port_of)
mkdir -p "$work/www/api" "$work/nginx"
cp "$work/health.json" "$work/www/api/health"
{
  nginx_head "$threads"
  cat <<CONF
  types { application/json json; }
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    root $work/www;
    location / { add_header access-control-allow-origin "*"; add_header vary "origin, access-control-request-method, access-control-request-headers"; }
  }
}
CONF
} >"$work/nginx/nginx.conf"
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

# CPU ticks (user + system) of a process and its threads, children included.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { pgrep -P "$nginx_master" | tr '\n' ' '; echo "$nginx_master"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# One measurement: "<requests/s> <p99> <cpu µs per request>".
run_wrk() {
  local url=$1 before after
  shift
  before=$(cpu_ticks "$@")
  taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$url" > "$work/wrk.out"
  after=$(cpu_ticks "$@")
  awk -v cpu=$(((after - before) * tick_us)) '
    /requests in/ {n = $1}
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2}
    END {printf "%s %s %.1f\n", rps, p99, cpu / n}' "$work/wrk.out"
}

# h2load logs every request's duration (microseconds, third column); p99 from that.
run_h2load() {
  local url=$1 before after
  shift
  rm -f "$work/h2.log"
  before=$(cpu_ticks "$@")
  taskset -c "$client_cpus" h2load -t "$threads" -c "$conns" -m "$streams" -D "$secs" \
    --log-file="$work/h2.log" "$url" > "$work/h2.out"
  after=$(cpu_ticks "$@")
  local p99
  p99=$(awk '{print $3}' "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.0fus", a[i]}')
  awk -v cpu=$(((after - before) * tick_us)) -v p99="$p99" '
    /^requests:/ {n = $4}
    /^finished in/ {gsub(",", "", $4); rps = $4}
    END {printf "%s %s %.1f\n", rps, p99, cpu / n}' "$work/h2.out"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $cores cores; servers on cpus $server_cpus ($threads workers), clients on $client_cpus;"
echo "$conns connections; $rounds rounds of ${secs}s per server and protocol, medians"
nginx_master=$(cat "$work/nginx/nginx.pid" 2>/dev/null || echo "${pids[-1]}")
ombrix_pid=${pids[0]}
: > "$work/rounds"
for round in $(seq "$rounds"); do
  echo "h1 ombrix $(run_wrk "http://127.0.0.1:$ombrix_port/api/health" "$ombrix_pid")" >> "$work/rounds"
  echo "h1 nginx $(run_wrk "http://127.0.0.1:$nginx_port/api/health" $(nginx_pids))" >> "$work/rounds"
  echo "h2 ombrix $(run_h2load "http://127.0.0.1:$ombrix_port/api/health" "$ombrix_pid")" >> "$work/rounds"
  echo "h2 nginx $(run_h2load "http://127.0.0.1:$nginx_h2_port/api/health" $(nginx_pids))" >> "$work/rounds"
done
for proto in h1 h2; do
  line="$proto:"
  for server in ombrix nginx; do
    rps=$(awk -v p=$proto -v s=$server '$1==p && $2==s {print $3}' "$work/rounds" | median)
    p99=$(awk -v p=$proto -v s=$server '$1==p && $2==s {v=$4; sub(/us$/, "", v); if ($4 ~ /ms$/) {sub(/ms$/, "", v); v*=1000} print v}' "$work/rounds" | median)
    cpu=$(awk -v p=$proto -v s=$server '$1==p && $2==s {print $5}' "$work/rounds" | median)
    line="$line $server $rps req/s, p99 ${p99}us, ${cpu}us cpu/req |"
    eval "${server}_rps=$rps"
  done
  ratios=$(awk -v p=$proto '$1==p && $2=="ombrix" {o[++i]=$3} $1==p && $2=="nginx" {n[++j]=$3} END {for (k=1;k<=i;k++) print o[k]/n[k]}' "$work/rounds" | median)
  echo "$line median round ratio ombrix/nginx $ratios"
done
