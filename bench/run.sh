#!/usr/bin/env bash
# Runs the interpreter benchmark side by side with PHP 8.2 (php-cli from Debian, installed here if
# missing, for comparison only) and prints, for each program, the median time of several runs and the
# ratio orvik / php, then (when valgrind is present) the instructions callgrind counts per unit of
# work on both sides and their ratio. Times are measured inside each program, so process start-up is
# not counted; instructions are the difference of two runs of different sizes divided by the
# difference in units, so start-up and compilation drop out on both sides.
#
#   bench/run.sh [BUILD_DIR]        RUNS=5 (timed runs per program), IR=0 skips the instruction counts,
#                                   ONLY="loop fib" runs some programs
#
# The programs are bench/programs/NAME.{orvik,php}; dates is bench/dates' page and PHP program (a
# date parsed and formatted per unit), run here for its instructions, both sides in America/New_York.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${RUNS:-5}
table_runs=20000
programs=${ONLY:-loop append table fib vars strings dates}
export TZ=America/New_York

if ! command -v php >/dev/null 2>&1; then
  echo "installing php-cli for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q php-cli >/dev/null
fi
source "$here/php.sh"
php_cmd+=(-d date.timezone=$TZ)
php_cli_status
cmake --build "$build" --target orvik_bench >/dev/null
driver=$build/bench/orvik_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each PHP program runs inside a timer: the seconds it took on the first line, its output after. A
# program without page() runs in the timer's scope: the timer's names are its own.
cat > "$tmp/timer.php" <<'PHP'
<?php
  $timer_file = $argv[1]; $timer_runs = (int)$argv[2];
  if ($timer_runs > 1) {
    require $timer_file;
    $timer_start = hrtime(true);
    for ($timer_n = 0; $timer_n < $timer_runs; $timer_n++) { $timer_out = page(); }
    $timer_s = (hrtime(true) - $timer_start) / 1e9;
  } else {
    $timer_start = hrtime(true);
    ob_start(); require $timer_file; $timer_out = ob_get_clean();
    $timer_s = (hrtime(true) - $timer_start) / 1e9;
  }
  printf("%.3f\n%d %s\n", $timer_s, strlen($timer_out), substr($timer_out, 0, 60));
PHP
php_run() { php_cli "$tmp/timer.php" "$1" "$2"; }
orvik_run() { "$driver" "$1" "$2" $3; }

