# Load generators for the HTTP benchmarks, sourced after common.sh: each run
# prints "<requests/s> <p99> <cpu µs per request>", the CPU being what the
# server's processes (given by pid) spent meanwhile, user + system from /proc.
# CLIENT_CPUS (taskset list) and LOAD_THREADS say where and how wide the
# client runs.
# shellcheck shell=bash

# CPU time in nanoseconds that processes have run so far: the sum over their
# threads of what the scheduler counted (/proc/PID/task/TID/schedstat).
cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done | awk '{t += $1} END {printf "%.0f", t}'
}

# run_wrk URL CONNS SECONDS PID...
run_wrk() {
  local url=$1 conns=$2 secs=$3 before after
  shift 3
  before=$(cpu_ns "$@")
  taskset -c "$CLIENT_CPUS" wrk -t "$LOAD_THREADS" -c "$conns" -d "${secs}s" --latency "$url" > "$work/wrk.out"
  after=$(cpu_ns "$@")
  awk -v cpu=$(((after - before) / 1000)) '
    /requests in/ {n = $1}
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2; v = p99 + 0; if (p99 ~ /ms$/) v *= 1000; else if (p99 ~ /[0-9]s$/) v *= 1e6; p99 = v "us"}
    END {printf "%s %s %.2f\n", rps, p99, cpu / n}' "$work/wrk.out"
}

# run_h2load URL CONNS SECONDS PID...: one stream at a time per connection; p99
# from the duration h2load logs for every request (microseconds, third column).
run_h2load() {
  local url=$1 conns=$2 secs=$3 before after p99
  shift 3
  rm -f "$work/h2.log"
  before=$(cpu_ns "$@")
  taskset -c "$CLIENT_CPUS" h2load -t "$LOAD_THREADS" -c "$conns" -m 1 -D "$secs" \
    --log-file="$work/h2.log" "$url" > "$work/h2.out"
  after=$(cpu_ns "$@")
  p99=$(awk '{print $3}' "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.0fus", a[i]}')
  awk -v cpu=$(((after - before) / 1000)) -v p99="$p99" '
    /^requests:/ {n = $4}
    /^finished in/ {gsub(",", "", $4); rps = $4}
    END {printf "%s %s %.2f\n", rps, p99, cpu / n}' "$work/h2.out"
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
