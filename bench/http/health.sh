#!/usr/bin/env bash
# GET /api/health on ombrix-app beside nginx serving a file of the same bytes,
# with the same worker threads and connections, over HTTP/1.1 (wrk, keep-alive)
# and HTTP/2 prior knowledge (h2load against nginx's h2c listener).
#
#   bash bench/http/health.sh [build-dir]
#
# Environment: THREADS (server workers and client threads, default half the
# cores), CONNS (default 64), SECONDS_EACH (default 10), STREAMS (h2load
# concurrent streams per connection, default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}

export DEBIAN_FRONTEND=noninteractive
for pkg in wrk nghttp2-client nginx-light; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$pkg"; }
done
[ -x "$build/ombrix-app" ] || cmake --build "$build" --target ombrix-app

cores=$(nproc)
threads=${THREADS:-$((cores / 2))}
conns=${CONNS:-64}
secs=${SECONDS_EACH:-10}
streams=${STREAMS:-1}
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((cores - 1))"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.02; done; return 1; }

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
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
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
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

run_wrk() {
  taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$1" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

# h2load logs every request's duration (microseconds, third column); p99 from that.
run_h2load() {
  rm -f "$work/h2.log"
  taskset -c "$client_cpus" h2load -t "$threads" -c "$conns" -m "$streams" -D "$secs" \
    --log-file="$work/h2.log" "$1" > "$work/h2.out"
  local rps p99
  rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' "$work/h2.out")
  p99=$(awk '{print $3}' "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.0fus", a[i]}')
  echo "$rps $p99"
}

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

echo "machine: $cores cores; servers on cpus $server_cpus ($threads workers), clients on $client_cpus; $conns connections, ${secs}s each"
read -r o1 o1p <<< "$(run_wrk "http://127.0.0.1:$ombrix_port/api/health")"
read -r n1 n1p <<< "$(run_wrk "http://127.0.0.1:$nginx_port/api/health")"
echo "HTTP/1.1 wrk:   ombrix $o1 req/s p99 $o1p | nginx $n1 req/s p99 $n1p | ratio $(ratio "$o1" "$n1")"
read -r o2 o2p <<< "$(run_h2load "http://127.0.0.1:$ombrix_port/api/health")"
read -r n2 n2p <<< "$(run_h2load "http://127.0.0.1:$nginx_h2_port/api/health")"
echo "HTTP/2 h2load: ombrix $o2 req/s p99 $o2p | nginx $n2 req/s p99 $n2p | ratio $(ratio "$o2" "$n2")"
