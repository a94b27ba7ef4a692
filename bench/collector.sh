#!/usr/bin/env bash
# The collector under load: the ostrane program, built optimised, receives
# status reports from simulated agents (build/bench/collector-bench), on
# SQLite and, when a PostgreSQL server is given, on PostgreSQL too. Each run
# has a fresh home (scripts/make-home.sh) whose shipped server.xml gets a free
# loopback port and, for PostgreSQL, the realm url of a scratch database made
# from db/postgresql.sql next to the given one and dropped afterwards (its
# user needs CREATEDB). The agents post as the seed account tavro.
#
# Two modes, each on a server of its own:
#  - throughput: CONNECTIONS connections post for AGENTS agents as fast as
#    the answers come, for DURATION seconds after every agent's first report;
#  - steady: STEADY_AGENTS agents report every PERIOD seconds, for PERIODS
#    periods, on up to STEADY_CONNECTIONS connections.
# Both print per interval and in total reports per second, latency
# percentiles, errors, the server's resident memory and processor use, and
# how long the server stays busy once the load stops (what its operation
# queue still had to write). Targets: 2,000 reports/s on SQLite with a p99
# under 50 ms; 10,000 agents every 30 s without a growing backlog.
#
# Settings (environment): DATABASES ("sqlite postgresql"), MODES
# ("throughput steady"), CONNECTIONS (16), AGENTS (1000), DURATION (30),
# STEADY_AGENTS (10000), PERIOD (30), PERIODS (4), STEADY_CONNECTIONS (128),
# OSTRANE_BENCH_POSTGRESQL_URL (else OSTRANE_TEST_POSTGRESQL_URL) naming a
# PostgreSQL database, PROFILE (1: perf record -g the server during each run
# and print where its time went), KEEP (1: keep the work directory with the
# homes, logs and profiles).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
databases="${DATABASES:-sqlite postgresql}"
modes="${MODES:-throughput steady}"
connections="${CONNECTIONS:-16}"
agents="${AGENTS:-1000}"
duration="${DURATION:-30}"
steady_agents="${STEADY_AGENTS:-10000}"
period="${PERIOD:-30}"
periods="${PERIODS:-4}"
steady_connections="${STEADY_CONNECTIONS:-128}"
postgresql="${OSTRANE_BENCH_POSTGRESQL_URL:-${OSTRANE_TEST_POSTGRESQL_URL:-}}"
profile="${PROFILE:-0}"

cmake -S "$root/bench" -B "$root/build/bench" -G Ninja >/dev/null
ninja -C "$root/build/bench" ostrane collector-bench >/dev/null
bench="$root/build/bench/collector-bench"
program="$root/build/bench/ostrane/src/ostrane"
password="$(sed -n 's/.*{"tavro", "\([^"]*\)"}.*/\1/p' "$root/src/util/DefaultAccounts.hpp")"
if [ -z "$password" ]; then
  echo "collector.sh: no password of the account tavro in src/util/DefaultAccounts.hpp" >&2
  exit 1
fi

work="$(mktemp -d /tmp/ostrane-collector.XXXXXX)"
server_pid=""
scratch_database=""

# True while the process runs (a zombie has ended).
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Ends the server this script started, by force after thirty seconds.
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 300); do
    alive "$server_pid" || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Right after a run the sessions of the stopped server, or an autovacuum
# worker, may take longer to end than the five seconds a forced drop waits
# for them on a loaded machine: it is tried again for a minute.
drop_database() {
  [ -n "$scratch_database" ] || return 0
  local error=""
  for _ in $(seq 20); do
    if error="$(psql -X -q "$postgresql" \
      -c "DROP DATABASE IF EXISTS $scratch_database WITH (FORCE)" 2>&1 >/dev/null)"; then
      scratch_database=""
      return 0
    fi
    sleep 3
  done
  echo "collector.sh: $scratch_database left behind -- $error" >&2
  scratch_database=""
}

cleanup() {
  stop_server
  drop_database
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The scratch database scratch_database on the server of $postgresql, with
# the schema; prints its url.
make_database() {
  psql -X -q -v ON_ERROR_STOP=1 "$postgresql" -c "CREATE DATABASE $scratch_database" >/dev/null
  local url="${postgresql%/*}/$scratch_database"
  psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$root/db/postgresql.sql" >/dev/null
  echo "$url"
}

# Starts the program on a fresh home for the database dialect; sets
# server_pid and port.
start_server() {
  local dialect="$1" name="$2"
  home="$work/$name"
  bash "$root/scripts/make-home.sh" "$home" >/dev/null
  install -m 0755 "$program" "$home/bin/ostrane"
  port="$(free_port)"
  local control="$home/conf/server.xml"
  sed -i "s/port=\"8080\"/port=\"$port\"/" "$control"
  if [ "$dialect" = postgresql ]; then
    local url
    scratch_database="ostrane_collector_$$_${name//-/_}"
    url="$(make_database)"
    # The url holds no character that sed would take for its own.
    sed -i "s|url=\"sqlite:///db/ostrane.db\"|url=\"$url\"|" "$control"
  fi
  grep -q "port=\"$port\"" "$control" || {
    echo "collector.sh: no connector on port 8080 in the shipped server.xml" >&2
    exit 1
  }
  "$home/bin/ostrane" -i start >"$home/logs/ostrane.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/collector" || true)"
    [ "$code" != 000 ] && return 0
    alive "$server_pid" || break
    sleep 0.1
  done
  echo "collector.sh: the server did not start" >&2
  tail -20 "$home/logs/ostrane.out" "$home/logs/error.log" >&2 2>/dev/null || true
  exit 1
}

summary=()
status=0

# One mode on one database.
run() {
  local dialect="$1" mode="$2" name="$1-$2"
  echo
  echo "== $dialect, $mode"
  start_server "$dialect" "$name"
  local arguments=(--port "$port" --password "$password" --pid "$server_pid" --mode "$mode")
  if [ "$mode" = throughput ]; then
    arguments+=(--connections "$connections" --agents "$agents" --duration "$duration")
  else
    arguments+=(--connections "$steady_connections" --agents "$steady_agents" --period "$period"
      --duration "$((period * periods))")
  fi
  local perf_pid=""
  if [ "$profile" = 1 ]; then
    perf record -q -g -p "$server_pid" -o "$work/$name.perf" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local ok=0
  "$bench" "${arguments[@]}" | tee "$work/$name.out" || ok=$?
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    echo "-- where the server's time went ($name)"
    perf report -q -i "$work/$name.perf" --no-children --sort dso,symbol --percent-limit 1 \
      --stdio -g none 2>/dev/null | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' |
      grep -v '^[[:space:]]*$' | head -40 || true
  fi
  if [ "$ok" != 0 ]; then
    status=1
    echo "-- $name: the server's error log"
    tail -20 "$home/logs/error.log" 2>/dev/null || true
  fi
  stop_server
  drop_database
  while IFS= read -r line; do summary+=("$dialect $line"); done < <(
    grep -E '^(first reports|throughput:|steady:|backlog:|server busy|server resident)' \
      "$work/$name.out"
  )
}

for dialect in $databases; do
  if [ "$dialect" = postgresql ] && [ -z "$postgresql" ]; then
    summary+=("postgresql: skipped -- neither OSTRANE_BENCH_POSTGRESQL_URL nor OSTRANE_TEST_POSTGRESQL_URL is set")
    continue
  fi
  for mode in $modes; do run "$dialect" "$mode"; done
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
