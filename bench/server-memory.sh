#!/usr/bin/env bash
# The server's resident memory over 100,000 requests through the stand-in connector: measured after a
# warm-up and after each quarter of the requests, so that a steady climb shows apart from a settling
# heap, for a page given by name (default hello.orvik from bench/server).
# The session page is asked for with the cookies of 256 sessions made first, as bench/server.sh does:
# requests without one would each make a new session, kept (as a row of the storage) for its 15 minutes.
#
#   bench/server-memory.sh [BUILD_DIR] [REQUESTS] [PAGE]      ORVIK_TRANSPORT=unix|tcp
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
requests=${2:-100000}
page=${3:-hello.orvik}
command -v wrk >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk >/dev/null

work=$(mktemp -d)
cleanup() {
  for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
cp "$here"/server/*.orvik "$work/www/"
cd "$work"
# The stand-in reaches the server on its local socket, or with ORVIK_TRANSPORT=tcp on its TCP port.
transport=${ORVIK_TRANSPORT:-unix}
if [ "$transport" = tcp ]; then listen=--listenport=0; else listen=--listenpath=$work/orvik.sock; fi
"$build/server/OrvikService" --runas="$(id -un)" $listen --docroot="$work/www" --pidfile="$work/orvik.pid" > console.txt 2>&1 &
server=$!
pids="$server"
for _ in $(seq 1 300); do grep -qs "Listening on" console.txt && break; sleep 0.1; done
target=$(sed -n -e 's/.*Listening on \(127.0.0.1:[0-9]*\).*/\1/p' -e 's/.*Listening on \(\/.*\)$/unix:\1/p' console.txt)
http=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/tools/connector/orvik-connector" http --listen=127.0.0.1:$http --server=$target --docroot="$work/www" \
  2>/dev/null &
pids="$pids $!"
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$http) 2>/dev/null && break; sleep 0.1; done

wrk_args=()
if [ "$page" = session.orvik ]; then
  for _ in $(seq 1 256); do
    curl -sf -D - -o /dev/null "http://127.0.0.1:$http/$page" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' | head -1
  done > "$work/cookies"
  [ "$(grep -c = "$work/cookies")" -eq 256 ] || { echo "no session cookies" >&2; exit 1; }
  export SESSION_COOKIES="$work/cookies"
  wrk_args=(-s "$here/server/sessions.lua")
fi

rss() { awk '/VmRSS/ {print $2}' /proc/$server/status; }
run() {  # runs wrk for a second at a time until `$1` more requests were answered
  local want=$1 done=0 n
  while [ "$done" -lt "$want" ]; do
    n=$(wrk -t2 -c16 -d1s "${wrk_args[@]}" "http://127.0.0.1:$http/$page" | awk '/requests in/ {print $1}')
    done=$((done + n))
  done
  echo "$done"
}
run 10000 >/dev/null
before=$(rss)
served=0
quarters=""
for _ in 1 2 3 4; do
  served=$((served + $(run $((requests / 4)))))
  quarters="$quarters $(rss)"
done
after=$(rss)
echo "rss after each quarter (kB):$quarters"
echo "stand-in to server over $transport; requests: $served  rss after warm-up: ${before} kB  rss after: ${after} kB  growth: $((after - before)) kB"
