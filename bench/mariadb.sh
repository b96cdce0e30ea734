# A MariaDB server of the comparisons' own, sourced by the scripts that read a database through it
# (mariadb-server is a Debian package they install when missing, for the comparison only).
#
#   start_mariadb FOLDER INIT_SQL   starts mariadbd with its data, socket and temporaries in FOLDER (an
#                                   empty folder), runs the statements of INIT_SQL once it is up and
#                                   waits for its socket; sets mariadb_pid, mariadb_port (loopback TCP)
#                                   and mariadb_socket. The caller ends the server (its pid).
#
# The server has no privileges of its own: one user, "bench" (no password, every right), from the
# socket and from 127.0.0.1. Aria tables, no InnoDB, no binary log, no name resolution.
start_mariadb() {  # folder init-sql
  local folder=$1 init=$2 user_arg=() _
  if [ "$(id -u)" -eq 0 ]; then
    chown mysql "$folder"
    user_arg=(--user=mysql)
  fi
  mariadb_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mariadb_socket=$folder/mariadb.sock
  mariadb-install-db --no-defaults --datadir="$folder/data" --tmpdir="$folder" "${user_arg[@]}" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve --innodb=OFF \
    --default-storage-engine=Aria > "$folder/install.log" 2>&1
  {
    echo "CREATE USER 'bench'@'localhost';"
    echo "CREATE USER 'bench'@'127.0.0.1';"
    echo "GRANT ALL PRIVILEGES ON *.* TO 'bench'@'localhost';"
    echo "GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1';"
    cat "$init"
  } > "$folder/init.sql"
  [ "$(id -u)" -eq 0 ] && chown -R mysql "$folder"
  /usr/sbin/mariadbd --no-defaults --datadir="$folder/data" --tmpdir="$folder" "${user_arg[@]}" \
    --bind-address=127.0.0.1 --port="$mariadb_port" --socket="$mariadb_socket" --pid-file="$folder/mariadb.pid" \
    --skip-name-resolve --innodb=OFF --default-storage-engine=Aria --skip-log-bin --init-file="$folder/init.sql" \
    --log-error="$folder/error.log" &
  mariadb_pid=$!
  for _ in $(seq 1 300); do [ -S "$mariadb_socket" ] && break; sleep 0.1; done
  [ -S "$mariadb_socket" ] || { echo "mariadbd did not start" >&2; cat "$folder/error.log" >&2; exit 1; }
}
