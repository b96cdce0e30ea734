#!/usr/bin/env bash
# A database page over whole HTTP requests: 100 rows of a table (an integer, three texts, some with
# characters HTML escapes, and a DATETIME re-formatted per row) listed as an HTML table. Three sides
# run in turn in one run: Orvik with the rows in the embedded engine (the site's database), Orvik with
# the same rows on a MariaDB server reached through a data-source host record (the built-in data
# source's second host), and PHP-FPM with mysqli on that same server over its Unix socket (a connection
# per request, htmlspecialchars and date(strtotime()) per row). The serving set-up, pinning and
# measurement are bench/server.sh's (serving-setup.sh); the MariaDB server runs on the application
# core too, and its CPU counts on the sides that use it: cpu_us is the CPU per request of the
# application server, the front end and the database server together. Every cell takes RUNS runs of
# each side in turn; figures are medians, ratios the medians of each turn's own ratios against PHP.
# mariadb-server and php8.2-mysql are Debian packages installed here (with what serving-setup.sh
# installs) for the comparison only.
#
#   bench/db.sh [BUILD_DIR] [SECONDS]      CONNECTIONS="64"  RUNS=3  PHP_FASTCGI=unix|tcp
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connection_counts=${CONNECTIONS:-64}
runs=${RUNS:-3}
rows=100

need=()
[ -x /usr/sbin/mariadbd ] || need+=(mariadb-server)
[ -f /etc/php/8.2/mods-available/mysqli.ini ] || need+=(php8.2-mysql)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

source "$here/serving-setup.sh"

# The rows, the same on both servers: every fourth name needs escaping.
cities=(Springfield Riverton "Lake View" Fairview Georgetown)
values=""
for ((id = 1; id <= rows; id++)); do
  name="Customer $id"
  [ $((id % 4)) -eq 0 ] && name="Smith & Jones <No. $id>"
  created=$(printf '2024-%02d-%02d %02d:%02d:%02d' $((id % 12 + 1)) $((id % 28 + 1)) $((id % 24)) $((id * 7 % 60)) $((id % 60)))
  [ "$id" -ne 1 ] && values+=","
  values+="($id,\"$name\",\"customer$id@example.com\",\"${cities[id % 5]}\",\"$created\")"
done
columns="id INT PRIMARY KEY, name VARCHAR(60), email VARCHAR(80), city VARCHAR(40), created DATETIME"

mkdir -p "$work/mariadb"
{
  echo "CREATE DATABASE orvik_bench;"
  echo "CREATE TABLE orvik_bench.people ($columns) ENGINE=Aria;"
  echo "INSERT INTO orvik_bench.people VALUES $values;"
} > "$work/mariadb.sql"
source "$here/mariadb.sh"
start_mariadb "$work/mariadb" "$work/mariadb.sql"
# On the application core, as PHP-FPM and the server.
taskset -a -c -p $app_core $mariadb_pid >/dev/null
pids="$pids $mariadb_pid"

# Orvik's set-up, run once by the administrator: the table in the site's database of the embedded
# engine; a second host of the built-in data source (the MariaDB server) with its database; the
# visitors' right to search both tables (the pages run as the anonymous user).
internal() { echo "[inline: -database='orvik_internal', -sql='$1'][/inline][error_code] "; }
{
  echo "[inline: -database='site', -sql='CREATE TABLE people ($columns) ENGINE=Aria'][/inline][error_code] "
  echo "[inline: -database='site', -sql='INSERT INTO people VALUES $values'][/inline][error_code] "
  internal "INSERT INTO security_datasource_hosts (id,id_datasource,name,port,username,password,enabled) VALUES (2,1,\"127.0.0.1\",\"$mariadb_port\",\"bench\",\"\",\"Y\")"
  internal "INSERT INTO security_datasource_databases (id,id_datasource,id_host,name,enabled) VALUES (100,1,2,\"orvik_bench\",\"Y\")"
  for database in 3 100; do
    internal "INSERT INTO security_database_tables (id_database,name,enabled) VALUES ($database,\"people\",\"Y\")"
    internal "INSERT INTO security_group_db_map (id_database,id_group,allow,deny) VALUES ($database,1,\"S\",\"\")"
    internal "INSERT INTO security_group_table_map (id_table,id_group,allow,deny) SELECT id,1,\"S\",\"\" FROM security_database_tables WHERE id_database=$database AND name=\"people\""
  done
  echo "[_datasource_reload: 1][_security_flushcaches]"
} > "$work/www/dbsetup.orvik"
sed "s/@DATABASE@/site/" "$here/db/page.orvik" > "$work/www/db.orvik"
sed "s/@DATABASE@/orvik_bench/" "$here/db/page.orvik" > "$work/www/dbhost.orvik"
sed "s|@SOCKET@|$mariadb_socket|" "$here/db/page.php" > "$work/www/db.php"

