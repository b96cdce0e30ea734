#!/usr/bin/env bash
# Whole HTTP requests: Orvik (server + stand-in connector) beside nginx + PHP-FPM, in one run: a hello
# page, a 50-row table page, a session page (a visitor's session resumed by its cookie, a counter
# raised and written back; PHP with its file sessions; each request carries one of 256 sessions made
# before) and a static file, at several connection counts. Each application server runs on one core
# and each front end on another; wrk drives them from further cores. Every cell is the median of RUNS
# runs; per side it prints requests per second, the CPU time per request of the application server
# and of the front end (from /proc, summed over each side's processes), the 99th percentile latency
# and the errors. nginx, PHP-FPM and wrk are installed here (Debian packages) for the comparison only.
#
#   bench/server.sh [BUILD_DIR] [SECONDS]      CONNECTIONS="1 64 512"  RUNS=3
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connection_counts=${CONNECTIONS:-1 64 512}
runs=${RUNS:-3}

need=()
command -v nginx >/dev/null 2>&1 || need+=(nginx-light)
command -v php-fpm8.2 >/dev/null 2>&1 || [ -x /usr/sbin/php-fpm8.2 ] || need+=(php8.2-fpm)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  systemctl stop nginx php8.2-fpm >/dev/null 2>&1 || true
fi
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)

