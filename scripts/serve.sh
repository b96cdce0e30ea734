#!/usr/bin/env bash
# Sets up and builds the system, then starts the server and the stand-in connector on an embedded
# default: a working folder (default ./orvik-home) with the database folder, the logs and a sample page.
# Prints the URL to open; Ctrl-C stops both.
#   ORVIK_HOME=DIR  working folder      ORVIK_HTTP_PORT=N  browser port (8080)
#   ORVIK_PORT=N    connector port (14550)
# Started as root, both run as the service user "orvik" that setup.sh makes; the working folder's
# database, start-up scripts, modules and logs are then that user's, and nobody else may read or change
# them. A checkout that user cannot enter (below /root, say) gets its working folder in /var/lib/orvik.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
# Setup is idempotent and the build incremental, so a changed checkout is always what runs.
./scripts/run.sh
http_port=${ORVIK_HTTP_PORT:-8080}
port=${ORVIK_PORT:-14550}
user=""
if [ "$(id -u)" -eq 0 ] && id orvik >/dev/null 2>&1; then user=orvik; fi
home=${ORVIK_HOME:-$repo/orvik-home}
if [ -n "$user" ] && [ -z "${ORVIK_HOME:-}" ] && ! runuser -u "$user" -- test -x "$repo"; then
  home=/var/lib/orvik/home
fi
mkdir -p "$home/www"
if [ ! -e "$home/www/index.orvik" ]; then
  cat > "$home/www/index.orvik" <<'PAGE'
<html><head><title>Orvik</title></head>
<body><h1>Hello from Orvik</h1>
<p>Two and three make [2 + 3].</p>
<ul>[loop: 3]<li>Line [loop_count]</li>[/loop]</ul>
</body></html>
PAGE
fi

cd "$home"
mkdir -p OrvikMySQL OrvikStartup OrvikModules
(umask 077 && : > console.txt)
private=(. OrvikMySQL OrvikStartup OrvikModules console.txt)
[ -e OrvikErrors.txt ] && private+=(OrvikErrors.txt)
if [ -n "$user" ]; then
  chown "$user:$user" "${private[@]}"
  chown -R "$user:$user" OrvikMySQL OrvikStartup OrvikModules
fi
chmod 0750 . OrvikStartup OrvikModules
chmod 0700 OrvikMySQL
chmod 0600 console.txt
[ -e OrvikErrors.txt ] && chmod 0600 OrvikErrors.txt
front=""
"$build/server/OrvikService" --listenport="$port" --docroot="$home/www" --pidfile="$home/OrvikService.pid" \
  > console.txt 2>&1 &
server=$!
trap 'kill -TERM $server $front 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 600); do
  grep -q "Listening on" "$home/console.txt" 2>/dev/null && break
  kill -0 $server 2>/dev/null || { cat "$home/console.txt"; exit 1; }
  sleep 0.1
done
"$build/tools/connector/orvik-connector" http --listen=127.0.0.1:"$http_port" --server=127.0.0.1:"$port" \
  --docroot="$home/www" ${user:+--runas="$user"} &
front=$!
echo "Orvik is running: open http://127.0.0.1:$http_port/index.orvik  (server log: $home/console.txt)"
wait $server
