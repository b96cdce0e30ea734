#!/usr/bin/env bash
# Whole HTTP requests: Orvik (server + stand-in connector) beside nginx + PHP-FPM, in one run: a hello
# page, a 50-row table page, a session page (a visitor's session resumed by its cookie, a counter
# raised and written back; PHP with its file sessions; each request carries one of 256 sessions made
# before) and a static file, at several connection counts. Each application server runs on one core
# and each front end on another; wrk drives them from further cores. Every cell takes RUNS runs of each
# side in turn and prints medians; per side it prints requests per second, the CPU time per request of the application server
# and of the front end (from /proc, summed over each side's processes), the 99th percentile latency
# and the errors. nginx, PHP-FPM and wrk are installed here (Debian packages) for the comparison only.
#
# With COUNTS=1 a second table follows: per cell one further run of each side under perf stat, with
# the system calls and context switches per request of its application server and of its front end
# (counts that the machine's load does not move as it moves times).
#
#   bench/server.sh [BUILD_DIR] [SECONDS]      CONNECTIONS="1 64 512"  RUNS=3  PHP_FASTCGI=unix|tcp
#                                              ORVIK_TRANSPORT=unix|tcp (by default as PHP_FASTCGI)
#                                              PAGES="hello table session static"  COUNTS=0|1
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connection_counts=${CONNECTIONS:-1 64 512}
runs=${RUNS:-3}
pages=${PAGES:-hello table session static}

source "$here/serving-setup.sh"

echo "static file" > "$work/www/static.txt"

# RUNS runs of each side at `c` connections, taken in turn so that both meet the same load on this
# shared host, the side that goes first changing from round to round (orvik, php, php, orvik, ...), so
# neither always runs just after the other has warmed or loaded the cores: per side the medians field
# by field, then the ratios rps_x, cpu_x and p99_x, each the median of the rounds' own ratios.
pair_cell() {
  local ors=() prs=() r k
  orvik_turn() { SESSION_COOKIES="$work/orvik.cookies" measure "$orvik_server" "$orvik_front" "$c" "${oargs[@]}" "http://127.0.0.1:$orvik_http/$ourl"; }
  php_turn() { SESSION_COOKIES="$work/php.cookies" measure "$fpm_master" "$nginx_master" "$c" "${pargs[@]}" "http://127.0.0.1:$php_http/$purl"; }
  for r in $(seq 1 "$runs"); do
    if [ $((r % 2)) = 1 ]; then
      ors+=("$(orvik_turn)")
      prs+=("$(php_turn)")
    else
      prs+=("$(php_turn)")
      ors+=("$(orvik_turn)")
    fi
  done
  for k in 1 2 3 4 5; do printf "%s " "$(printf "%s\n" "${ors[@]}" | awk -v k=$k '{print $k}' | median)"; done
  for k in 1 2 3 4 5; do printf "%s " "$(printf "%s\n" "${prs[@]}" | awk -v k=$k '{print $k}' | median)"; done
  for k in rps cpu p99; do
    printf "%s " "$(paste -d' ' <(printf "%s\n" "${ors[@]}") <(printf "%s\n" "${prs[@]}") | awk -v k=$k '
      k == "rps" {printf "%.2f\n", $6 ? $1 / $6 : 0}
      k == "cpu" {printf "%.2f\n", $7 + $8 ? ($2 + $3) / ($7 + $8) : 0}
      k == "p99" {printf "%.2f\n", $9 ? $4 / $9 : 0}' | median)"
  done
  echo
}

# One wrk run of `seconds` at `c` connections under perf stat: "app_syscalls app_switches front_syscalls
# front_switches", each per request, the processes' threads and children counted.
counted_run() {  # app_pid front_pid connections wrk-arguments...
  local app=$1 front=$2 c=$3 out n side perf_app perf_front
  shift 3
  with_children() { echo $@ $(for q in "$@"; do pgrep -P "$q"; done) | tr ' ' ','; }
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$(with_children $app)" -o "$work/counts.app" 2>/dev/null &
  perf_app=$!
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$(with_children $front)" -o "$work/counts.front" 2>/dev/null &
  perf_front=$!
  sleep 0.2
  out=$(taskset -c "$load_cores" wrk -t$((c > 1 ? 2 : 1)) -c"$c" -d"${seconds}s" "$@" 2>/dev/null)
  kill -INT "$perf_app" "$perf_front" 2>/dev/null || true
  wait "$perf_app" "$perf_front" 2>/dev/null || true
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  for side in app front; do
    awk -F, -v n="${n:-0}" '$3 ~ /sys_enter/ {s = $1} $3 ~ /context-switches/ {w = $1}
      END {printf "%.2f %.2f ", n ? s / n : 0, n ? w / n : 0}' "$work/counts.$side"
  done
  echo
}