cores=$(nproc)
app_core=$((cores > 3 ? 2 : 0))
front_core=$((cores > 3 ? 3 : 0))
load_cores=$((cores > 5 ? 4 : 0))-$((cores > 5 ? 5 : 0))

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers reach the PHP-FPM socket in it
cleanup() {
  for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/orvik"
cp "$here"/server/*.orvik "$here"/server/*.php "$work/www/"
mkdir -p "$work/phpsessions"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Orvik: the server on the application core, the stand-in on the front-end core. The server's working
# folder (database, logs) is the temporary one.
cd "$work"
taskset -c $app_core "$build/server/OrvikService" --runas="$(id -un)" --listenport=0 --docroot="$work/www" --pidfile="$work/orvik.pid" \
  > "$work/orvik/console.txt" 2>&1 &
pids="$!"
for _ in $(seq 1 300); do grep -q "Listening on" "$work/orvik/console.txt" && break; sleep 0.1; done
orvik_port=$(sed -n 's/.*Listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/orvik/console.txt")
orvik_http=$(free_port)
taskset -c $front_core "$build/tools/connector/orvik-connector" http --listen=127.0.0.1:$orvik_http \
  --server=127.0.0.1:$orvik_port --docroot="$work/www" 2>/dev/null &
pids="$pids $!"

# nginx + PHP-FPM: PHP-FPM on the application core, nginx (one worker) on the front-end core.
php_http=$(free_port)
cat > "$work/fpm.conf" <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm.log
daemonize = no
[www]
listen = $work/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 8
php_admin_value[opcache.enable] = 1
php_admin_value[session.save_path] = $work/phpsessions
php_admin_value[session.gc_probability] = 0
CONF
taskset -c $app_core "$fpm" -n -c /etc/php/8.2/fpm/php.ini -y "$work/fpm.conf" -R 2>/dev/null &
pids="$pids $!"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.log;
daemon off;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nb; proxy_temp_path $work/np; fastcgi_temp_path $work/nf;
  uwsgi_temp_path $work/nu; scgi_temp_path $work/ns;
  server {
    listen 127.0.0.1:$php_http;
    root $work/www;
    location ~ \.php\$ {
      fastcgi_pass unix:$work/fpm.sock;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      include /etc/nginx/fastcgi_params;
    }
  }
}
CONF
taskset -c $front_core nginx -c "$work/nginx.conf" -e "$work/nginx.log" 2>/dev/null &
pids="$pids $!"
wait_port $orvik_http && wait_port $php_http

echo "static file" > "$work/www/static.txt"
orvik_server=$(awk '{print $1}' <<<"$pids")
orvik_front=$(awk '{print $2}' <<<"$pids")
fpm_master=$(awk '{print $3}' <<<"$pids")
nginx_master=$(awk '{print $4}' <<<"$pids")
tick=$(getconf CLK_TCK)

# CPU ticks (user + system) of processes and their live children.
ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    [ -r /proc/$p/stat ] && total=$((total + $(awk '{print $14 + $15}' /proc/$p/stat)))
  done
  echo $total
}

# One wrk run: "rps app_us front_us p99_ms errors".
measure() {  # app_pid front_pid connections wrk-arguments...
  local app=$1 front=$2 c=$3 a0 f0 a1 f1 out
  shift 3
  a0=$(ticks $app); f0=$(ticks $front)
  out=$(taskset -c "$load_cores" wrk -t$((c > 1 ? 2 : 1)) -c"$c" -d"${seconds}s" --latency "$@" 2>/dev/null)
  a1=$(ticks $app); f1=$(ticks $front)
  awk -v a=$((a1 - a0)) -v f=$((f1 - f0)) -v tick="$tick" '
    /requests in/ {n = $1}
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2; if (p99 ~ /us$/) p99 = p99 / 1000; else if (p99 ~ /ms$/) p99 = p99 + 0; else if (p99 ~ /s$/) p99 = p99 * 1000}
    /Socket errors/ {gsub(",", ""); errors += $4 + $6 + $8 + $10}
    /Non-2xx/ {errors += $5}
    END {if (n == 0) n = 1; printf "%.0f %.0f %.0f %.2f %d\n", rps, a * 1e6 / tick / n, f * 1e6 / tick / n, p99, errors}' <<<"$out"
}

# The medians of RUNS runs, field by field.
cell() {
  local results=() r k
  for r in $(seq 1 "$runs"); do results+=("$(measure "$@")"); done
  for k in 1 2 3 4 5; do
    printf "%s " "$(printf "%s\n" "${results[@]}" | awk -v k=$k '{print $k}' | sort -n | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}')"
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

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $runs runs of ${seconds} s per cell, medians"
printf "%-7s %5s | %8s %7s %7s %8s %5s | %8s %7s %7s %8s %5s | %6s %6s\n" page conns \
  orvik_rps app_us front_us p99_ms err php_rps fpm_us nginx_us p99_ms err rps_x cpu_x
for page in hello table session static; do
  oargs=() pargs=()
  case $page in
    static) ourl=static.txt purl=static.txt ;;
    session) ourl=session.orvik purl=session.php
      oargs=(-s "$here/server/sessions.lua") pargs=(-s "$here/server/sessions.lua") ;;
    *) ourl=$page.orvik purl=$page.php ;;
  esac
  curl -sf "http://127.0.0.1:$orvik_http/$ourl" >/dev/null
  curl -sf "http://127.0.0.1:$php_http/$purl" >/dev/null || { echo "PHP-FPM did not answer:"; cat "$work"/nginx.log "$work"/fpm.log 2>/dev/null; exit 1; }
  for c in $connection_counts; do
    read -r o oa of op oe < <(SESSION_COOKIES="$work/orvik.cookies" cell "$orvik_server" "$orvik_front" "$c" "${oargs[@]}" "http://127.0.0.1:$orvik_http/$ourl")
    read -r p pa pf pp pe < <(SESSION_COOKIES="$work/php.cookies" cell "$fpm_master" "$nginx_master" "$c" "${pargs[@]}" "http://127.0.0.1:$php_http/$purl")
    printf "%-7s %5s | %8s %7s %7s %8s %5s | %8s %7s %7s %8s %5s | %6s %6s\n" "$page" "$c" \
      "$o" "$oa" "$of" "$op" "$oe" "$p" "$pa" "$pf" "$pp" "$pe" \
      "$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.2f", b ? a / b : 0}')" \
      "$(awk -v a=$((oa + of)) -v b=$((pa + pf)) 'BEGIN {printf "%.2f", b ? a / b : 0}')"
  done
done
# Each resumed session counted on: its row holds more than one request.
c=$(curl -sf -H "Cookie: $(head -1 "$work/orvik.cookies")" "http://127.0.0.1:$orvik_http/session.orvik")
case "$c" in "Count: 1" | "") echo "the Orvik sessions were not resumed: $c" >&2; exit 1 ;; esac
echo "(rps_x = orvik / php requests per second; cpu_x = orvik / php CPU per request, server + front end;"
echo " application servers on core $app_core, front ends on core $front_core, wrk on cores $load_cores;"
echo " the static row serves a file through each front end alone)"
