#!/usr/bin/env bash
# Checks the program as a desktop program, from a build tree that is already
# built (scripts/test.sh's build-test unless another is named): makes the
# Debian package, validates its desktop entry and metainfo, installs it into
# a scratch root, starts the installed program there on a private display
# and session bus until it answers /api/health, and removes the package
# again, leaving nothing behind. Run as root, on a machine that has what the
# program needs installed (its dependencies are checked against it).
#
#   bash scripts/package_check.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-test}")
app_id=app.tarnwick.ombrix
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-package.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}
step() { echo "package check: $*"; }

# The package, from the install rules (cpack installs the tree into a
# staging directory of its own, and dpkg-shlibdeps reads what it links).
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
package=$(find "$work/out" -maxdepth 1 -name 'ombrix_*.deb' | head -n1)
[[ -n $package ]] || fail "cpack made no ombrix_*.deb"
step "built $(basename "$package") ($(du -k "$package" | cut -f1) kB)"

depends=$(dpkg-deb -f "$package" Depends)
for needed in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 gstreamer1.0-tools gstreamer1.0-pipewire; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
# Every dependency is met here, as on any machine that runs the program
# (read from dpkg's database without taking its lock).
dpkg-checkbuilddeps -d "$depends" -c "" /dev/null ||
  fail "the package's dependencies are not met on this machine: $depends"

# Installed into a scratch root with a dpkg database of its own (its
# dependencies are this machine's, so dpkg is told not to look for them there).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-depends -i "$package" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg could not install the package into the scratch root"; }

entry=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
[[ -x $root/usr/bin/ombrix-app ]] || fail "no /usr/bin/ombrix-app"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli rejects $metainfo"; }
grep -qx "Exec=/usr/bin/ombrix-app" "$entry" || fail "the entry does not start /usr/bin/ombrix-app"
grep -qx "Icon=$app_id" "$entry" || fail "the entry's icon is not $app_id"
grep -qx "StartupWMClass=$app_id" "$entry" || fail "the entry's window class is not $app_id"
for icon in 32x32/apps/$app_id.png 128x128/apps/$app_id.png 256x256/apps/$app_id.png \
  scalable/apps/$app_id.svg; do
  [[ -s $root/usr/share/icons/hicolor/$icon ]] || fail "no hicolor icon $icon"
done
step "desktop entry, metainfo and icons valid"

# The installed program starts and answers, on a display and bus of its own.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1500); do [[ -s "$work/display" ]] && break; sleep 0.02; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1500); do [[ -S "$work/bus" ]] && break; sleep 0.02; done
[[ -S "$work/bus" ]] || fail "the session bus did not start"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/config" "$work/home/data" "$work/home/cache"
# startMinimised: the window's live view asks for no picture meanwhile.
mkdir -p "$work/home/config/ombrix"
echo '{"startMinimised": true}' >"$work/home/config/ombrix/settings.json"
env DISPLAY=":$(head -n1 "$work/display")" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" \
  XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
  XDG_CACHE_HOME="$work/home/cache" OMBRIX_PORT="$port" \
  "$root/usr/bin/ombrix-app" >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")
health=""
for _ in $(seq 600); do
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log" >&2; fail "the installed program ended"; }
  health=$(curl -s --max-time 5 "http://127.0.0.1:$port/api/health" || true)
  [[ $health == *'"ok":true'* ]] && break
  sleep 0.1
done
[[ $health == *'"ok":true'* ]] || { cat "$work/app.log" >&2; fail "no answer from /api/health"; }
step "the installed program answers /api/health: $health"
kill "$app"
wait "$app" 2>/dev/null || true

# Removed, the package leaves nothing behind but dpkg's own database.
dpkg --root="$root" --log=/dev/null --purge ombrix >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg could not remove the package"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -type d | head)
[[ -z $left ]] || fail "left behind after removal: $left"
step "removed cleanly"
