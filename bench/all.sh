#!/usr/bin/env bash
# Every speed benchmark in one run, each beside its peer, then one table: measure, Orvik, peer, ratio,
# goal and whether it is met. First it shows OPcache's state (each PHP script also stops when OPcache is
# off, and the table lists every status line they printed); each script's own output follows in full,
# with the machine's load before and after it, and a table of the load per script ends the run. This is
# a shared machine: the instruction counts (callgrind) are the figures that load does not move; the
# served pages take medians of RUNS interleaved turns (orvik, php, then php, orvik, ...).
#
#   bench/all.sh [BUILD_DIR]    (default build-bench, a Release build made when missing)
#     WRK_SECONDS=5   seconds of each wrk run (server.sh, db.sh)
#     RUNS=3          turns per cell (server.sh, db.sh), timed runs (run.sh), rounds (compile)
#     PIN=6           the core of the one-process benchmarks (run.sh, dates, inline.sh, sql.sh,
#                     run-scaling); PIN= leaves them to the scheduler. The served pages pin themselves
#                     (serving-setup.sh); compile spreads its threads.
#     ONLY="run dates db inline sql server compile scaling"   some of the scripts
# About 15 minutes with the defaults on an idle machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
seconds=${WRK_SECONDS:-5}
runs=${RUNS:-3}
pin=${PIN-6}
steps=${ONLY:-run dates db inline sql server compile scaling}
# ONLY names the scripts here; run.sh reads its own ONLY as its list of programs, so it must not inherit ours.
unset ONLY
[[ $pin =~ ^[0-9]+$ ]] && [ "$pin" -ge "$(nproc)" ] && pin=""

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 8 --target orvik_bench bench_sql bench_compile bench_run_scaling OrvikService \
  orvik-connector >/dev/null
build=$(cd "$build" && pwd)

logs=$(mktemp -d)
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT
# The one-minute load every 10 seconds, for the load table.
(while :; do echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)" >> "$logs/load"; sleep 10; done) &
sampler=$!

load() { cut -d' ' -f1-3 /proc/loadavg; }
source "$here/php.sh"
echo "bench/all.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" log -1 --format='%h %s' | cut -c1-80)"
echo "build $build ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt"));" \
  "$(nproc) cores; load average $(load); WRK_SECONDS=$seconds RUNS=$runs PIN=${pin:-none}"
php_cli_status
echo "(PHP-FPM's state is the first line of server.sh and db.sh below)"

pinned() { if [ -n "$pin" ]; then taskset -c "$pin" "$@"; else "$@"; fi; }
declare -A step_start step_end step_load0 step_load1 step_status
step() {  # name command...
  local name=$1 status=0
  shift
  step_load0[$name]=$(load)
  step_start[$name]=$(date +%s)
  echo
  echo "=== $name: $* (load average ${step_load0[$name]})"
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  step_end[$name]=$(date +%s)
  step_load1[$name]=$(load)
  step_status[$name]=$status
  echo "=== $name: $((step_end[$name] - step_start[$name])) s, exit $status, load average ${step_load1[$name]}"
}
for s in $steps; do
  case $s in
    run) step run pinned env RUNS="$runs" "$here/run.sh" "$build" ;;
    dates) step dates pinned "$here/dates" "$build" ;;
    db) step db env RUNS="$runs" "$here/db.sh" "$build" "$seconds" ;;
    inline) step inline pinned "$here/inline.sh" "$build" ;;
    sql) step sql pinned "$here/sql.sh" "$build" ;;
    server) step server env RUNS="$runs" PAGES="hello table session" "$here/server.sh" "$build" "$seconds" ;;
    compile) step compile env BUILD_DIR="$build" ROUNDS="$runs" "$here/compile" ;;
    scaling) step scaling pinned env BUILD_DIR="$build" "$here/run-scaling" ;;
    *) echo "unknown benchmark: $s" >&2; exit 2 ;;
  esac
done

