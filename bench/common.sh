# Shared by the benchmark scripts: packages, a scratch directory, the
# processes a run starts (each stopped by its id at the end), loopback ports.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/packages.sh"

work=$(mktemp -d)
mkdir -p "$work/nginx"  # for nginx_head
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_of() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.02; done; return 1; }

# The program is a desktop application: give it a display and a session bus of
# its own (Xvfb and a private dbus-daemon), exported for what the script starts
# next. A headless binary ignores both.
ombrix_desktop() {
  ombrix_install xvfb dbus-daemon
  mkdir -p "$work/run" "$work/data" "$work/cache"
  chmod 700 "$work/run"
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 500); do [[ -s "$work/display" ]] && break; sleep 0.02; done
  export DISPLAY=":$(head -n1 "$work/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/run/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus"
  export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
  for _ in $(seq 500); do [[ -S "$work/run/bus" ]] && break; sleep 0.02; done
}

# A further private session bus, for a second program beside the first: the
# program runs once per session bus. Its address in bus_address.
ombrix_bus() {
  local dir="$work/bus-$1"
  mkdir -p "$dir"
  sed "s|unix:path=$work/run/bus|unix:path=$dir/bus|" "$work/bus.conf" >"$dir/bus.conf"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 500); do [[ -S "$dir/bus" ]] && break; sleep 0.02; done
  bus_address="unix:path=$dir/bus"
}

# The network cameras' benchmark camera of a build (a ~500 KB snapshot on
# loopback, each connection closed after it) on SERVER_CPUS, its URL in
# snap_url; and the simulated 1920x1080 MJPEG camera's description for the
# preload library in $work/cams.json.
ombrix_cameras() {
  taskset -c "$SERVER_CPUS" "$1/bench/bench_net_cam_bench" --serve > "$work/camera.out" &
  pids+=($!)
  for _ in $(seq 500); do grep -q READY "$work/camera.out" && break; sleep 0.02; done
  snap_url=$(awk '/READY/ {print $2}' "$work/camera.out")
  cat > "$work/cams.json" <<'JSON'
{"devices": [{"number": 0, "name": "Bench Cam",
  "formats": [{"format": "MJPEG", "sizes": [[1920, 1080]], "frame": {"trailingZeros": 4096}}]}]}
JSON
}

# The start of an nginx configuration with everything in $work/nginx, which
# common.sh makes; the caller adds its own directives and server blocks inside
# http { }, then "}", and writes it to $work/nginx/nginx.conf.
nginx_head() {
  # The workers run as the user that starts them: the scratch directory is
  # that user's alone, and a worker that may not read it would answer every
  # request with 403 and an error line in its log.
  cat <<CONF
user $(id -un) $(id -gn);
worker_processes $(taskset -c "$SERVER_CPUS" nproc);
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
CONF
}

# same_bytes URL URL: both answer 200 with the same body, or the run stops
# (a peer that answers an error page measures something else).
same_bytes() {
  local a b
  a=$(curl -s -o "$work/same.a" -w '%{http_code}' "$1")
  b=$(curl -s -o "$work/same.b" -w '%{http_code}' "$2")
  if [[ $a != 200 || $b != 200 ]] || ! cmp -s "$work/same.a" "$work/same.b"; then
    echo "$1 ($a) and $2 ($b) do not answer the same bytes" >&2
    exit 1
  fi
}

