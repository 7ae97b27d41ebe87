#!/usr/bin/env bash
# Start-up and memory of the desktop application on a private desktop (Xvfb
# and a session bus of its own), with and without the web view's compositing:
#   - exec to the control API's first answer (GET /api/health), beside the
#     same for a second binary (the headless server before the desktop
#     application, when given);
#   - exec to the page's first request to the control API: the program's
#     port is held by a listener here, so the page's request lands there;
#   - resident (RSS) and proportional (PSS) memory of the program and of each
#     web process, once the page has asked for the API.
#
#   bash bench/shell/startup.sh <build dir> [before binary]   (RUNS=10 to vary)
set -euo pipefail
build=$1
before=${2:-}
runs=${RUNS:-10}
source "$(dirname "$0")/../common.sh"
ombrix_install python3-gi gir1.2-glib-2.0 curl
app="$build/ombrix-app"
ombrix_desktop

now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }

# exec to the first answer of GET /api/health, in ms.
to_api() {
  local binary=$1 port config start pid
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  start=$(now)
  XDG_CONFIG_HOME=$config OMBRIX_PORT=$port "$binary" 2>/dev/null &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do sleep 0.002; done
  ms "$start" "$(now)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# The memory of a process and its children: "name rss_kB pss_kB" per line.
memory() {
  local pid=$1 child
  for child in $pid $(pgrep -P "$pid" || true); do
    awk -v name="$(cat /proc/"$child"/comm)" '/^Rss:/ {r=$2} /^Pss:/ {p=$2} END {print name, r, p}' \
      /proc/"$child"/smaps_rollup
  done
}

# exec to the page's first request to the API, in ms, then the memory.
to_page() {
  local port config start pid
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  rm -f "$work/asked"
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
c, _ = s.accept(); c.recv(4096); open(sys.argv[2], "w").close()
c.sendall(b"HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
c.close()
' "$port" "$work/asked" &
  local listener=$!
  until ss -ltn "sport = :$port" | grep -q LISTEN; do sleep 0.01; done
  start=$(now)
  XDG_CONFIG_HOME=$config OMBRIX_PORT=$port "$app" 2>/dev/null &
  pid=$!
  until [[ -e "$work/asked" ]]; do sleep 0.002; done
  ms "$start" "$(now)"
  sleep 2
  memory "$pid" >"$work/memory"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  wait "$listener" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for mode in compositing none; do
  if [[ $mode == none ]]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  api=() page=()
  for _ in $(seq "$runs"); do
    api+=("$(to_api "$app")")
    page+=("$(to_page)")
  done
  echo "compositing=$mode: exec to API answer, median of $runs: $(printf '%s\n' "${api[@]}" | median) ms" \
    "(all: ${api[*]})"
  echo "compositing=$mode: exec to the page's first API request, median: $(printf '%s\n' "${page[@]}" | median) ms" \
    "(all: ${page[*]})"
  echo "compositing=$mode: memory of the last run (process, RSS kB, PSS kB):"
  sed 's/^/  /' "$work/memory"
done
if [[ -n $before ]]; then
  old=()
  for _ in $(seq "$runs"); do old+=("$(to_api "$before")"); done
  echo "before: exec to API answer, median: $(printf '%s\n' "${old[@]}" | median) ms (all: ${old[*]})"
fi
