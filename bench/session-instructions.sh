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
. "$here/callgrind-server.sh"
callgrind_server_start session.orvik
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

echo "instructions per resumed session (callgrind, the request threads, ${seconds} s windows)"
for c in $connection_counts; do
  callgrind_window "$c" "$seconds"
  n=$(callgrind_calls "$dump" 'SessionStart[(]void[*], int[)]')
  printf "%5s connections: %8d  (%s sessions; with the idle threads' work %d)\n" "$c" \
    $((${served:-0} / (n > 0 ? n : 1))) "$n" $((total / (n > 0 ? n : 1)))
done
# A resumed session counted on: its row holds more than one request.
answer=$(curl -sf -H "Cookie: $(head -1 "$work/cookies")" "$url")
case "$answer" in "Count: 1" | "") echo "the sessions were not resumed: $answer" >&2; exit 1 ;; esac
if [ "${TOP:-0}" -gt 0 ]; then
  echo "top $TOP by own instructions per session, the last window:"
  callgrind_top "$TOP" "${n:-1}"
fi
