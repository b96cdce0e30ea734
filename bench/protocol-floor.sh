#!/usr/bin/env bash
# How much of the serving gap the connector protocol itself sets: the hello page through nginx + PHP-FPM,
# through Orvik (server + stand-in) and through bench_protocol_floor behind the same stand-in, a server
# that only exchanges the hello page's blocks (batch query, RsFP query, response and end): with a
# thread per connection (FLOOR_THREADS threads blocking in accept), with one epoll loop, and with
# FLOOR_THREADS threads that park a connection's wait for a reply in one shared epoll instance (the
# batch reply's, or both replies'). The set-up
# and the pinning are bench/server.sh's: the application servers on one core, the front ends on another,
# wrk on further cores. The runs of the six sides alternate, RUNS rounds; every figure is the median of
# its side's runs, every ratio the median of the ratios within a round (the host's speed drifts between
# rounds): requests per second, CPU time per request of the application server and of the front end
# (from /proc, over each side's processes), context switches per request of each (voluntary and
# involuntary, summed over their threads from /proc), the 99th percentile latency and the errors. Then
# one more run per side of SYSCALL_SECONDS under `perf stat` counts system calls per request (a dash
# without perf). The last table gives floor/php (what the protocol leaves a perfect server against PHP)
# and orvik/floor (what server work can still win) for requests per second and CPU per request.
#
#   bench/protocol-floor.sh [BUILD_DIR] [SECONDS]   CONNECTIONS="1 64 512"  RUNS=3  FLOOR_THREADS=16
#                                                   SYSCALL_SECONDS=3  SHOW_RUNS=1 (each run on stderr)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connection_counts=${CONNECTIONS:-1 64 512}
runs=${RUNS:-3}
floor_threads=${FLOOR_THREADS:-16}
syscall_seconds=${SYSCALL_SECONDS:-3}
floor=$build/bench/bench_protocol_floor
[ -x "$floor" ] || { echo "no $floor: build the bench_protocol_floor target" >&2; exit 1; }

source "$here/serving-setup.sh"

# The floor servers on the application core, each behind a stand-in of its own on the front-end core,
# reached as the stand-in reaches Orvik (a local socket, or with ORVIK_TRANSPORT=tcp loopback TCP).
start_floor() {  # name floor-options...
  local name=$1 listen=--listenport=0
  shift
  [ "$orvik_transport" = tcp ] || listen=--listenpath=$work/$name.sock
  taskset -c $app_core "$floor" $listen "$@" > "$work/$name.txt" 2>&1 &
  pids="$pids $!"
  eval "${name}_server=$!"
  start_standin "$(listening_port "$work/$name.txt")"
  eval "${name}_front=$! ${name}_http=$standin_http"
  wait_port $standin_http
}
start_floor threads --mode=threads --threads="$floor_threads"
start_floor epoll --mode=epoll
start_floor parked --mode=parked --threads="$floor_threads"
start_floor parkedb --mode=parked-both --threads="$floor_threads"

sides="php orvik threads epoll parked parkedb"
php_server=$fpm_master php_front=$nginx_master php_url=http://127.0.0.1:$php_http/hello.php
orvik_url=http://127.0.0.1:$orvik_http/hello.orvik
threads_url=http://127.0.0.1:$threads_http/hello.orvik
epoll_url=http://127.0.0.1:$epoll_http/hello.orvik
parked_url=http://127.0.0.1:$parked_http/hello.orvik
parkedb_url=http://127.0.0.1:$parkedb_http/hello.orvik
# Every side answers the same page.
hello=$(curl -sf "$orvik_url")
for side in $sides; do
  url=${side}_url
  [ "$(curl -sf "${!url}")" = "$hello" ] || { echo "$side does not answer the hello page" >&2; exit 1; }
done

