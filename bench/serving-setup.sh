# The serving set-up that bench/server.sh and bench/protocol-floor.sh share, sourced with `here` (the
# bench folder) and `build` (the build tree) set: installs nginx, PHP-FPM and wrk when missing, picks
# the cores, makes the temporary folder (removed on exit, with every process listed in `pids` ended),
# and starts Orvik (server + stand-in) and nginx + PHP-FPM on the hello, table and session pages, each
# pair on a local socket or (ORVIK_TRANSPORT, PHP_FASTCGI) on loopback TCP. PHP-FPM runs as Debian
# sets it up (its php.ini and conf.d, so OPcache is loaded; JIT off): the first line printed says so
# from a probe page, or the script fails. It leaves the working folder in the temporary one and sets orvik_http and php_http (the front ends'
# ports), orvik_server, orvik_front, fpm_master and nginx_master (their processes) and tick; ticks
# gives the CPU ticks of processes and their children; listening_port and start_standin serve for further
# servers behind stand-ins.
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
source "$here/php.sh"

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
echo "<?php $php_opcache_probe" > "$work/www/opcache.php"
mkdir -p "$work/phpsessions"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# Where a server listens once its console file says so: the port of "Listening on 127.0.0.1:PORT", or
# "unix:PATH" for "Listening on PATH" (its local socket), as start_standin takes them.
listening_port() {  # console-file
  for _ in $(seq 1 300); do grep -qs "Listening on" "$1" && break; sleep 0.1; done
  sed -n -e 's/.*Listening on 127.0.0.1:\([0-9]*\).*/\1/p' -e 's/.*Listening on \(\/.*\)$/unix:\1/p' "$1"
}
# A stand-in on the front-end core for the server on a port (or at "unix:PATH"); sets standin_http (its
# port) and adds it to pids.
start_standin() {  # server-port, or unix:PATH
  local server=$1
  [[ $server == unix:* ]] || server=127.0.0.1:$server
  standin_http=$(free_port)
  taskset -c $front_core "$build/tools/connector/orvik-connector" http --listen=127.0.0.1:$standin_http \
    --server="$server" --docroot="$work/www" 2>/dev/null &
  pids="$pids $!"
}

# Orvik: the server on the application core, the stand-in on the front-end core. The server's working
# folder (database, logs) is the temporary one. The stand-in reaches the server as nginx reaches PHP-FPM
# (ORVIK_TRANSPORT=unix|tcp chooses otherwise): on a local socket, or by a loopback TCP connection per
# request.
orvik_transport=${ORVIK_TRANSPORT:-${PHP_FASTCGI:-unix}}
cd "$work"
if [ "$orvik_transport" = tcp ]; then listen=--listenport=0; else listen=--listenpath=$work/orvik.sock; fi
taskset -c $app_core "$build/server/OrvikService" --runas="$(id -un)" $listen --docroot="$work/www" --pidfile="$work/orvik.pid" \
  > "$work/orvik/console.txt" 2>&1 &
pids="$!"
start_standin "$(listening_port "$work/orvik/console.txt")"
orvik_http=$standin_http

# nginx + PHP-FPM: PHP-FPM on the application core, nginx (one worker) on the front-end core. nginx
# reaches PHP-FPM through a local socket, or with PHP_FASTCGI=tcp through a loopback TCP connection per
# request, as the stand-in reaches the server.
php_http=$(free_port)
if [ "${PHP_FASTCGI:-unix}" = tcp ]; then
  fpm_address=127.0.0.1:$(free_port)
  fpm_pass=$fpm_address
else
  fpm_address=$work/fpm.sock
  fpm_pass=unix:$work/fpm.sock
fi
cat > "$work/fpm.conf" <<CONF
[global]
pid = $work/fpm.pid
error_log = $work/fpm.log
daemonize = no
[www]
listen = $fpm_address
listen.mode = 0666
pm = static
pm.max_children = 8
php_admin_value[opcache.jit] = off
php_admin_value[session.save_path] = $work/phpsessions
php_admin_value[session.gc_probability] = 0
CONF
taskset -c $app_core "$fpm" -y "$work/fpm.conf" -R 2>/dev/null &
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
      fastcgi_pass $fpm_pass;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      include /etc/nginx/fastcgi_params;
    }
  }
}
CONF
taskset -c $front_core nginx -c "$work/nginx.conf" -e "$work/nginx.log" 2>/dev/null &
pids="$pids $!"
wait_port $orvik_http && wait_port $php_http
php_fpm_status "http://127.0.0.1:$php_http/opcache.php"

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

# One wrk run of `seconds` at `connections` on the load cores: "rps app_us front_us p99_ms errors", the
# CPU per request of the application side's processes (several pids in one word: a database server
# counts there too) and of the front end's.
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

median() { sort -n | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}'; }
