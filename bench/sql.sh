#!/usr/bin/env bash
# Database actions per row: the built-in data source through SessionInfo::Execute, the same statements
# through the embedded engine's bare C API (the floor), and PHP 8.2 mysqli on a MariaDB server over its
# Unix socket, all on one 10,000-row Aria table: 10,000 single-row selects by key and searches of
# 1,000 rows. php-cli, php8.2-mysql and mariadb-server are Debian packages installed here when missing
# (PHP for the comparison only). Times are taken inside each program; each loop's best of five runs.
#
#   bench/sql.sh [BUILD_DIR] [BIG_RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
big_runs=${2:-20}
rows=10000

need=()
command -v php >/dev/null 2>&1 || need+=(php-cli)
php -m 2>/dev/null | grep -qi '^mysqli$' || need+=(php8.2-mysql)
[ -x /usr/sbin/mariadbd ] || need+=(mariadb-server)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
source "$here/php.sh"
php_cli_status
cmake --build "$build" --target bench_sql >/dev/null

base=/tmp
[ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/orvik-bench-sql-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The MariaDB server: its own data folder and socket.
{
  echo "CREATE DATABASE orvik_site_1;"
  echo "CREATE TABLE orvik_site_1.bench (id INT PRIMARY KEY, grp INT NOT NULL, name VARCHAR(40), amount DECIMAL(10,2), born DATE, notes VARCHAR(100), KEY(grp)) ENGINE=Aria;"
  for ((from = 1; from <= rows; from += 1000)); do
    line="INSERT INTO orvik_site_1.bench VALUES "
    for ((id = from; id < from + 1000 && id <= rows; id++)); do
      [ "$id" -ne "$from" ] && line+=","
      line+="($id,$((id % 10)),'name $id',$((id % 997)).25,'2001-02-03','note $((id * 7))')"
    done
    echo "$line;"
  done
} > "$work/table.sql"
source "$here/mariadb.sh"
start_mariadb "$work" "$work/table.sql"
server_pid=$mariadb_pid

orvik_out=$("$build/bench/bench_sql" "$rows" "$big_runs" | grep -E '^(key|big) ')

cat > "$work/sql.php" <<'PHP'
<?php
  $rows = (int)$argv[2]; $big = (int)$argv[3];
  $m = new mysqli("localhost", "bench", "", "orvik_site_1", 0, $argv[1]);
  $best = function (callable $f) { $b = INF; for ($r = 0; $r < 5; $r++) { $t = hrtime(true); $n = $f(); $b = min($b, (hrtime(true) - $t) / 1e3 / $n); } return $b; };
  $key = $best(function () use ($m, $rows) {
    $n = 0;
    for ($id = 1; $id <= $rows; $id++) {
      $res = $m->query("SELECT * FROM orvik_site_1.bench WHERE `id` = '$id'");
      while ($row = $res->fetch_row()) { foreach ($row as $v) { $l = strlen((string)$v); } $n++; }
      $res->free();
    }
    return $n;
  });
  $bigRow = $best(function () use ($m, $big) {
    $n = 0;
    for ($r = 0; $r < $big; $r++) {
      $g = $r % 10;
      $res = $m->query("SELECT * FROM orvik_site_1.bench WHERE (`grp` = '$g')");
      while ($row = $res->fetch_row()) { foreach ($row as $v) { $l = strlen((string)$v); } $n++; }
      $res->free();
    }
    return $n;
  });
  printf("key %.3f\nbig %.3f\n", $key, $bigRow);
PHP
php_out=$(php_cli "$work/sql.php" "$mariadb_socket" "$rows" "$big_runs")

printf "%-34s %10s %10s %10s %9s %9s\n" "per row (us)" orvik floor php "/floor" "/php"
for case in key big; do
  o=$(echo "$orvik_out" | awk -v c=$case '$1 == c {print $2}')
  f=$(echo "$orvik_out" | awk -v c=$case '$1 == c {print $3}')
  p=$(echo "$php_out" | awk -v c=$case '$1 == c {print $2}')
  label="10,000 selects by key"
  [ "$case" = big ] && label="$big_runs searches of 1,000 rows"
  printf "%-34s %10.3f %10.3f %10.3f %8.2fx %8.2fx\n" "$label" "$o" "$f" "$p" "$(echo "$o / $f" | bc -l)" "$(echo "$o / $p" | bc -l)"
done
