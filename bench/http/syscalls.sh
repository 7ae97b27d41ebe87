#!/usr/bin/env bash
# The system calls that one GET /api/health costs ombrix-app and a tuned nginx
# serving the same bytes (the servers of health.sh), over HTTP/1.1 keep-alive
# (wrk) and HTTP/2 prior knowledge (h2load): each call counted by the kernel's
# own tracepoints (perf stat), so the count does not slow the server as a
# tracer would, divided by the requests answered meanwhile. A receive that
# found nothing to read (EAGAIN) is counted apart.
#
#   bash bench/http/syscalls.sh [build-dir]      (as root, for the tracepoints)
#
# Environment: SERVER_CPUS (default 6,7), CLIENT_CPUS (2-5), LOAD_THREADS (4),
# CONNS (32), SECONDS_EACH (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}

source "$here/../common.sh"
source "$here/load.sh"
source "$here/servers.sh"

conns=${CONNS:-32}
secs=${SECONDS_EACH:-5}
start_health_servers "$build" linux-perf

calls=(recvfrom recvmsg read sendmsg sendto writev write pread64 epoll_wait epoll_ctl futex)
events=(-e raw_syscalls:sys_enter)
for call in "${calls[@]}"; do events+=(-e "syscalls:sys_enter_$call"); done
events+=(-e syscalls:sys_exit_recvfrom --filter 'ret == -11')

# count PROTO URL PID...: "<requests> <event>=<count> ..." for one run
count() {
  local proto=$1 url=$2 list requests
  shift 2
  list=$(echo "$@" | tr ' ' ',')
  perf stat -x, -o "$work/perf.out" "${events[@]}" -p "$list" -- sleep $((secs + 2)) &
  local perf=$!
  sleep 1
  if [[ $proto == h1 ]]; then
    taskset -c "$CLIENT_CPUS" wrk -t "$LOAD_THREADS" -c "$conns" -d "${secs}s" "$url" > "$work/load.out"
    requests=$(awk '/requests in/ {print $1}' "$work/load.out")
  else
    taskset -c "$CLIENT_CPUS" h2load -t "$LOAD_THREADS" -c "$conns" -m 1 -D "$secs" "$url" > "$work/load.out"
    requests=$(awk '/^requests:/ {print $4}' "$work/load.out")
  fi
  wait "$perf"
  awk -F, -v n="$requests" '
    BEGIN {printf "%s", n}
    $3 ~ /^(raw_)?syscalls:/ {e = $3; sub(/.*:sys_(enter|exit)_?/, "", e); if ($3 ~ /exit_recvfrom/) e = "recvfrom-EAGAIN"; if (e == "") e = "all"; printf " %s=%s", e, $1}
    END {print ""}' "$work/perf.out"
}

# The whole run's requests and counts, printed per request.
show() {
  local server=$1
  shift
  awk -v s="$server" '{
    n = $1; printf "%-6s %-8s", s, sprintf("%d", n) " req"
    for (i = 2; i <= NF; i++) {split($i, kv, "="); if (kv[2] + 0 > 0 || kv[1] == "all") printf "  %s %.3f", kv[1], kv[2] / n}
    print ""}' <<< "$*"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "system calls per request, $conns connections, ${secs}s each"
for proto in h1 h2; do
  if [[ $proto == h1 ]]; then nginx_url="http://127.0.0.1:$nginx_port/api/health"; else nginx_url="http://127.0.0.1:$nginx_h2_port/api/health"; fi
  echo "$proto:"
  show ombrix "$(count "$proto" "http://127.0.0.1:$ombrix_port/api/health" "$ombrix_pid")"
  show nginx "$(count "$proto" "$nginx_url" $(nginx_pids))"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