# Context switches, voluntary and involuntary, of every thread of processes and their children:
# "tid count" lines.
switches() {
  local p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    cat /proc/$p/task/*/status 2>/dev/null || true
  done | awk '/^Pid:/ {t = $2} /^(non)?voluntary_ctxt_switches:/ {n[t] += $2} END {for (t in n) print t, n[t]}'
}
# What the threads of two such readings switched in between (threads gone meanwhile are not counted).
switched() {
  awk 'FNR == NR {before[$1] = $2; next} {total += $2 - before[$1]} END {print total + 0}' "$1" "$2"
}

# One wrk run: "rps app_us front_us app_cs front_cs p99_ms errors".
measure() {  # side connections
  local server=${1}_server front=${1}_front url=${1}_url c=$2 a0 f0 a1 f1 out
  a0=$(ticks ${!server}); f0=$(ticks ${!front})
  switches ${!server} > "$work/as0"; switches ${!front} > "$work/fs0"
  out=$(taskset -c "$load_cores" wrk -t$((c > 1 ? 2 : 1)) -c"$c" -d"${seconds}s" --latency "${!url}" 2>/dev/null)
  a1=$(ticks ${!server}); f1=$(ticks ${!front})
  switches ${!server} > "$work/as1"; switches ${!front} > "$work/fs1"
  awk -v a=$((a1 - a0)) -v f=$((f1 - f0)) -v tick="$tick" \
    -v acs="$(switched "$work/as0" "$work/as1")" -v fcs="$(switched "$work/fs0" "$work/fs1")" '
    /requests in/ {n = $1}
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2; if (p99 ~ /us$/) p99 = p99 / 1000; else if (p99 ~ /ms$/) p99 = p99 + 0; else if (p99 ~ /s$/) p99 = p99 * 1000}
    /Socket errors/ {gsub(",", ""); errors += $4 + $6 + $8 + $10}
    /Non-2xx/ {errors += $5}
    END {if (n == 0) n = 1; printf "%.0f %.0f %.0f %.1f %.1f %.2f %d\n", rps, a * 1e6 / tick / n, f * 1e6 / tick / n,
         acs / n, fcs / n, p99, errors}' <<<"$out"
}

# System calls per request of the server and of the front end in one run under perf: "app front".
tids() {
  local p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do ls /proc/$p/task 2>/dev/null || true; done | paste -sd,
}
syscalls() {  # side connections
  local server=${1}_server front=${1}_front url=${1}_url c=$2 out n
  if ! command -v perf >/dev/null 2>&1; then echo "- -"; return; fi
  perf stat -x, -e raw_syscalls:sys_enter -t "$(tids ${!server})" -o "$work/perf.app" -- sleep $((syscall_seconds + 1)) 2>/dev/null &
  local app_perf=$!
  perf stat -x, -e raw_syscalls:sys_enter -t "$(tids ${!front})" -o "$work/perf.front" -- sleep $((syscall_seconds + 1)) 2>/dev/null &
  local front_perf=$!
  sleep 0.3
  out=$(taskset -c "$load_cores" wrk -t$((c > 1 ? 2 : 1)) -c"$c" -d"${syscall_seconds}s" "${!url}" 2>/dev/null)
  wait $app_perf $front_perf || { echo "- -"; return; }
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  for f in app front; do
    awk -F, -v n="${n:-0}" '$3 ~ /sys_enter/ {c = $1} END {if (n > 0 && c ~ /^[0-9]+$/) printf "%.1f\n", c / n; else print "-"}' "$work/perf.$f"
  done | paste -sd' '
}

label() { case $1 in threads) echo floor-t ;; epoll) echo floor-e ;; parked) echo floor-p ;; parkedb) echo floor-pp ;; *) echo "$1" ;; esac; }

# The median of each field of a side's results.
median_of() {  # file
  local k
  for k in 1 2 3 4 5 6 7; do
    printf "%s " "$(awk -v k=$k '{print $k}' "$1" | sort -n | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}')"
  done
  echo
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $runs rounds of ${seconds} s per cell, medians;" \
  "floor threads: $floor_threads; stand-ins to their servers over $orvik_transport"
printf "%5s %-8s | %8s %7s %8s | %6s %8s | %7s %9s | %8s %5s\n" conns side rps app_us front_us app_cs front_cs \
  app_sys front_sys p99_ms err
for c in $connection_counts; do
  for side in $sides; do : > "$work/$side.$c.runs"; done
  # Each round begins one side further on (php orvik threads epoll, then orvik threads epoll php, ...),
  # so no side always runs first or right after the same other.
  for r in $(seq 1 "$runs"); do
    for side in $(awk -v r=$r '{for (i = 0; i < NF; ++i) printf "%s ", $(1 + (i + r - 1) % NF)}' <<<"$sides"); do
      measure $side "$c" >> "$work/$side.$c.runs"
      [ -z "${SHOW_RUNS:-}" ] || echo "run: $c $side $(tail -1 "$work/$side.$c.runs")" >&2
    done
  done
  for side in $sides; do
    read -r rps au fu acs fcs p99 err < <(median_of "$work/$side.$c.runs")
    read -r asys fsys < <(syscalls $side "$c")
    printf "%5s %-8s | %8s %7s %8s | %6s %8s | %7s %9s | %8s %5s\n" "$c" "$(label $side)" "$rps" "$au" "$fu" "$acs" "$fcs" \
      "$asys" "$fsys" "$p99" "$err"
  done
done

# The median over the rounds of one side's figure against another's in the same round, so the host's
# speed, which drifts between rounds, drops out: "rps cpu" (cpu: server + front end per request).
ratios() {  # connections side other
  paste -d' ' "$work/$2.$1.runs" "$work/$3.$1.runs" |
    awk '{print ($8 ? $1 / $8 : 0), ($9 + $10 ? ($2 + $3) / ($9 + $10) : 0)}' > "$work/ratios"
  for k in 1 2; do
    awk -v k=$k '{print $k}' "$work/ratios" | sort -g | awk '{v[NR] = $0} END {printf "%.2f ", v[int((NR + 1) / 2)]}'
  done
  echo
}
echo
printf "%5s %-8s | %13s %13s | %15s %15s\n" conns floor floor/php_rps floor/php_cpu orvik/floor_rps orvik/floor_cpu
for c in $connection_counts; do
  read -r pr pc < <(ratios "$c" orvik php)
  printf "%5s %-8s | %13s %13s | %15s %15s\n" "$c" "(orvik)" "$pr" "$pc" - -
  for side in threads epoll parked parkedb; do
    read -r pr pc < <(ratios "$c" $side php)
    read -r or oc < <(ratios "$c" orvik $side)
    printf "%5s %-8s | %13s %13s | %15s %15s\n" "$c" "$(label $side)" "$pr" "$pc" "$or" "$oc"
  done
done
echo "(ratios: medians over the rounds of the ratio within each round; the (orvik) rows give orvik/php;"
echo " floor-t: the floor server with $floor_threads threads blocking in accept; floor-e: with one epoll loop;"
echo " floor-p: $floor_threads threads parking each connection's wait for the batch reply in one shared epoll"
echo " instance (whoever its reply wakes serves it on); floor-pp: the path reply's wait parked as well;"
echo " app_us, front_us: CPU microseconds per request; app_cs, front_cs: context switches per request;"
echo " app_sys, front_sys: system calls per request, one ${syscall_seconds} s run under perf; cpu = app + front;"
echo " application servers on core $app_core, front ends on core $front_core, wrk on cores $load_cores)"
