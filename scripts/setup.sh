#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent and quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libmariadbd-dev libicu-dev libpcre2-dev libxml2-dev libxslt1-dev libcurl4-openssl-dev
  libssl-dev zlib1g-dev libmagickcore-6.q16-dev libmagickwand-6.q16-dev imagemagick fonts-urw-base35
  openssl python3-pyftpdlib clang libclang-rt-14-dev
  libmicrohttpd-dev
  mariadb-server
  chromium
  nginx-light logrotate  # programs.guide runs the guide's reverse proxy and log rotation through them
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The service user: the server, started as root, switches to "orvik" (and stays root without it), and
# scripts/serve.sh gives it the working folder's private parts.
if [ "$(id -u)" -eq 0 ] && ! id orvik >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin orvik
fi
