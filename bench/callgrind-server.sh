# Sourced by the *-instructions.sh scripts: the server under callgrind behind the stand-in, and the
# windows in which its request threads' instructions are counted. The caller sets `here` and `build`
# and defines load CONNECTIONS SECONDS.

command -v valgrind >/dev/null && command -v callgrind_control >/dev/null || {
  echo "valgrind (callgrind) is needed" >&2
  exit 1
}
command -v wrk >/dev/null || {
  echo "wrk is needed" >&2
  exit 1
}

# Starts the server serving PAGE (a file of bench/server/) and the stand-in in front of it; sets
# work, server (the server's pid), port and pids, and cleans up on exit.
callgrind_server_start() {  # page
  work=$(mktemp -d)
  pids=""
  trap callgrind_server_stop EXIT
  mkdir -p "$work/www" "$work/orvik"
  cp "$here/server/$1" "$work/www/"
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
}

callgrind_server_stop() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# The calls of the functions matching PATTERN in a dump: their "calls=" lines under a call of that name.
callgrind_calls() {  # dump pattern
  awk -v pattern="$2" '/^c?fn=\(/ {id = $1; sub(/^c?fn=/, "", id); if (NF > 1) {name = $0; sub(/^[^ ]* /, "", name); names[id] = name}}
    /^cfn=/ {callee = names[id]}
    /^calls=/ {if (callee ~ pattern) {split($1, c, "="); n += c[2]}; callee = ""}
    END {print n + 0}' "$1"
}

# One window of load at CONNECTIONS for SECONDS, counted from zero; sets dump (the window's profile),
# total (the whole process's instructions) and served (the request threads', RunSession inclusive).
callgrind_window() {  # connections seconds
  callgrind_control -z "$server" >/dev/null 2>&1
  load "$1" "$2" >/dev/null
  sleep 2  # the requests still queued are answered
  callgrind_control -d "$server" >/dev/null 2>&1
  sleep 1
  dump=$(ls -t "$work"/callgrind.* | head -1)
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
  served=$(callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$dump" 2>/dev/null |
    awk '/OrvikService::RunSession\(/ && !v {v = $1; gsub(",", "", v)} END {print v + 0}')
}

# The TOP functions of the last window that cost most by themselves, per one of its N units.
callgrind_top() {  # top n
  # Functions still running at the dump (a thread's entry and its loop) count their callees' cost
  # as their own: those above half the window's total are left out.
  callgrind_annotate --auto=no --threshold=100 "$dump" 2>/dev/null |
    awk -v n="$2" -v top="$1" -v total="$total" '/file:function/ {on = 1; next}
      on && $1 ~ /^[0-9,]+$/ && shown < top {v = $1; gsub(",", "", v); v += 0; if (v > total / 2) next; line = $0;
        sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/ \[.*/, "", line); printf "%8.0f  %s\n", v / n, substr(line, 1, 110); shown++}'
}
