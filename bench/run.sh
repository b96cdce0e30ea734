#!/usr/bin/env bash
# Runs the interpreter benchmark side by side with PHP 8.2 (php-cli from Debian, installed here if
# missing, for comparison only) and prints each time and the ratio orvik / php. Times are measured
# inside each program, so process start-up is not counted.
#
#   bench/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
table_runs=20000

if ! command -v php >/dev/null 2>&1; then
  echo "installing php-cli for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q php-cli >/dev/null
fi
cmake --build "$build" --target orvik_bench >/dev/null
driver=$build/bench/orvik_bench

# Each PHP program runs inside a timer: the seconds it took on the first line, its output after.
php_time() {
  local file=$1 runs=$2
  php -d opcache.enable_cli=0 -r '
    $file = $argv[1]; $runs = (int)$argv[2];
    if ($runs > 1) {
      require $file;
      $t = hrtime(true);
      for ($n = 0; $n < $runs; $n++) { $out = page(); }
      $s = (hrtime(true) - $t) / 1e9;
    } else {
      $t = hrtime(true);
      ob_start(); require $file; $out = ob_get_clean();
      $s = (hrtime(true) - $t) / 1e9;
    }
    printf("%.3f\n%d %s\n", $s, strlen($out), substr($out, 0, 60));
  ' "$file" "$runs"
}

printf "%-34s %10s %10s %8s\n" program orvik php ratio
# fib: a recursive tag, fib(32); vars: page and local variables, arrays and maps, a million times;
# strings: find, split, replace, join and a 100-element sort, 100,000 times. They run on the built-in
# tags and members (--tags).
for program in loop append table fib vars strings; do
  runs=1
  [ "$program" = table ] && runs=$table_runs
  tags=
  case "$program" in fib | vars | strings) tags=--tags ;; esac
  orvik_out=$("$driver" "$here/programs/$program.orvik" "$runs" $tags)
  php_out=$(php_time "$here/programs/$program.php" "$runs")
  orvik_s=$(echo "$orvik_out" | head -1)
  php_s=$(echo "$php_out" | head -1)
  if [ "$(echo "$orvik_out" | sed -n 2p | cut -d' ' -f1)" != "$(echo "$php_out" | sed -n 2p | cut -d' ' -f1)" ]; then
    echo "warning: $program: outputs differ in length" >&2
  fi
  label=$program
  [ "$runs" -gt 1 ] && label="$program (x$runs)"
  printf "%-34s %9.3fs %9.3fs %7.2fx\n" "$label" "$orvik_s" "$php_s" "$(echo "$orvik_s / $php_s" | bc -l)"
done
