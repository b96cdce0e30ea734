#!/usr/bin/env bash
# Requests per second of whole HTTP requests: Orvik (server + stand-in connector) beside nginx + PHP-FPM,
# in one run, for a hello page, a 50-row table page and a session page (a visitor's session resumed by
# its cookie, a counter raised and written back; PHP with its file sessions), each request of the
# session page carrying one of 256 sessions made before. Each application server runs on one core and
# each front end on another; wrk drives them from further cores. nginx, PHP-FPM and wrk are installed
# here (Debian packages) for the comparison only.
#
#   bench/server.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connections=${CONNECTIONS:-32}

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
events { worker_connections 1024; }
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

rps() {
  taskset -c "$load_cores" wrk -t2 -c"$connections" -d"${seconds}s" "$@" 2>/dev/null |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {bad=1} END {if (bad) print "non-2xx" > "/dev/stderr"}'
}

printf "%-12s %14s %14s %8s\n" page orvik_rps php_rps ratio
for page in hello table; do
  curl -sf "http://127.0.0.1:$orvik_http/$page.orvik" >/dev/null
  curl -sf "http://127.0.0.1:$php_http/$page.php" >/dev/null || { echo "PHP-FPM did not answer:"; cat "$work"/nginx.log "$work"/fpm.log 2>/dev/null; exit 1; }
  o=$(rps "http://127.0.0.1:$orvik_http/$page.orvik")
  p=$(rps "http://127.0.0.1:$php_http/$page.php")
  printf "%-12s %14s %14s %8s\n" "$page" "$o" "$p" "$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.2f", a / b}')"
done
# The session page: 256 sessions on each side, made by first requests, then resumed by their cookies.
sessions() {
  for _ in $(seq 1 256); do
    curl -sf -D - -o /dev/null "$1" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' | head -1
  done > "$2"
  [ "$(grep -c = "$2")" -eq 256 ] || { echo "no session cookies from $1" >&2; exit 1; }
}
sessions "http://127.0.0.1:$orvik_http/session.orvik" "$work/orvik.cookies"
sessions "http://127.0.0.1:$php_http/session.php" "$work/php.cookies"
o=$(SESSION_COOKIES="$work/orvik.cookies" rps -s "$here/server/sessions.lua" "http://127.0.0.1:$orvik_http/session.orvik")
p=$(SESSION_COOKIES="$work/php.cookies" rps -s "$here/server/sessions.lua" "http://127.0.0.1:$php_http/session.php")
printf "%-12s %14s %14s %8s\n" session "$o" "$p" "$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.2f", a / b}')"
# Each resumed session counted on: its row holds more than one request.
c=$(curl -sf -H "Cookie: $(head -1 "$work/orvik.cookies")" "http://127.0.0.1:$orvik_http/session.orvik")
case "$c" in "Count: 1" | "") echo "the Orvik sessions were not resumed: $c" >&2; exit 1 ;; esac
echo "(ratio = orvik / php; application servers on core $app_core, front ends on core $front_core)"
