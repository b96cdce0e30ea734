#!/usr/bin/env bash
# Instructions per request of a page with no session: the server runs under callgrind behind the
# stand-in, and wrk asks for bench/server/PAGE (hello.orvik by default) at each connection count,
# with the header "Cookie: $COOKIE" when COOKIE is set. A count is what the request threads ran
# over a window of SECONDS, divided by the requests served in it (OrvikService::RunSession's calls,
# counted by callgrind). With TOP=N the N functions of the last window that cost most by themselves
# follow, per request; with KEEP=FILE the last window's profile is kept there. Counts taken under valgrind
# run one thread at a time.
#
#   bench/request-instructions.sh [BUILD_DIR] [SECONDS] [PAGE]   CONNECTIONS="1"  COOKIE=  TOP=0  KEEP=
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
page=${3:-hello.orvik}
connection_counts=${CONNECTIONS:-1}
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || {
  echo "valgrind (callgrind) is needed" >&2
  exit 1
}
command -v wrk >/dev/null || {
  echo "wrk is needed" >&2
  exit 1
}

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/orvik"
cp "$here/server/$page" "$work/www/"
cd "$work"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" --dump-line=no \
  "$build/server/OrvikService" --runas="$(id -un)" --listenpath="$work/orvik.sock" --docroot="$work/www" \
  --pidfile="$work/orvik.pid" > "$work/orvik/console.txt" 2>&1 &
server=$!
pids=$server
for _ in $(seq 1 600); do grep -qs "Listening on" "$work/orvik/console.txt" && break; sleep 0.2; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/tools/connector/orvik-connector" http --listen=127.0.0.1:"$port" --server="unix:$work/orvik.sock" \
  --docroot="$work/www" 2>/dev/null &
pids="$pids $!"
for _ in $(seq 1 300); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/$page"
headers=()
[ -n "${COOKIE:-}" ] && headers=(-H "Cookie: $COOKIE")
curl -sf "${headers[@]}" -o /dev/null "$url" || { echo "no answer from $url" >&2; exit 1; }
load() {  # connections seconds
  wrk -t1 -c"$1" -d"$2"s "${headers[@]}" "$url" >/dev/null 2>&1
}
# Every thread a window's connection count wakes has served before it.
for c in $connection_counts; do load "$c" 3; done
sleep 2

# The calls of RunSession in a dump: its "calls=" lines under a call of that name.
requests() {
  awk '/^c?fn=\(/ {id = $1; sub(/^c?fn=/, "", id); if (NF > 1) {name = $0; sub(/^[^ ]* /, "", name); names[id] = name}}
    /^cfn=/ {callee = names[id]}
    /^calls=/ {if (callee ~ /OrvikService::RunSession\(/) {split($1, c, "="); n += c[2]}; callee = ""}
    END {print n + 0}' "$1"
}

echo "instructions per request of $page${COOKIE:+ with a cookie} (callgrind, the request threads, ${seconds} s windows)"
for c in $connection_counts; do
  callgrind_control -z "$server" >/dev/null 2>&1
  load "$c" "$seconds"
  sleep 2
  callgrind_control -d "$server" >/dev/null 2>&1
  sleep 1
  dump=$(ls -t "$work"/callgrind.* | head -1)
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
  served=$(callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$dump" 2>/dev/null |
    awk '/OrvikService::RunSession\(/ && !v {v = $1; gsub(",", "", v)} END {print v + 0}')
  n=$(requests "$dump")
  printf "%5s connections: %8d  (%s requests; with the idle threads' work %d)\n" "$c" \
    $((${served:-0} / (n > 0 ? n : 1))) "$n" $((total / (n > 0 ? n : 1)))
done
if [ "${TOP:-0}" -gt 0 ]; then
  echo "top $TOP by own instructions per request, the last window:"
  callgrind_annotate --auto=no --threshold=100 "$dump" 2>/dev/null |
    awk -v n="${n:-1}" -v top="$TOP" -v total="$total" '/file:function/ {on = 1; next}
      on && $1 ~ /^[0-9,]+$/ && shown < top {v = $1; gsub(",", "", v); v += 0; if (v > total / 2) next; line = $0;
        sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/ \[.*/, "", line); printf "%8.0f  %s\n", v / n, substr(line, 1, 110); shown++}'
fi
if [ -n "${KEEP:-}" ]; then cp "$dump" "$KEEP"; fi