# The table's rows: measure, orvik, peer, ratio (a number), goal ("<= 3" or ">= 1.3"; "-" for none).
table=$logs/table
row() {  # measure orvik peer ratio goal
  local met=-
  if [ "$5" != - ] && [ -n "$4" ] && [ "$4" != - ]; then
    met=$(awk -v r="$4" -v op="${5%% *}" -v g="${5##* }" 'BEGIN {
      ok = (op == "<=") ? r <= g : r >= g; print ok ? "met" : "not met" }')
  fi
  local goal=$5
  [ "$goal" != - ] && goal="${goal}x"
  local ratio=$4
  [ -n "$ratio" ] && [ "$ratio" != - ] && ratio="${ratio}x"
  printf "| %s | %s | %s | %s | %s | %s |\n" "$1" "${2:--}" "${3:--}" "${ratio:--}" "$goal" "$met" >> "$table"
}
failed() { row "$1: the script failed (exit ${step_status[$2]})" - - - -; }
has() { [ -f "$logs/$1.log" ]; }
strip_x() { sed 's/x$//'; }

if has run; then
  declare -A run_goal=([loop]="<= 1.0" [append]="<= 1.0" [table]="<= 1.0" [fib]="<= 3" [vars]="<= 2"
    [strings]="<= 1.0" [dates]="<= 1.0")
  declare -A run_label=([loop]="integer loop, instructions per iteration"
    [append]="one-character append, instructions per append" [table]="50-row table page, instructions per page"
    [fib]="custom tag call (recursive fib), instructions per call"
    [vars]="variables, an array and a map, instructions per pass"
    [strings]="string members, instructions per pass" [dates]="a date parsed and formatted, instructions per date")
  for program in loop append table fib vars strings dates; do
    line=$(awk -v p="$program" '$1 == p && NF >= 8' "$logs/run.log")
    [ -n "$line" ] || continue
    read -r o p r < <(awk '{print $(NF - 2), $(NF - 1), $NF}' <<<"$line")
    row "${run_label[$program]}" "$o" "$p" "$(strip_x <<<"$r")" "${run_goal[$program]}"
  done
  [ "${step_status[run]}" = 0 ] || failed run.sh run
fi
if has dates; then
  line=$(grep '^parse + format' "$logs/dates.log" || true)
  if [ -n "$line" ]; then
    read -r o p r < <(sed 's/.*orvik \([0-9]*\) ms, php \([0-9]*\) ms, ratio \([0-9.]*\)x.*/\1 \2 \3/' <<<"$line")
    row "a date parsed and formatted x 1,000,000, time through the server (ms)" "$o" "$p" "$r" "<= 1.0"
  fi
  [ "${step_status[dates]}" = 0 ] || failed bench/dates dates
fi
if has db; then
  for side in embedded host; do
    line=$(awk -v s=$side '$2 == s && $3 == "|"' "$logs/db.log" | head -1)
    php=$(awk '$2 == "php" && $3 == "|"' "$logs/db.log" | head -1)
    [ -n "$line" ] && [ -n "$php" ] || continue
    label="100-row database page, CPU per request incl. the database server (us), c=$(awk '{print $1}' <<<"$line")"
    [ $side = embedded ] && label+=", embedded engine" || label+=", host record on MariaDB"
    row "$label" "$(awk '{print $5 + $6 + $7}' <<<"$line")" "$(awk '{print $5 + $6 + $7}' <<<"$php")" \
      "$(awk '{print $12}' <<<"$line")" "<= 1.0"
    row "  the same, requests per second" "$(awk '{print $4}' <<<"$line")" "$(awk '{print $4}' <<<"$php")" \
      "$(awk '{print $11}' <<<"$line")" -
  done
  [ "${step_status[db]}" = 0 ] || failed bench/db.sh db
fi
if has inline; then
  for which in "embedded engine" "host record"; do
    line=$(grep "^1,000 rows.*$which" "$logs/inline.log" || true)
    [ -n "$line" ] || continue
    read -r o p r < <(awk '{print $(NF - 2), $(NF - 1), $NF}' <<<"$line")
    row "1,000-row inline, one page (ms), $which" "$o" "$p" "$(strip_x <<<"$r")" "<= 1.0"
  done
  [ "${step_status[inline]}" = 0 ] || failed bench/inline.sh inline
fi
if has sql; then
  for which in "selects by key" "searches of 1,000 rows"; do
    line=$(grep "$which" "$logs/sql.log" | tail -1 || true)
    [ -n "$line" ] || continue
    read -r o p r < <(awk '{print $(NF - 4), $(NF - 2), $NF}' <<<"$line")
    label="built-in SQL source, 10,000 $which, per row (us)"
    [ "$which" = "searches of 1,000 rows" ] && label="built-in SQL source, searches of 1,000 rows, per row (us)"
    row "$label" "$o" "$p" "$(strip_x <<<"$r")" "<= 1.0"
  done
  [ "${step_status[sql]}" = 0 ] || failed bench/sql.sh sql
