#!/usr/bin/env bash
# Sets up the machine and builds what it starts (the server, the stand-in connector and the modules; the
# tests and benchmarks are test.sh's), then starts the server and the stand-in connector on an embedded
# default: a working folder (default ./orvik-home) with the database folder, the logs, a sample page and
# the guide's example application (examples/, copied into www/examples/ at every start). Prints the URL to
# open; Ctrl-C stops both.
#   ORVIK_HOME=DIR  working folder      ORVIK_HTTP_PORT=N  browser port (8080)
#   ORVIK_PORT=N    the server listens on this TCP port instead of its local socket
#   BUILD_DIR=DIR   build folder (build)
# The stand-in reaches the server on the local socket orvik.sock of the working folder (mode 0660), which
# the orvikservice.conf written at the first start names; the TCP port is off unless ORVIK_PORT is set
# or that file says otherwise (no listenpath line: its "port", 14550 by default).
# Started as root, both run as the service user "orvik" that setup.sh makes; the working folder's
# database, start-up scripts, modules and logs are then that user's, and nobody else may read or change
# them. A checkout that user cannot enter (below /root, say) gets its working folder in /var/lib/orvik.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
# Setup is idempotent and the build incremental, so a changed checkout is always what runs.
./scripts/setup.sh
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target OrvikService orvik-connector orvik_modules
http_port=${ORVIK_HTTP_PORT:-8080}
user=""
if [ "$(id -u)" -eq 0 ] && id orvik >/dev/null 2>&1; then user=orvik; fi
home=${ORVIK_HOME:-$repo/orvik-home}
if [ -n "$user" ] && [ -z "${ORVIK_HOME:-}" ] && ! runuser -u "$user" -- test -x "$repo"; then
  home=/var/lib/orvik/home
fi
mkdir -p "$home/www"
home=$(cd "$home" && pwd)
if [ ! -e "$home/www/index.orvik" ]; then
  cat > "$home/www/index.orvik" <<'PAGE'
<html><head><title>Orvik</title></head>
<body><h1>Hello from Orvik</h1>
<p>Two and three make [2 + 3].</p>
<ul>[loop: 3]<li>Line [loop_count]</li>[/loop]</ul>
</body></html>
PAGE
fi

# The example application as the checkout has it; a copy of your own belongs elsewhere below www/.
rm -rf "$home/www/examples"
cp -R "$repo/examples" "$home/www/examples"

cd "$home"
mkdir -p OrvikMySQL OrvikStartup OrvikModules
(umask 077 && : > console.txt)
if [ ! -e orvikservice.conf ]; then
  socket_path="$home/orvik.sock"
  # A local socket's path holds at most 107 bytes.
  if [ ${#socket_path} -gt 107 ]; then
    echo "The working folder's path is too long for a local socket ($socket_path);" \
      "set ORVIK_HOME to a shorter folder, or ORVIK_PORT to listen on a TCP port." >&2
    exit 1
  fi
  (umask 077 && cat > orvikservice.conf <<CONF
# Written by scripts/serve.sh at the first start; the server reads it from its working folder.
# The connector reaches the server on this local socket, which only the server's user and group may
# use (mode 0660). While listenpath is set the TCP port is off: remove the line to listen on the port
# ("port 14550" is the default), or start serve.sh with ORVIK_PORT=N.
listenpath $socket_path
CONF
  )
fi
private=(. OrvikMySQL OrvikStartup OrvikModules console.txt orvikservice.conf)
[ -e OrvikErrors.txt ] && private+=(OrvikErrors.txt)
if [ -n "$user" ]; then
  chown "$user:$user" "${private[@]}"
  chown -R "$user:$user" OrvikMySQL OrvikStartup OrvikModules
fi
chmod 0750 . OrvikStartup OrvikModules
chmod 0700 OrvikMySQL
chmod 0600 console.txt
[ -e OrvikErrors.txt ] && chmod 0600 OrvikErrors.txt
chmod 0600 orvikservice.conf
# An explicit port wins over the file's local socket.
listen=()
if [ -n "${ORVIK_PORT:-}" ]; then listen=(--listenport="$ORVIK_PORT" --listenpath=); fi
front=""
# The server opens console.txt itself as well, so that it can open it again after a rotation (SIGUSR1).
"$build/server/OrvikService" "${listen[@]}" --docroot="$home/www" --pidfile="$home/OrvikService.pid" \
  --consolefile="$home/console.txt" > console.txt 2>&1 &
server=$!
trap 'kill -TERM $server $front 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 600); do
  grep -q "Listening on" "$home/console.txt" 2>/dev/null && break
  kill -0 $server 2>/dev/null || { cat "$home/console.txt"; exit 1; }
  sleep 0.1
done
# The server says where it listens: "Listening on /path/orvik.sock" or "Listening on 127.0.0.1:14550".
listening=$(sed -n 's/^Listening on //p' "$home/console.txt" | head -n 1)
case "$listening" in
  /*) server_address="unix:$listening" ;;
  *) server_address="$listening" ;;
esac
"$build/tools/connector/orvik-connector" http --listen=127.0.0.1:"$http_port" --server="$server_address" \
  --docroot="$home/www" ${user:+--runas="$user"} &
front=$!
echo "Orvik is running: open http://127.0.0.1:$http_port/index.orvik  (server log: $home/console.txt)"
echo "Pages go in $home/www/. The guide's example: http://127.0.0.1:$http_port/examples/notes/ (open its" \
  "setup.orvik first, as ADMINISTRATOR with the password in $home/OrvikMySQL/admin.pass)"
wait $server
