#!/usr/bin/env bash
# An inline search of a 1,000-row table (integer, text, decimal, date) listed row by row under the
# default HTML encoding, beside PHP 8.2 with mysqli running the same SELECT and echoing each column
# through htmlspecialchars in a fetch_assoc loop. The page runs on the built-in data source over the
# embedded engine, and again through a data-source host record on the MariaDB server this script starts
# (its data folder in a temporary folder), which PHP reads over its Unix socket. php-cli, php8.2-mysql
# and mariadb-server are Debian packages installed here when missing (PHP for the comparison only).
# Times are taken inside each program. The three sides stay up and run in turns of TURN pages each,
# in an order that alternates (embedded, host record, PHP, then PHP, host record, embedded): on a
# shared machine one page's time could double or triple for a while, its CPU time with it, and sides
# run one after the other had met different conditions. Each figure is the median of the turns' mean
# times of one page; the ratios are the medians of each turn's own ratios against PHP. The last line
# gives the statements per page the MariaDB server was sent by the host record's runs and by PHP's
# (its count of questions).
#
#   bench/inline.sh [BUILD_DIR] [RUNS]      TURN=10 (RUNS pages per side, after as many to warm up)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-200}
turn=${TURN:-10}
turns=$(((runs + turn - 1) / turn))
rows=1000

need=()
command -v php >/dev/null 2>&1 || need+=(php-cli)
php -m 2>/dev/null | grep -i '^mysqli$' >/dev/null || need+=(php8.2-mysql)
[ -x /usr/sbin/mariadbd ] || need+=(mariadb-server)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
source "$here/php.sh"
php_cli_status
cmake --build "$build" --target orvik_bench >/dev/null

