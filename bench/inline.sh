#!/usr/bin/env bash
# An inline search of a 1,000-row table (integer, text, decimal, date) listed row by row under the
# default HTML encoding, beside PHP 8.2 with mysqli running the same SELECT and echoing each column
# through htmlspecialchars in a fetch_assoc loop. The page runs on the built-in data source over the
# embedded engine, and again through a data-source host record on the MariaDB server this script starts
# (its data folder in a temporary folder), which PHP reads over its Unix socket. php-cli, php8.2-mysql
# and mariadb-server are Debian packages installed here when missing (PHP for the comparison only).
# Times are taken inside each program; each prints the median of its runs. The last line gives the
# statements per page the MariaDB server was sent by the host record's runs and by PHP's (its count of
# questions).
#
#   bench/inline.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-200}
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

# The statements the MariaDB server was sent, by every client but the asking one.
questions() { mariadb -S "$mariadb_socket" -u bench -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2 - 1}'; }
embedded=$("$build/bench/orvik_bench" "$here/programs/inline.orvik" "$runs" --database="$work/embedded.sql" --median)
q0=$(questions)
host=$("$build/bench/orvik_bench" "$here/programs/inline.orvik" "$runs" --database="$work/host.sql" --median)
q1=$(questions)
cat > "$work/inline-timer.php" <<'PHP'
<?php
  require $argv[1];
  $m = new mysqli("localhost", "bench", "", "orvik_site_1", 0, $argv[2]);
  $runs = (int)$argv[3];
  $times = [];
  for ($n = 0; $n < $runs; $n++) { $t = hrtime(true); $out = page(); $times[] = (hrtime(true) - $t) / 1e9; }
  sort($times);
  printf("%.6f\n%d %s\n", $times[intdiv($runs, 2)], strlen($out), substr($out, 0, 60));
PHP
php=$(php_cli "$work/inline-timer.php" "$here/programs/inline.php" "$mariadb_socket" "$runs")
q2=$(questions)

php_s=$(echo "$php" | head -1)
printf "%-44s %10s %10s %8s\n" "one page, median of $runs (ms)" orvik php ratio
for row in embedded host; do
  out=${!row}
  if [ "$(echo "$out" | sed -n 2p | cut -d' ' -f1)" != "$(echo "$php" | sed -n 2p | cut -d' ' -f1)" ]; then
    echo "warning: $row: the outputs differ in length: $(echo "$out" | sed -n 2p) / $(echo "$php" | sed -n 2p)" >&2
  fi
  label="1,000 rows, built-in source on the embedded engine"
  [ "$row" = host ] && label="1,000 rows, built-in source through a host record"
  s=$(echo "$out" | head -1)
  printf "%-44s %10.3f %10.3f %7.2fx\n" "$label" "$(echo "$s * 1000" | bc -l)" "$(echo "$php_s * 1000" | bc -l)" \
    "$(echo "$s / $php_s" | bc -l)"
done
# The set-up's few statements (the table's fields, the connection's) count in with the pages'.
printf "%-44s %10.2f %10.2f\n" "statements per page to the MariaDB server" "$(echo "($q1 - $q0) / $runs" | bc -l)" \
  "$(echo "($q2 - $q1) / $runs" | bc -l)"
