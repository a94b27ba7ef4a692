#!/usr/bin/env bash
# Starts or stops throwaway PostgreSQL and MariaDB servers for the database
# tests, each in its own temporary directory on 127.0.0.1 and a free port,
# with a test database and a user that may make further databases for the
# tests (those named ostrane_* on MariaDB). Nothing else is loaded.
#
#   scripts/test-databases.sh start   prints the export lines of
#                                     OSTRANE_TEST_POSTGRESQL_URL and
#                                     OSTRANE_TEST_MYSQL_URL (eval them)
#   scripts/test-databases.sh stop    stops both and removes their files
#
# The state lives in $OSTRANE_TEST_DATABASES (default /tmp/ostrane-test-databases).
# Run as root, the servers run as the user nobody.
set -euo pipefail

state=${OSTRANE_TEST_DATABASES:-/tmp/ostrane-test-databases}
pgbin=${OSTRANE_PGBIN:-/usr/lib/postgresql/15/bin}
password=ostrane-test

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_postgresql() {
  local dir=$state/postgresql port
  port=$(free_port)
  mkdir -p "$dir"
  printf '%s\n' "$password" >"$state/pwfile"
  chmod 644 "$state/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R nobody "$dir"
  as_server "$pgbin/initdb" -D "$dir/data" -U postgres -A scram-sha-256 --pwfile="$state/pwfile" \
    -E UTF8 --locale=C.UTF-8 >"$state/postgresql-initdb.log" 2>&1
  as_server "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off" start >/dev/null
  PGPASSWORD=$password psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres \
    -d postgres >/dev/null <<SQL
CREATE USER ostrane PASSWORD '$password' CREATEDB;
CREATE DATABASE ostrane_test OWNER ostrane ENCODING 'UTF8';
SQL
  echo "postgresql://ostrane:$password@127.0.0.1:$port/ostrane_test" >"$state/postgresql.url"
}

start_mariadb() {
  local dir=$state/mariadb port user=()
  port=$(free_port)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$dir"
    user=(--user=nobody)
  fi
  mariadb-install-db --no-defaults "${user[@]}" --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db >"$state/mariadb-install.log" 2>&1
  as_server mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --bind-address=127.0.0.1 --port="$port" \
    --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --log-error="$dir/server.log" >/dev/null 2>&1 &
  for _ in $(seq 600); do
    [ -S "$dir/mysqld.sock" ] && mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e 'SELECT 1' \
      >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -S "$dir/mysqld.sock" -u root <<SQL
CREATE DATABASE ostrane_test CHARACTER SET utf8mb4;
CREATE USER 'ostrane'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'ostrane'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON \`ostrane\\_%\`.* TO 'ostrane'@'127.0.0.1';
GRANT ALL ON \`ostrane\\_%\`.* TO 'ostrane'@'localhost';
SQL
  echo "mysql://ostrane:$password@127.0.0.1:$port/ostrane_test" >"$state/mysql.url"
}

stop() {
  if [ -d "$state/postgresql/data" ]; then
    as_server "$pgbin/pg_ctl" -D "$state/postgresql/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ -f "$state/mariadb/mysqld.pid" ]; then
    local pid
    pid=$(cat "$state/mariadb/mysqld.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$state"
}

case "${1:-}" in
  start)
    stop
    mkdir -p "$state"
    chmod 755 "$state"
    start_postgresql
    start_mariadb
    echo "export OSTRANE_TEST_POSTGRESQL_URL='$(cat "$state/postgresql.url")'"
    echo "export OSTRANE_TEST_MYSQL_URL='$(cat "$state/mysql.url")'"
    ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
