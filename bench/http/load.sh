# Load generators for the HTTP benchmarks, sourced after common.sh: each run
# prints "<requests/s> <p99> <cpu µs per request> <user µs> <system µs>", the
# CPU being what the server's processes (given by pid) spent meanwhile, user +
# system from /proc, and then the same split into the time spent in the
# processes' own code (with the libraries') and in the kernel on their behalf.
# CLIENT_CPUS (taskset list) and LOAD_THREADS say where and how wide the
# client runs.
# shellcheck shell=bash

# CPU time in nanoseconds that processes have run so far: the sum over their
# threads of what the scheduler counted (/proc/PID/task/TID/schedstat).
cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{t += $1} END {printf "%.0f", t}'
}

# User and system time that processes have had so far, all their threads
# counted, those gone too: "<user ticks> <system ticks>" (clock ticks).
cpu_ticks() {
  local pid
  for pid in "$@"; do sed 's/.*) //' /proc/"$pid"/stat 2>/dev/null; done | awk '{u += $12; s += $13} END {print u + 0, s + 0}'
}

# The user and system µs per request of N requests between two cpu_ticks.
split_per_request() {
  awk -v n="$3" -v hz="$(getconf CLK_TCK)" -v a="$1" -v b="$2" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%.2f %.2f", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) * 1e6 / hz / n}'
}

# run_wrk URL CONNS SECONDS PID...
run_wrk() {
  local url=$1 conns=$2 secs=$3 before after ticks n
  shift 3
  before=$(cpu_ns "$@")
  ticks=$(cpu_ticks "$@")
  taskset -c "$CLIENT_CPUS" wrk -t "$LOAD_THREADS" -c "$conns" -d "${secs}s" --latency "$url" > "$work/wrk.out"
  after=$(cpu_ns "$@")
  n=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  awk -v cpu=$(((after - before) / 1000)) -v parts="$(split_per_request "$ticks" "$(cpu_ticks "$@")" "$n")" '
    /requests in/ {n = $1}
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2; v = p99 + 0; if (p99 ~ /ms$/) v *= 1000; else if (p99 ~ /[0-9]s$/) v *= 1e6; p99 = v "us"}
    END {printf "%s %s %.2f %s\n", rps, p99, cpu / n, parts}' "$work/wrk.out"
}

# run_h2load URL CONNS SECONDS PID...: one stream at a time per connection; p99
# from the duration h2load logs for every request (microseconds, third column).
run_h2load() {
  local url=$1 conns=$2 secs=$3 before after ticks n p99
  shift 3
  rm -f "$work/h2.log"
  before=$(cpu_ns "$@")
  ticks=$(cpu_ticks "$@")
  taskset -c "$CLIENT_CPUS" h2load -t "$LOAD_THREADS" -c "$conns" -m 1 -D "$secs" \
    --log-file="$work/h2.log" "$url" > "$work/h2.out"
  after=$(cpu_ns "$@")
  n=$(awk '/^requests:/ {print $4}' "$work/h2.out")
  p99=$(awk '{print $3}' "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.0fus", a[i]}')
  awk -v cpu=$(((after - before) / 1000)) -v p99="$p99" -v parts="$(split_per_request "$ticks" "$(cpu_ticks "$@")" "$n")" '
    /^requests:/ {n = $4}
    /^finished in/ {gsub(",", "", $4); rps = $4}
    END {printf "%s %s %.2f %s\n", rps, p99, cpu / n, parts}' "$work/h2.out"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Median transfer time in ms of N GETs of one URL by one curl process (its
# own time_total per transfer, so its start-up is not counted), and with PIDs
# given the CPU ms those processes spent per request: "<median ms> <cpu ms>".
median_ms() {
  local url=$1 n=$2 args=() before after
  shift 2
  for _ in $(seq "$n"); do args+=(-o /dev/null "$url"); done
  before=$(cpu_ns "$@")
  taskset -c "$CLIENT_CPUS" curl -s -w '%{time_total}\n' "${args[@]}" > "$work/times"
  after=$(cpu_ns "$@")
  sort -n "$work/times" | awk -v cpu=$((after - before)) -v n="$n" \
    '{a[NR]=$1} END {printf "%.3f %.3f", a[int((NR+1)/2)]*1000, cpu / n / 1e6}'
}
