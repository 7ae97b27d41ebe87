#!/usr/bin/env bash
# User-space instructions per GET /api/health, counted by callgrind, for each
# build given: the same figure however busy the machine is, so two builds
# compare even while other work runs. The kernel's share (the socket calls) is
# not counted; CPU per request in health.sh and builds.sh has it.
#
#   bash bench/http/instructions.sh BUILD [BUILD...]
#
# Environment: REQUESTS (per protocol, default 20000), CONNS (default 32),
# KEEP (a directory that keeps each count's profile, for callgrind_annotate).
# The program runs under callgrind with collection off while it starts, on
# for the requests alone, each protocol in turn: HTTP/1.1 with keep-alive and
# HTTP/2 prior knowledge, both from h2load.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
ombrix_install valgrind nghttp2-client curl
requests=${REQUESTS:-20000}
conns=${CONNS:-32}
ombrix_desktop

# callgrind takes its commands when the program next runs, so each is
# followed by a request that wakes it (counted with the rest). Prints the
# instructions counted since the last zeroing, from the dump that the
# command writes.
dump() {
  local before
  before=$(ls "$work"/callgrind.out.* 2>/dev/null | wc -l)
  callgrind_control -d "$1" > /dev/null &
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/health"
    (($(ls "$work"/callgrind.out.* 2>/dev/null | wc -l) > before)) && break
    sleep 0.1
  done
  wait $!
  sleep 0.5  # the file is written whole before the next poke is answered
  awk '/^summary:|^totals:/ {print $2; exit}' $(ls -t "$work"/callgrind.out.* | head -n1)
}

for build in "$@"; do
  build=$(cd "$build" && pwd)
  port=$(port_of)
  config=$(mktemp -d -p "$work")
  (cd "$work" && XDG_CONFIG_HOME=$config OMBRIX_PORT=$port \
    valgrind --tool=callgrind --instr-atstart=no --dump-instr=no --trace-children=no \
    "$build/ombrix-app" > /dev/null 2>&1) &
  runner=$!
  pids+=($runner)
  for _ in $(seq 6000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done
  vg=$(pgrep -f "callgrind.*$build/ombrix-app" | head -n1)
  line="$build:"
  for proto in h1 h2; do
    flag=$([[ $proto == h1 ]] && echo --h1 || echo)
    callgrind_control -i on "$vg" > /dev/null &
    curl -s -o /dev/null "http://127.0.0.1:$port/api/health"
    wait $!
    dump "$vg" > /dev/null  # zeroes the counts: what follows starts from 0
    h2load $flag -n "$requests" -c "$conns" -m 1 "http://127.0.0.1:$port/api/health" > "$work/h2load.out"
    done=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
    total=$(dump "$vg")
    if [[ -n ${KEEP:-} ]]; then
      mkdir -p "$KEEP"
      cp "$(ls -t "$work"/callgrind.out.* | head -n1)" "$KEEP/$(basename "$(dirname "$build")")-$(basename "$build")-$proto.callgrind"
    fi
    line+=$(awk -v t="$total" -v n="$done" -v p="$proto" 'BEGIN {printf " %s %.0f instructions/request (%d requests)", p, t / n, n}')
  done
  echo "$line"
  kill "$vg" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  rm -f "$work"/callgrind.out.*
done