# The session page: 256 sessions on each side, made by first requests, then resumed by their cookies.
sessions() {
  for _ in $(seq 1 256); do
    curl -sf -D - -o /dev/null "$1" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' | head -1
  done > "$2"
  [ "$(grep -c = "$2")" -eq 256 ] || { echo "no session cookies from $1" >&2; exit 1; }
}
sessions "http://127.0.0.1:$orvik_http/session.orvik" "$work/orvik.cookies"
sessions "http://127.0.0.1:$php_http/session.php" "$work/php.cookies"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $runs runs of ${seconds} s per cell, medians; nginx to PHP-FPM over ${PHP_FASTCGI:-unix}, stand-in to server over $orvik_transport"
printf "%-7s %5s | %8s %7s %7s %8s %5s | %8s %7s %7s %8s %5s | %6s %6s %6s\n" page conns \
  orvik_rps app_us front_us p99_ms err php_rps fpm_us nginx_us p99_ms err rps_x cpu_x p99_x
# Each side's address of a page and the load script's arguments for it (the session page keeps its cookie).
page_urls() {
  oargs=() pargs=()
  case $1 in
    static) ourl=static.txt purl=static.txt ;;
    session) ourl=session.orvik purl=session.php
      oargs=(-s "$here/server/sessions.lua") pargs=(-s "$here/server/sessions.lua") ;;
    *) ourl=$1.orvik purl=$1.php ;;
  esac
}
for page in $pages; do
  page_urls "$page"
  curl -sf "http://127.0.0.1:$orvik_http/$ourl" >/dev/null
  curl -sf "http://127.0.0.1:$php_http/$purl" >/dev/null || { echo "PHP-FPM did not answer:"; cat "$work"/nginx.log "$work"/fpm.log 2>/dev/null; exit 1; }
  for c in $connection_counts; do
    read -r o oa of op oe p pa pf pp pe rx cx px < <(pair_cell)
    printf "%-7s %5s | %8s %7s %7s %8s %5s | %8s %7s %7s %8s %5s | %6s %6s %6s\n" "$page" "$c" \
      "$o" "$oa" "$of" "$op" "$oe" "$p" "$pa" "$pf" "$pp" "$pe" "$rx" "$cx" "$px"
  done
done
if [ "${COUNTS:-0}" = 1 ]; then
  if ! command -v perf >/dev/null 2>&1; then
    echo "COUNTS=1: no perf here" >&2
  else
    echo
    echo "per request, one run of ${seconds} s per side under perf stat; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    printf "%-7s %5s | %9s %8s %9s %8s | %9s %8s %9s %8s\n" page conns \
      app_sys app_cs front_sys front_cs fpm_sys fpm_cs nginx_sys nginx_cs
    for page in $pages; do
      page_urls "$page"
      for c in $connection_counts; do
        read -r oas oac ofs ofc < <(SESSION_COOKIES="$work/orvik.cookies" counted_run "$orvik_server" "$orvik_front" "$c" "${oargs[@]}" "http://127.0.0.1:$orvik_http/$ourl")
        read -r pas pac pfs pfc < <(SESSION_COOKIES="$work/php.cookies" counted_run "$fpm_master" "$nginx_master" "$c" "${pargs[@]}" "http://127.0.0.1:$php_http/$purl")
        printf "%-7s %5s | %9s %8s %9s %8s | %9s %8s %9s %8s\n" "$page" "$c" "$oas" "$oac" "$ofs" "$ofc" \
          "$pas" "$pac" "$pfs" "$pfc"
      done
    done
  fi
fi
# Each resumed session counted on: its row holds more than one request.
c=$(curl -sf -H "Cookie: $(head -1 "$work/orvik.cookies")" "http://127.0.0.1:$orvik_http/session.orvik")
case "$c" in "Count: 1" | "") echo "the Orvik sessions were not resumed: $c" >&2; exit 1 ;; esac
echo "(rps_x = orvik / php requests per second; cpu_x = orvik / php CPU per request, server + front end;"
echo " p99_x = orvik / php 99th percentile latency; each ratio is the median of the runs' own ratios;"
echo " application servers on core $app_core, front ends on core $front_core, wrk on cores $load_cores;"
echo " the static row serves a file through each front end alone)"