fi
if has server; then
  # page conns | rps app front p99 err | rps fpm nginx p99 err | rps_x cpu_x p99_x
  while read -r page c _ o oa of _ _ _ p pa pf _ _ _ rx cx _; do
    case $page in
      hello | table)
        goal=">= 1.3"
        [ "$c" = 1 ] && goal=">= 0.95"
        what="hello page"
        [ $page = table ] && what="50-row table page"
        row "$what, requests per second, c=$c" "$o" "$p" "$rx" "$goal"
        row "  the same, CPU per request, server + front end (us)" "$((oa + of))" "$((pa + pf))" "$cx" -
        ;;
      session)
        row "session page (resume + counter), CPU per request, server + front end (us), c=$c" \
          "$((oa + of))" "$((pa + pf))" "$cx" "<= 1.0"
        row "  the same, requests per second" "$o" "$p" "$rx" -
        ;;
    esac
  done < <(awk '$3 == "|" && $9 == "|" && $15 == "|"' "$logs/server.log")
  [ "${step_status[server]}" = 0 ] || failed bench/server.sh server
fi
if has compile; then
  for size in 10240 1048576 10485760; do
    line=$(awk -v s=$size '$1 == s' "$logs/compile.log")
    [ -n "$line" ] || continue
    label=$(awk -v s=$size 'BEGIN {print s >= 1048576 ? s / 1048576 " MB" : s / 1024 " KB"}')
    read -r o p r < <(awk '{print $2, $(NF - 4), $(NF - 3)}' <<<"$line")
    row "compile $label, one thread (MB/s)" "$o" "$p" "$(strip_x <<<"$r")" ">= 1.0"
  done
  r=$(sed -n 's/^per-byte cost at 10 MB \/ 1 MB (one thread): \([0-9.]*\).*/\1/p' "$logs/compile.log")
  [ -n "$r" ] && row "compile, cost per byte at 10 MB over 1 MB" "$r" - "$r" "<= 1.1"
  [ "${step_status[compile]}" = 0 ] || failed bench/compile compile
fi
if has scaling; then
  # pattern... ns/unit ns/unit ns/unit Nx linear|NOT LINEAR
  while IFS= read -r line; do
    name=$(sed 's/^ *//; s/  *[0-9].*//' <<<"$line")
    r=$(grep -o '[0-9.]*x ' <<<"$line" | tail -1 | tr -d 'x ')
    row "$name, time of 16x the units over 1x's, per unit x 16" "${r}x" - "$r" "<= 20"
  done < <(grep -E '(linear|NOT LINEAR)$' "$logs/scaling.log" | grep -v '^all linear\|^some pattern')
  [ "${step_status[scaling]}" = 0 ] || failed bench/run-scaling scaling
fi

echo
echo "=== the table ($(date -u '+%Y-%m-%d %H:%M UTC'))"
grep -h 'OPcache' "$logs"/*.log 2>/dev/null | sort | uniq -c | sed 's/^ *\([0-9]*\) /  \1x /'
echo "| measure | Orvik | peer | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
[ -f "$table" ] && cat "$table"
echo "(peer: PHP 8.2 with OPcache, JIT off; PHP-FPM + nginx for the served pages, php-cli with mysqli on a"
echo " MariaDB server for inline and sql; instructions by callgrind, the difference of two sizes; served"
echo " pages the medians of $runs interleaved turns of ${seconds} s; ratio = Orvik / peer)"
echo
echo "load average (one minute) per script, sampled every 10 s:"
printf "  %-8s %6s %18s %18s %12s\n" script seconds start end "min-max"
for s in $steps; do
  [ -n "${step_start[$s]:-}" ] || continue
  mm=$(awk -v a="${step_start[$s]}" -v b="${step_end[$s]}" '$1 >= a && $1 <= b {
      if (n++ == 0 || $2 < lo) lo = $2; if ($2 > hi) hi = $2 } END {if (n) printf "%s-%s", lo, hi; else print "-"}' "$logs/load")
  printf "  %-8s %6s %18s %18s %12s\n" "$s" "$((step_end[$s] - step_start[$s]))" "${step_load0[$s]}" \
    "${step_load1[$s]}" "$mm"
done
echo "  whole run: $(awk '{s += $2; n++} END {if (n) printf "mean %.1f over %d samples", s / n, n}' "$logs/load")" \
  "on $(nproc) cores"
