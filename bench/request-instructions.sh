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
. "$here/callgrind-server.sh"
callgrind_server_start "$page"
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

echo "instructions per request of $page${COOKIE:+ with a cookie} (callgrind, the request threads, ${seconds} s windows)"
for c in $connection_counts; do
  callgrind_window "$c" "$seconds"
  n=$(callgrind_calls "$dump" 'OrvikService::RunSession[(]')
  printf "%5s connections: %8d  (%s requests; with the idle threads' work %d)\n" "$c" \
    $((${served:-0} / (n > 0 ? n : 1))) "$n" $((total / (n > 0 ? n : 1)))
done
if [ "${TOP:-0}" -gt 0 ]; then
  echo "top $TOP by own instructions per request, the last window:"
  callgrind_top "$TOP" "${n:-1}"
fi
if [ -n "${KEEP:-}" ]; then cp "$dump" "$KEEP"; fi