# The size each program is written with, and how a size is spelled in its text: the program runs
# again at other sizes for the instruction counts. table is sized by its number of runs.
declare -A size=([loop]=30000000 [append]=1000000 [table]=1 [fib]=32 [vars]=1000000 [strings]=100000 [dates]=1000000)
declare -A small=([loop]=200000 [append]=200000 [table]=100 [fib]=15 [vars]=20000 [strings]=2000 [dates]=2000)
declare -A large=([loop]=400000 [append]=400000 [table]=200 [fib]=18 [vars]=40000 [strings]=4000 [dates]=4000)
declare -A unit=([loop]=iteration [append]=append [table]=page [fib]=call [vars]=pass [strings]=pass [dates]=date)
# fib(n) makes 2 fib(n + 1) - 1 calls.
fib_calls() { awk -v n="$1" 'BEGIN { a = 0; b = 1; for (i = 0; i < n + 1; i++) { t = a + b; a = b; b = t } print 2 * a - 1 }'; }
units() { # program size -> units of work
  if [ "$1" = fib ]; then fib_calls "$2"; else echo "$2"; fi
}
source_of() { # program extension -> file
  if [ -f "$here/programs/$1.$2" ]; then echo "$here/programs/$1.$2"; else echo "$here/$1.$2"; fi
}
# A copy of the program's file at another size; table keeps its file (the run count changes).
resized() { # program extension size -> file
  local file
  file=$(source_of "$1" "$2")
  [ "$1" = table ] && { echo "$file"; return; }
  local out=$tmp/$1-$3.$2
  if [ "$1" = fib ]; then
    sed "s/fib(${size[$1]})/fib($3)/" "$file" > "$out"
  else
    sed "s/${size[$1]}/$3/" "$file" > "$out"
  fi
  echo "$out"
}
tags_of() { case "$1" in fib | vars | strings | dates) echo --tags ;; esac; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ir() { # command... -> instructions callgrind counted for the whole process
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $NF }'
}
per_unit() { # side program -> instructions per unit of work
  local side=$1 program=$2 a b ext runs_a=1 runs_b=1 file_a file_b
  ext=orvik; [ "$side" = php ] && ext=php
  file_a=$(resized "$program" "$ext" "${small[$program]}")
  file_b=$(resized "$program" "$ext" "${large[$program]}")
  if [ "$program" = table ]; then runs_a=${small[table]}; runs_b=${large[table]}; fi
  if [ "$side" = php ]; then
    a=$(ir "${php_cmd[@]}" "$tmp/timer.php" "$file_a" "$runs_a")
    b=$(ir "${php_cmd[@]}" "$tmp/timer.php" "$file_b" "$runs_b")
  else
    a=$(ir "$driver" "$file_a" "$runs_a" $(tags_of "$program"))
    b=$(ir "$driver" "$file_b" "$runs_b" $(tags_of "$program"))
  fi
  local ua ub
  ua=$(units "$program" "${small[$program]}")
  ub=$(units "$program" "${large[$program]}")
  awk -v a="$a" -v b="$b" -v n=$((ub - ua)) 'BEGIN { printf "%.0f", (b - a) / n }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; medians of $runs runs"
printf "%-22s %10s %10s %8s" program orvik php ratio
have_vg=0
if [ "${IR:-1}" != 0 ] && command -v valgrind >/dev/null 2>&1; then
  have_vg=1
  printf "   %-10s %10s %10s %8s" "ir per" orvik php ratio
fi
printf "\n"
# fib: a recursive tag, fib(32); vars: page and local variables, arrays and maps, a million times;
# strings: find, split, replace, join and a 100-element sort, 100,000 times. They run on the built-in
# tags and members (--tags).
for program in $programs; do
  n=1
  [ "$program" = table ] && n=$table_runs
  tags=$(tags_of "$program")
  orvik_times=() php_times=()
  for ((r = 0; r < runs; r++)); do
    orvik_out=$(orvik_run "$(source_of "$program" orvik)" "$n" "$tags")
    php_out=$(php_run "$(source_of "$program" php)" "$n")
    orvik_times+=("$(echo "$orvik_out" | head -1)")
    php_times+=("$(echo "$php_out" | head -1)")
  done
  # The date page's text keeps its lines' breaks: bench/dates compares the last date instead.
  if [ "$program" != dates ] && [ "$(echo "$orvik_out" | sed -n 2p | cut -d' ' -f1)" != "$(echo "$php_out" | sed -n 2p | cut -d' ' -f1)" ]; then
    echo "warning: $program: outputs differ in length" >&2
  fi
  orvik_s=$(printf "%s\n" "${orvik_times[@]}" | median)
  php_s=$(printf "%s\n" "${php_times[@]}" | median)
  label=$program
  [ "$n" -gt 1 ] && label="$program (x$n)"
  printf "%-22s %9.3fs %9.3fs %7.2fx" "$label" "$orvik_s" "$php_s" "$(echo "$orvik_s / $php_s" | bc -l)"
  if [ $have_vg = 1 ]; then
    o=$(per_unit orvik "$program")
    p=$(per_unit php "$program")
    printf "   %-10s %10s %10s %7.2fx" "${unit[$program]}" "$o" "$p" "$(echo "$o / $p" | bc -l)"
  fi
  printf "\n"
done
echo "goals: time and instructions <= 1.5x php (1.0x wanted)"
