#!/usr/bin/env bash
# Instructions per resumed session: the server runs under callgrind behind the stand-in, 64 sessions
# are made by first requests, and wrk then resumes them by their cookies (bench/server/session.orvik,
# a counter raised and written back) at each connection count. A count is what the request threads
# ran (the embedded engine's statements among it) over a window of SECONDS, divided by the session
# starts run in it (counted by callgrind, so requests still queued when wrk stops count too); the
# whole process's count, with what its idle threads did meanwhile, follows. The server's start-up
# and the sessions' first requests fall outside every window. With TOP=N the N functions of the last
# window that cost most by themselves follow, per session.
# Counts taken under valgrind run one thread at a time: they show the work a request does, not what
# the machine's load or its caches add.
#
#   bench/session-instructions.sh [BUILD_DIR] [SECONDS]      CONNECTIONS="1 64"  TOP=0
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}
connection_counts=${CONNECTIONS:-1 64}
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
cp "$here"/server/session.orvik "$work/www/"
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
url="http://127.0.0.1:$port/session.orvik"
for _ in $(seq 1 64); do
  curl -sf -D - -o /dev/null "$url" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/Ip' | head -1
done > "$work/cookies"
[ "$(grep -c = "$work/cookies")" -eq 64 ] || { echo "no session cookies from $url" >&2; exit 1; }
export SESSION_COOKIES="$work/cookies"
load() {  # connections seconds -> requests answered
  wrk -t1 -c"$1" -d"$2"s -s "$here/server/sessions.lua" "$url" 2>/dev/null | awk '/requests in/ {print $1}'
}
# Every thread that a window's connection count wakes has served before it: the engine's first
# statements on a connection and a thread's first request stay out of the windows.
for c in $connection_counts; do load "$c" 3 >/dev/null; done
sleep 2  # what wrk left queued is answered before a window opens

# The calls of session_start's function in a dump: its "calls=" lines under a call of that name.
starts() {
  awk '/^c?fn=\(/ {id = $1; sub(/^c?fn=/, "", id); if (NF > 1) {name = $0; sub(/^[^ ]* /, "", name); names[id] = name}}
    /^cfn=/ {callee = names[id]}
    /^calls=/ {if (callee ~ /SessionStart\(void\*, int\)/) {split($1, c, "="); n += c[2]}; callee = ""}
    END {print n + 0}' "$1"
}

echo "instructions per resumed session (callgrind, the request threads, ${seconds} s windows)"
for c in $connection_counts; do
  callgrind_control -z "$server" >/dev/null 2>&1
  load "$c" "$seconds" >/dev/null
  sleep 2  # the requests still queued are answered
  callgrind_control -d "$server" >/dev/null 2>&1
  sleep 1
  dump=$(ls -t "$work"/callgrind.* | head -1)
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
  served=$(callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$dump" 2>/dev/null |
    awk '/OrvikService::RunSession\(/ && !v {v = $1; gsub(",", "", v)} END {print v + 0}')
  n=$(starts "$dump")
  printf "%5s connections: %8d  (%s sessions; with the idle threads' work %d)\n" "$c" \
    $((${served:-0} / (n > 0 ? n : 1))) "$n" $((total / (n > 0 ? n : 1)))
done
# A resumed session counted on: its row holds more than one request.
answer=$(curl -sf -H "Cookie: $(head -1 "$work/cookies")" "$url")
case "$answer" in "Count: 1" | "") echo "the sessions were not resumed: $answer" >&2; exit 1 ;; esac
if [ "${TOP:-0}" -gt 0 ]; then
  echo "top $TOP by own instructions per session, the last window:"
  # Functions still running at the dump (a thread's entry and its loop) count their callees' cost
  # as their own: those above half the window's total are left out.
  callgrind_annotate --auto=no --threshold=100 "$dump" 2>/dev/null |
    awk -v n="${n:-1}" -v top="$TOP" -v total="$total" '/file:function/ {on = 1; next}
      on && $1 ~ /^[0-9,]+$/ && shown < top {v = $1; gsub(",", "", v); v += 0; if (v > total / 2) next; line = $0;
        sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/ \[.*/, "", line); printf "%8.0f  %s\n", v / n, substr(line, 1, 110); shown++}'
fi
