# Shared by the phone benchmarks: the program on a LAN of its own. Two network
# namespaces joined by a veth pair and to nothing else; ombrix-app runs in one
# (pinned to $SERVER_CPUS) with an address on the pair and a default route
# through it, so that pairing finds a LAN address; the phones run in the
# other. A private desktop (Xvfb and a session bus) gives the program its
# window. Needs root; everything is removed at the end.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ombrix_install xvfb dbus-daemon curl iproute2 wrk nghttp2-client nginx-light

[[ $(id -u) == 0 ]] || { echo "network namespaces need root" >&2; exit 1; }
program_ip=10.213.11.1
phone_ip=10.213.11.2
pc_ns="ombrix-bench-pc-$$"
ph_ns="ombrix-bench-ph-$$"
lan_cleanup() {
  cleanup
  ip netns delete "$pc_ns" 2>/dev/null || true
  ip netns delete "$ph_ns" 2>/dev/null || true
}
trap lan_cleanup EXIT
ip netns add "$pc_ns"
ip netns add "$ph_ns"
ip -n "$pc_ns" link set lo up
ip -n "$ph_ns" link set lo up
ip link add "obpc$$" netns "$pc_ns" type veth peer name "obph$$" netns "$ph_ns"
ip -n "$pc_ns" addr add "$program_ip/24" dev "obpc$$"
ip -n "$ph_ns" addr add "$phone_ip/24" dev "obph$$"
ip -n "$pc_ns" link set "obpc$$" up
ip -n "$ph_ns" link set "obph$$" up
ip -n "$pc_ns" route add default via "$phone_ip"
in_pc() { ip netns exec "$pc_ns" "$@"; }
in_ph() { ip netns exec "$ph_ns" "$@"; }

ombrix_desktop
export WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$work/config"

api_port=7777
# Starts ombrix-app in the program's namespace; sets app_pid.
start_program() {
  local app=$1
  XDG_CONFIG_HOME="$work/config" OMBRIX_PORT=$api_port HOME="$work" \
    ip netns exec "$pc_ns" taskset -c "$SERVER_CPUS" "$app" 2>"$work/app.err" &
  app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 3000); do
    in_pc curl -s -o /dev/null "http://127.0.0.1:$api_port/api/health" && return 0
    sleep 0.05
  done
  echo "ombrix-app did not start: $(cat "$work/app.err")" >&2
  return 1
}

# Opens a pairing session; sets pair_port and token.
start_pairing() {
  local info
  info=$(in_pc curl -s -X POST "http://127.0.0.1:$api_port/api/connect/start")
  pair_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["info"]["port"])' <<<"$info")
  token=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["info"]["url"][-32:])' <<<"$info")
}

# Starts phone1..phoneN streaming for SECONDS: start_phones N FPS BYTES SECONDS.
phone_pids=()
start_phones() {
  local n=$1 fps=$2 bytes=$3 seconds=$4 i
  for i in $(seq "$n"); do
    in_ph taskset -c "$CLIENT_CPUS" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/phones/phone.py" \
      "$program_ip" "$pair_port" "$token" "phone$i" "$fps" "$bytes" "$seconds" >"$work/phone$i.out" 2>&1 &
    phone_pids+=($!)
    pids+=($!)
  done
  # Until every phone's first picture is served.
  for i in $(seq "$n"); do
    for _ in $(seq 3000); do
      [[ $(in_pc curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$api_port/api/frame.jpg?device=live%3Aphone$i") == 200 ]] && break
      sleep 0.05
    done
  done
}
