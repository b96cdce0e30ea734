#!/usr/bin/env bash
# The image module beside PHP 8.2 with Imagick: 100 times a 2000x2000 PNG is loaded, scaled to 200x200
# and its PNG bytes taken. Orvik runs the page scale.orvik in the server program (the module in its
# module folder) through the stand-in's probe; PHP runs the same loop in php-cli. Both use one
# ImageMagick thread. php-cli and php-imagick are Debian packages installed here for the comparison
# only; without php-imagick the convert command does the same work per process instead. Each side
# prints the median of RUNS timed runs (Orvik: whole requests, after one untimed request).
#
#   bench/image.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-5}

need=()
command -v php >/dev/null 2>&1 || need+=(php-cli)
php -m 2>/dev/null | grep -i '^imagick$' >/dev/null || need+=(php-imagick)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null || true
fi
source "$here/php.sh"
php_cli_status
cmake --build "$build" --target OrvikService orvik-connector image_module >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/OrvikModules"
cp "$build/OrvikModules/image_module.so" "$build/OrvikModules/image_policy.xml" "$work/OrvikModules/"
cp "$here/image/scale.orvik" "$work/www/"
# A picture with detail everywhere, so that the PNG coder has real work.
MAGICK_THREAD_LIMIT=1 convert -size 2000x2000 -seed 7 plasma:fractal -depth 8 "$work/www/bench.png"
export MAGICK_THREAD_LIMIT=1

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

cd "$work"
"$build/server/OrvikService" --runas="$(id -un)" --listenport=0 --docroot="$work/www" --pidfile="$work/orvik.pid" \
  > "$work/console.txt" 2>&1 &
server_pid=$!
for _ in $(seq 1 600); do grep -qs "Listening on" "$work/console.txt" && break; sleep 0.1; done
port=$(sed -n 's/.*Listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/console.txt")
[ -n "$port" ] || { echo "the server did not start" >&2; cat "$work/console.txt" >&2; exit 1; }
grep -q 'Module "image_module.so" loaded successfully.' "$work/console.txt" || { echo "no image module" >&2; exit 1; }
password=$(head -1 "$work/OrvikMySQL/admin.pass")
request() {
  "$build/tools/connector/orvik-connector" probe --server=127.0.0.1:$port --docroot="$work/www" --path=/scale.orvik \
    --user=ADMINISTRATOR --pass="$password" | sed -n '/^== response$/,$p' | tail -1
}
orvik_out=$(request)
times=()
for ((r = 0; r < runs; r++)); do
  t=$(now); out=$(request); times+=("$(echo "$(now) - $t" | bc -l)")
  [ "$out" = "$orvik_out" ] || echo "warning: the page's answers differ: $orvik_out / $out" >&2
done
orvik_s=$(printf '%s\n' "${times[@]}" | median)

if php -m 2>/dev/null | grep -i '^imagick$' >/dev/null; then
  peer="PHP 8.2 + Imagick"
  php_out=$(php_cli -r '
    require $argv[1];
    Imagick::setResourceLimit(Imagick::RESOURCETYPE_THREAD, 1);
    page($argv[2]);
    $times = [];
    for ($r = 0; $r < (int)$argv[3]; $r++) { $t = hrtime(true); $out = page($argv[2]); $times[] = (hrtime(true) - $t) / 1e9; }
    sort($times);
    printf("%.6f\n%d\n", $times[intdiv(count($times) - 1, 2)], $out);
  ' "$here/image/scale.php" "$work/www/bench.png" "$runs")
  peer_s=$(echo "$php_out" | head -1)
  peer_out=$(echo "$php_out" | sed -n 2p)
else
  peer="convert command (no php-imagick)"
  times=()
  for ((r = 0; r < runs; r++)); do
    t=$(now); peer_out=0
    for ((n = 0; n < 100; n++)); do
      size=$(convert "$work/www/bench.png" -scale 200x200 png:- | wc -c)
      peer_out=$((peer_out + size))
    done
    times+=("$(echo "$(now) - $t" | bc -l)")
  done
  peer_s=$(printf '%s\n' "${times[@]}" | median)
fi

echo "2000x2000 PNG -> 200x200 PNG bytes, 100 times; one ImageMagick thread; median of $runs runs"
printf "%-36s %10s  (%s bytes of PNG)\n" "side" "seconds" "total"
printf "%-36s %10.3f  (%s)\n" "Orvik image module (server)" "$orvik_s" "$orvik_out"
printf "%-36s %10.3f  (%s)\n" "$peer" "$peer_s" "$peer_out"
printf "%-36s %9.2fx  (target <= 1.10x)\n" "ratio Orvik / peer" "$(echo "$orvik_s / $peer_s" | bc -l)"
