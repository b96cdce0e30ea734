# PHP as the comparisons run it, sourced by every bench script that runs PHP: as its users run it,
# with Debian's php.ini and conf.d, so OPcache is loaded and its optimizer runs over every file a
# script requires; the JIT stays off (Debian's default, pinned here so a local setting cannot turn it
# on). The command line needs opcache.enable_cli=1 for that, which PHP-FPM has by default; code given
# with -r is not optimized, so the scripts run their PHP from files.
#
#   php_cli ARGS...      php-cli with that set-up (php_cmd: the same as an array, for valgrind)
#   php_cli_status       prints "php-cli: PHP 8.2.x, OPcache on (optimizer, JIT off)" or fails the
#                        script: each script prints it as its first line
#   php_fpm_status URL   the same for PHP-FPM from the probe page (server/opcache.php) at URL
php_cmd=(php -d opcache.enable_cli=1 -d opcache.jit=off)
php_cli() { "${php_cmd[@]}" "$@"; }

# What the probe page and the command line print: OPcache's own status, not the settings.
php_opcache_probe='
  $s = function_exists("opcache_get_status") ? opcache_get_status(false) : false;
  if (!is_array($s) || empty($s["opcache_enabled"])) { echo "PHP ", PHP_VERSION, ", no OPcache\n"; return; }
  $jit = !empty($s["jit"]["on"]) ? "JIT on" : "JIT off";
  $opt = intval(ini_get("opcache.optimization_level"), 0) ? "optimizer" : "no optimizer";
  echo "PHP ", PHP_VERSION, ", OPcache on ($opt, $jit)\n";'

php_status_check() {  # side status-line
  case "$2" in
    *"OPcache on (optimizer, JIT off)"*) echo "$1: $2" ;;
    *) echo "$1: PHP is not set up for the comparison (OPcache with its optimizer, JIT off): ${2:-no answer}" >&2
       exit 1 ;;
  esac
}
php_cli_status() { php_status_check php-cli "$(php_cli -r "$php_opcache_probe" 2>&1)"; }
# PHP-FPM may still be starting when its front end answers.
php_fpm_status() {
  local answer="" _
  for _ in $(seq 1 100); do answer=$(curl -sf "$1" 2>/dev/null) && break; sleep 0.1; done
  php_status_check php-fpm "$answer"
}
