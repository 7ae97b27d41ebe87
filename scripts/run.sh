#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it (as root on Debian 12).
# Without a display it starts under Xvfb with a session bus of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ombrix_install "${OMBRIX_BUILD_PACKAGES[@]}" "${OMBRIX_RUN_PACKAGES[@]}"
source scripts/configure.sh
ombrix_configure build -DBUILD_TESTING=OFF -DOMBRIX_BENCH=OFF
cmake --build build --target ombrix-app

port=${OMBRIX_PORT:-7777}
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  private=$(mktemp -d)
  exec 3>"$private/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$private/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 500); do [[ -s "$private/display" ]] && break; sleep 0.02; done
  export DISPLAY=":$(head -n1 "$private/display")"
  echo "No display is set: the window opens on a virtual one ($DISPLAY)."
fi
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  bus=$(mktemp -d)
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus/bus" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 500); do [[ -S "$bus/bus" ]] && break; sleep 0.02; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus/bus"
fi

echo "Ombrix is starting: its API answers on http://127.0.0.1:$port (try: curl http://127.0.0.1:$port/api/health)."
echo "It runs in the foreground and prints nothing more; stop it with Ctrl+C or the tray's Quit."
build/ombrix-app &
app=$!
pids+=("$app")
trap 'kill "$app" 2>/dev/null || true' INT TERM
status=0
wait "$app" || status=$?
exit "$status"