pass=$(head -1 "$work/OrvikMySQL/admin.pass")
answer=$(curl -sf -u "ADMINISTRATOR:$pass" "http://127.0.0.1:$orvik_http/dbsetup.orvik" | tr -s ' \n' ' ')
[ "$(tr -d ' 0' <<<"$answer")" = "" ] || { echo "the set-up failed: $answer" >&2; exit 1; }

sides="embedded host php"
declare -A url=([embedded]="http://127.0.0.1:$orvik_http/db.orvik" [host]="http://127.0.0.1:$orvik_http/dbhost.orvik"
  [php]="http://127.0.0.1:$php_http/db.php")
declare -A app=([embedded]="$orvik_server" [host]="$orvik_server $mariadb_pid" [php]="$fpm_master $mariadb_pid")
declare -A front=([embedded]="$orvik_front" [host]="$orvik_front" [php]="$nginx_master")
for side in $sides; do
  page=$(curl -sf "${url[$side]}") || { echo "$side: the page did not answer" >&2; exit 1; }
  [ "$(grep -c '<tr>' <<<"$page")" -eq $rows ] || { echo "$side: not $rows rows: ${page:0:400}" >&2; exit 1; }
  sizes+="$side ${#page} B, "
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $runs runs of ${seconds} s per cell, medians;" \
  "pages: ${sizes%, }"
printf "%5s %-9s | %8s %7s %7s %7s %8s %5s | %6s %6s\n" conns side rps app_us db_us front_us p99_ms err rps_x cpu_x
for c in $connection_counts; do
  declare -A got=()
  for ((r = 0; r < runs; r++)); do
    for side in $sides; do
      # The database server's share alone, from one more tick count around the run.
      d0=$(ticks $mariadb_pid)
      line=$(measure "${app[$side]}" "${front[$side]}" "$c" "${url[$side]}")
      d1=$(ticks $mariadb_pid)
      n=$(awk -v rps="${line%% *}" -v s="$seconds" 'BEGIN {n = rps * s; print (n > 0 ? n : 1)}')
      db=0
      [ "$side" != embedded ] && db=$(awk -v d=$((d1 - d0)) -v t="$tick" -v n="$n" 'BEGIN {printf "%.0f", d * 1e6 / t / n}')
      got[$side]+="$line $db"$'\n'
    done
  done
  for side in $sides; do
    # rps app_us(with the database) front_us p99 err db_us, each the median; ratios per turn.
    m=()
    for k in 1 2 3 4 5 6; do m+=("$(awk -v k=$k 'NF {print $k}' <<<"${got[$side]}" | median)"); done
    ratios=$(paste -d' ' <(awk 'NF' <<<"${got[$side]}") <(awk 'NF' <<<"${got[php]}") | awk '
      {printf "%.2f %.2f\n", $7 ? $1 / $7 : 0, $8 + $9 ? ($2 + $3) / ($8 + $9) : 0}')
    rx=$(awk '{print $1}' <<<"$ratios" | median)
    cx=$(awk '{print $2}' <<<"$ratios" | median)
    printf "%5s %-9s | %8s %7s %7s %7s %8s %5s | %6s %6s\n" "$c" "$side" "${m[0]}" "$((m[1] - m[5]))" "${m[5]}" \
      "${m[2]}" "${m[3]}" "${m[4]}" "$rx" "$cx"
  done
done
echo "(app_us: the application server's CPU per request, db_us: the database server's, front_us: the front end's;"
echo " cpu_x = (app + db + front) / PHP's, rps_x = requests per second / PHP's, each the median of the turns' ratios;"
echo " application and database servers on core $app_core, front ends on core $front_core, wrk on cores $load_cores)"
