# The two servers of the health benchmarks, sourced after common.sh and
# load.sh: ombrix-app of a build and a tuned nginx serving a file of the very
# bytes of its GET /api/health (open_file_cache on, keep-alive for an hour and
# a million requests, the same cross-origin headers), both pinned to
# SERVER_CPUS. Sets ombrix_port, ombrix_pid, nginx_port (HTTP/1.1), nginx_h2_port
# (h2c) and nginx_pids (a function: the master and its workers).
# shellcheck shell=bash

start_health_servers() {
  local build=$1
  ombrix_desktop
  ombrix_port=$(port_of)
  mkdir -p "$work/config"
  XDG_CONFIG_HOME="$work/config" OMBRIX_PORT=$ombrix_port taskset -c "$SERVER_CPUS" "$build/ombrix-app" 2>/dev/null &
  ombrix_pid=$!
  pids+=($!)
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$ombrix_port/api/health" && break; sleep 0.05; done
  curl -s "http://127.0.0.1:$ombrix_port/api/health" > "$work/health.json"

  nginx_port=$(port_of)
  nginx_h2_port=$(port_of)
  mkdir -p "$work/www/api"
  cp "$work/health.json" "$work/www/api/health"
  { nginx_head; cat <<CONF
  keepalive_timeout 3600s;
  open_file_cache max=64 inactive=3600s;
  open_file_cache_valid 3600s;
  open_file_cache_errors on;
  etag off;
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
  } > "$work/nginx/nginx.conf"
  taskset -c "$SERVER_CPUS" nginx -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_port "$nginx_port"
  same_bytes "http://127.0.0.1:$ombrix_port/api/health" "http://127.0.0.1:$nginx_port/api/health"
  nginx_master=$(cat "$work/nginx/nginx.pid" 2>/dev/null || echo "${pids[-1]}")
}

nginx_pids() { pgrep -P "$nginx_master" | tr '\n' ' '; echo "$nginx_master"; }