base=/tmp
[ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/orvik-bench-inline-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The table and its rows, for both servers.
{
  echo "CREATE DATABASE IF NOT EXISTS orvik_site_1;"
  echo "CREATE TABLE orvik_site_1.bench (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), born DATE) ENGINE=Aria;"
  line="INSERT INTO orvik_site_1.bench VALUES "
  for ((id = 1; id <= rows; id++)); do
    [ "$id" -ne 1 ] && line+=","
    line+="($id,'name $id & <$((id % 7))>',$((id % 997)).25,'2001-02-$(printf %02d $((id % 28 + 1)))')"
  done
  echo "$line;"
} > "$work/table.sql"
# The site's visitors may search it (the page runs as the anonymous user).
grants="INSERT INTO orvik_internal.security_database_tables (id_database,name,enabled) VALUES (3,'bench','Y');
INSERT INTO orvik_internal.security_group_db_map (id_database,id_group,allow,deny) VALUES (3,1,'S','');
INSERT INTO orvik_internal.security_group_table_map (id_table,id_group,allow,deny) SELECT id,1,'S','' FROM orvik_internal.security_database_tables WHERE id_database=3 AND name='bench';"

# The MariaDB server: its own data folder, socket and loopback port.
source "$here/mariadb.sh"
start_mariadb "$work" "$work/table.sql"
server_pid=$mariadb_pid
port=$mariadb_port

# The embedded engine gets the table; the host record's run reads the server's.
{ cat "$work/table.sql"; echo "$grants"; } > "$work/embedded.sql"
{ echo "$grants"; echo "UPDATE orvik_internal.security_datasource_hosts SET name='127.0.0.1', port='$port', username='bench' WHERE id=1;"; } > "$work/host.sql"

# The statements the MariaDB server was sent; `asking` of them are the count's own, which every
# count taken between two others adds.
questions() { mariadb -S "$mariadb_socket" -u bench -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
asking=$(questions)
asking=$(($(questions) - asking))
cat > "$work/inline-timer.php" <<'PHP'
<?php
  // As orvik_bench --turns: warms up, prints the output's length, then answers each count read with
  // the mean time of one page over that many pages.
  require $argv[1];
  $m = new mysqli("localhost", "bench", "", "orvik_site_1", 0, $argv[2]);
  for ($n = 0; $n < (int)$argv[3]; $n++) $out = page();
  printf("%d\n", strlen($out));
  while (($count = (int)fgets(STDIN)) > 0) {
    $t = hrtime(true);
    for ($n = 0; $n < $count; $n++) page();
    printf("%.9f\n", (hrtime(true) - $t) / 1e9 / $count);
  }
PHP
# Each side reads its counts from a FIFO and answers through another.
sides=(embedded host php)
for side in "${sides[@]}"; do mkfifo "$work/$side.in" "$work/$side.out"; done
"$build/bench/orvik_bench" "$here/programs/inline.orvik" "$runs" --database="$work/embedded.sql" --turns \
  < "$work/embedded.in" > "$work/embedded.out" &
side_pids=($!)
"$build/bench/orvik_bench" "$here/programs/inline.orvik" "$runs" --database="$work/host.sql" --turns \
  < "$work/host.in" > "$work/host.out" &
side_pids+=($!)
php_cli "$work/inline-timer.php" "$here/programs/inline.php" "$mariadb_socket" "$runs" < "$work/php.in" > "$work/php.out" &
side_pids+=($!)
declare -A to from size
for side in "${sides[@]}"; do
  exec {fd}>"$work/$side.in"
  to[$side]=$fd
  exec {fd}<"$work/$side.out"
  from[$side]=$fd
  read -r "size[$side]" <&"${from[$side]}" || { echo "the $side side did not start" >&2; exit 1; }
done
for side in embedded host; do
  [ "${size[$side]}" = "${size[php]}" ] ||
    echo "warning: $side: the outputs differ in length: ${size[$side]} / ${size[php]}" >&2
done

# One turn of a side: its mean time of one page in t[side]; the host record's and PHP's statements
# are counted.
declare -A statements=([host]=0 [php]=0) t
run_turn() {  # side
  local q=0
  [ "$1" != embedded ] && q=$(questions)
  echo "$turn" >&"${to[$1]}"
  read -r "t[$1]" <&"${from[$1]}" || { echo "the $1 side stopped" >&2; exit 1; }
  [ "$1" = embedded ] || statements[$1]=$((statements[$1] + $(questions) - q - asking))
}
for ((n = 0; n < turns; n++)); do
  order=("${sides[@]}")
  [ $((n % 2)) -eq 1 ] && order=(php host embedded)
  for side in "${order[@]}"; do run_turn "$side"; done
  echo "${t[embedded]} ${t[host]} ${t[php]}" >> "$work/turns"
done
for side in "${sides[@]}"; do echo 0 >&"${to[$side]}"; done
wait "${side_pids[@]}"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v c="$1" '{ print $c }' "$work/turns" | median; }
ratio() { awk -v c="$1" '{ print $c / $3 }' "$work/turns" | median; }
php_s=$(column 3)
printf "%-44s %10s %10s %8s\n" "one page, median of $turns turns of $turn (ms)" orvik php ratio
printf "%-44s %10.3f %10.3f %7.2fx\n" "1,000 rows, built-in source on the embedded engine" "$(echo "$(column 1) * 1000" | bc -l)" \
  "$(echo "$php_s * 1000" | bc -l)" "$(ratio 1)"
printf "%-44s %10.3f %10.3f %7.2fx\n" "1,000 rows, built-in source through a host record" "$(echo "$(column 2) * 1000" | bc -l)" \
  "$(echo "$php_s * 1000" | bc -l)" "$(ratio 2)"
# Only the turns' statements count, not those of a side's set-up.
printf "%-44s %10.2f %10.2f\n" "statements per page to the MariaDB server" \
  "$(echo "${statements[host]} / ($turns * $turn)" | bc -l)" "$(echo "${statements[php]} / ($turns * $turn)" | bc -l)"
