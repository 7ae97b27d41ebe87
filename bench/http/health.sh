#!/usr/bin/env bash
# GET /api/health on ombrix-app beside a tuned nginx serving a file of the
# same bytes (open_file_cache on, keep-alive for an hour and a million
# requests), both pinned to the same processors, over HTTP/1.1 (wrk,
# keep-alive) and HTTP/2 prior knowledge (h2load against nginx's h2c
# listener): requests/s and CPU per request at CONNS connections, p99 at
# WIDE connections.
#
#   bash bench/http/health.sh [build-dir]
#
# Environment: SERVER_CPUS (default 6,7; nginx gets one worker for each),
# CLIENT_CPUS (default 2-5), LOAD_THREADS (client threads, default 4), CONNS
# (32), WIDE (256), SECONDS_EACH (5), ROUNDS (5).
#
# The two servers take turns, round after round, so that a busy machine slows
# both alike; the figures are medians over the rounds, and beside requests per
# second each server's CPU time per request (user + system, from /proc) tells
# how much work a request costs whatever else the machine is doing; its split
# into user and system time tells how much of it is the server's own code and
# how much the kernel's socket work, which both servers share.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}

source "$here/../common.sh"
source "$here/load.sh"
source "$here/servers.sh"

conns=${CONNS:-32}
wide=${WIDE:-256}
secs=${SECONDS_EACH:-5}
rounds=${ROUNDS:-5}
workers=$(taskset -c "$SERVER_CPUS" nproc)
start_health_servers "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on cpus $SERVER_CPUS ($workers nginx workers), clients on $CLIENT_CPUS ($LOAD_THREADS threads);"
echo "$conns connections (p99 also at $wide); $rounds rounds of ${secs}s per server, protocol and width, medians"
: > "$work/rounds"
for _ in $(seq "$rounds"); do
  for width in "$conns" "$wide"; do
    echo "h1 ombrix $width $(run_wrk "http://127.0.0.1:$ombrix_port/api/health" "$width" "$secs" "$ombrix_pid")" >> "$work/rounds"
    echo "h1 nginx $width $(run_wrk "http://127.0.0.1:$nginx_port/api/health" "$width" "$secs" $(nginx_pids))" >> "$work/rounds"
    echo "h2 ombrix $width $(run_h2load "http://127.0.0.1:$ombrix_port/api/health" "$width" "$secs" "$ombrix_pid")" >> "$work/rounds"
    echo "h2 nginx $width $(run_h2load "http://127.0.0.1:$nginx_h2_port/api/health" "$width" "$secs" $(nginx_pids))" >> "$work/rounds"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# column of a protocol, server and width, median over the rounds
col() { awk -v p="$1" -v s="$2" -v w="$3" -v c="$4" '$1==p && $2==s && $3==w {v=$c; sub(/us$/, "", v); print v}' "$work/rounds" | median; }
# median over the rounds of the round's ombrix / nginx ratio
ratio() {
  awk -v p="$1" -v w="$2" -v c="$3" '$1==p && $3==w && $2=="ombrix" {o[++i]=$c} $1==p && $3==w && $2=="nginx" {n[++j]=$c}
    END {for (k=1;k<=i;k++) {a=o[k]; b=n[k]; sub(/us$/, "", a); sub(/us$/, "", b); print a/b}}' "$work/rounds" | median
}
for proto in h1 h2; do
  for server in ombrix nginx; do
    printf '%s %-6s %s conns: %10s req/s, %6s us cpu/req (user %s, system %s) | %s conns: p99 %s us\n' \
      "$proto" "$server" "$conns" "$(col $proto $server "$conns" 4)" "$(col $proto $server "$conns" 6)" \
      "$(col $proto $server "$conns" 7)" "$(col $proto $server "$conns" 8)" "$wide" "$(col $proto $server "$wide" 5)"
  done
  printf '%s ombrix/nginx: requests/s %.2f (goal >= 1.2), CPU per request %.2f (goal <= 0.8), p99 at %s %.2f (goal <= 1)\n' \
    "$proto" "$(ratio $proto "$conns" 4)" "$(ratio $proto "$conns" 6)" "$wide" "$(ratio $proto "$wide" 5)"
  printf '%s ombrix/nginx: user time per request %.2f, system time per request %.2f\n' \
    "$proto" "$(ratio $proto "$conns" 7)" "$(ratio $proto "$conns" 8)"
done
