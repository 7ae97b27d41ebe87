# The two servers of the health benchmarks, sourced after common.sh and
# load.sh: ombrix-app of a build and a tuned nginx serving a file of the very
# bytes of its GET /api/health (open_file_cache on, keep-alive for an hour and
# a million requests, the same cross-origin headers), both pinned to
# SERVER_CPUS. Sets ombrix_port, ombrix_pid, nginx_port (HTTP/1.1), nginx_h2_port
# (h2c) and nginx_pids (a function: the master and its workers).
# shellcheck shell=bash

# Where the servers and the load run, unless the environment says.
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
LOAD_THREADS=${LOAD_THREADS:-4}

# start_health_servers BUILD [PACKAGE...]: the packages the load needs (and
# any more a script asks for), the program built, both servers up.
start_health_servers() {
  local build=$1
  shift
  ombrix_install wrk nghttp2-client nginx-light curl "$@"
  cmake --build "$build" --target ombrix-app >/dev/null
  ombrix_desktop
  ombrix_port=$(port_of)
  # Minimised: a window on show runs its live view, asking for frames and
  # painting them on the servers' own processors, which is not the route's
  # work (at load 3 – 5 it made HTTP/1.1's p99 at 256 connections 8.7x
  # nginx's instead of 1.25x).
  mkdir -p "$work/config/ombrix"
  echo '{"startMinimised":true}' > "$work/config/ombrix/settings.json"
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
