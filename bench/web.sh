#!/usr/bin/env bash
# The web interface's JSON endpoints under load: the ostrane program, built
# optimised, on a fresh home (scripts/make-home.sh) whose database, SQLite
# and, when a PostgreSQL server is given, a scratch PostgreSQL database made
# from db/postgresql.sql next to the given one (its user needs CREATEDB) and
# dropped afterwards, is seeded with HOSTS hosts of 20 services, each service
# with two aggregate statistics, and for WEEK_HOSTS of them a week of minute
# values of one statistic (with the 2-minute to 4-hour levels made from them,
# as the store would have written). USERS simulated users
# (build/bench/web-bench), each signed in through the login form with a
# session of its own, ask as fast as the answers come for:
#  - status list: the host list, a page of 50 hosts, every page in turn
#    ("/status/hosts/list?results=50&startindex=...");
#  - status list while agents report: the same while AGENTS simulated agents
#    (build/bench/collector-bench, steady mode, as the seed account tavro)
#    report every 30 s, each for a host of its own that its first report
#    makes; the users begin once the agents' first period is over, so that
#    they meet reports that change hosts already listed. The agents' own
#    figures follow;
#  - analytics week/1m: one host's statistic over the last week at minute
#    resolution, about 10,000 points ("/reports/analytics/get?range=4&level=1"
#    with the host, service and statistic type);
#  - analytics week: the same week at the range's own level (4 hours).
# Each prints answers per second and latency percentiles per interval and in
# total; the summary adds the server's resident memory and the machine's load
# average before and after. Targets: status list p99 < 20 ms, analytics
# week/1m p99 < 50 ms.
#
# Settings (environment): DATABASES ("sqlite postgresql"), HOSTS (10000),
# WEEK_HOSTS (100), USERS (16), DURATION (20 s per load), WARMUP (3 s), LOADS
# ("status agents week1m week"), AGENTS (10000),
# OSTRANE_BENCH_POSTGRESQL_URL (else
# OSTRANE_TEST_POSTGRESQL_URL) naming a PostgreSQL database, JOBS (ninja's
# parallel jobs for the build; its default when unset), PROFILE (1: perf
# record -e cpu-clock -g the server during each load and print where its time
# went), KEEP (1: keep the work directory with the homes, logs and profiles).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
hosts="${HOSTS:-10000}"
week_hosts="${WEEK_HOSTS:-100}"
users="${USERS:-16}"
duration="${DURATION:-20}"
warmup="${WARMUP:-3}"
loads="${LOADS:-status agents week1m week}"
agents="${AGENTS:-10000}"
period=30
profile="${PROFILE:-0}"
databases="${DATABASES:-sqlite postgresql}"
postgresql="${OSTRANE_BENCH_POSTGRESQL_URL:-${OSTRANE_TEST_POSTGRESQL_URL:-}}"
if [ "$week_hosts" -gt "$hosts" ]; then week_hosts="$hosts"; fi

cmake -S "$root/bench" -B "$root/build/bench" -G Ninja >/dev/null
ninja -C "$root/build/bench" ${JOBS:+-j "$JOBS"} ostrane web-bench collector-bench >/dev/null
bench="$root/build/bench/web-bench"
collector="$root/build/bench/collector-bench"
program="$root/build/bench/ostrane/src/ostrane"
password="$(sed -n 's/.*{"admin", "\([^"]*\)"}.*/\1/p' "$root/src/util/DefaultAccounts.hpp")"
if [ -z "$password" ]; then
  echo "web.sh: no password of the account admin in src/util/DefaultAccounts.hpp" >&2
  exit 1
fi
agent_password="$(sed -n 's/.*{"tavro", "\([^"]*\)"}.*/\1/p' "$root/src/util/DefaultAccounts.hpp")"
if [ -z "$agent_password" ]; then
  echo "web.sh: no password of the account tavro in src/util/DefaultAccounts.hpp" >&2
  exit 1
fi

work="$(mktemp -d /tmp/ostrane-web.XXXXXX)"
server_pid=""
agents_pid=""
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

# Ends the agents this script started.
stop_agents() {
  [ -n "$agents_pid" ] || return 0
  kill "$agents_pid" 2>/dev/null || true
  wait "$agents_pid" 2>/dev/null || true
  agents_pid=""
}

cleanup() {
  stop_agents
  stop_server
  drop_database
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# Seconds since a time of date +%s.%N.
elapsed() { awk -v since="$1" -v now="$(date +%s.%N)" 'BEGIN { print now - since }'; }

# Ids by range: names of hosts 1000000 + i and of the 20 services 900000 + j,
# hosts 2000000 + i, services 3000000 + s, statistics 5000000 + 2 s + k, with
# s = 20 (i - 1) + j the service's number. Service 0 of a host is its system
# service (type 5) with cpu user (type 1) and memory (type 4); the others are
# processes (type 3) with cpu (type 8) and memory (type 10). The statements
# are the same on SQLite and PostgreSQL.
seed_sql() {
  local now="$1"
  local minute=$((now - now % 60))
  cat <<SQL
BEGIN;
UPDATE ostrane SET welcome=0, checktavroversion=0, checkostraneversion=0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $hosts)
INSERT INTO name (id, name)
SELECT 1000000 + i, 'host-' || substr('0000' || i, length('0000' || i) - 4) FROM n;
WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j < 19)
INSERT INTO name (id, name) SELECT 900000 + j, 'service-' || j FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $hosts)
INSERT INTO host (id, created_at, updated_at, incarnation, status, statusmodified,
  statusheartbeat, nameid, tavroid, ipaddrin, portin, poll, startdelay, serviceup, servicedown,
  version, platformname, platformrelease, platformversion, platformmachine, platformcpu,
  platformmemory, platformswap, platformuptime, description)
SELECT 2000000 + i, $now, $now, $now - 86400, 0, $now, 1, 1000000 + i, 'bench-agent-' || i,
  '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 2812, 30, 0,
  CASE WHEN i % 3 = 0 THEN 19 ELSE 20 END, CASE WHEN i % 3 = 0 THEN 1 ELSE 0 END, '5.34',
  'Linux', '6.1.0', '#1 SMP', 'x86_64', 4, 16777216, 2097152, 86400 + i, '' FROM n;
WITH RECURSIVE n(s) AS (SELECT 0 UNION ALL SELECT s + 1 FROM n WHERE s < $hosts * 20 - 1)
INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, statushint, type,
  monitoringstate, monitoringmode, onreboot, statusmodified, everytype, everycyclenumber,
  everycyclecounter)
SELECT 3000000 + s, $now, $now, 900000 + s % 20, 2000001 + s / 20, 0, 0,
  CASE WHEN s % 20 = 0 THEN 5 ELSE 3 END, 1, 0, 0, $now, 0, 0, 0 FROM n;
WITH RECURSIVE n(t) AS (SELECT 0 UNION ALL SELECT t + 1 FROM n WHERE t < $hosts * 40 - 1)
INSERT INTO statistics (id, serviceid, type, datatype, descriptor)
SELECT 5000000 + t, 3000000 + t / 2,
  CASE WHEN t / 2 % 20 = 0 THEN (CASE t % 2 WHEN 0 THEN 1 ELSE 4 END)
       ELSE (CASE t % 2 WHEN 0 THEN 8 ELSE 10 END) END, 6, '' FROM n;
WITH RECURSIVE h(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM h WHERE i < $week_hosts),
  m(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM m WHERE k < 10080)
INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count)
SELECT 5000000 + 40 * (i - 1), $minute - 60 * k, ((k * 37 + i * 11) % 1000) / 10.0, 4
FROM h, m;
SQL
  # The coarser levels a store of each would have written.
  local level width
  for level in 2m:120 15m:900 30m:1800 1h:3600 2h:7200 4h:14400; do
    width="${level#*:}"
    echo "INSERT INTO statistics_aggregate_${level%:*} (statisticsid, collectedsec, value_avg, count)
      SELECT statisticsid, collectedsec - collectedsec % $width, AVG(value_avg), SUM(count)
      FROM statistics_aggregate_1m GROUP BY statisticsid, collectedsec - collectedsec % $width;"
  done
  echo "COMMIT;"
}

drop_database() {
  [ -n "$scratch_database" ] || return 0
  psql -X -q "$postgresql" -c "DROP DATABASE IF EXISTS $scratch_database WITH (FORCE)" \
    >/dev/null || echo "web.sh: $scratch_database left behind" >&2
  scratch_database=""
}

# A fresh home for the dialect in $home with the seeded database, its
# connector on a free port ($port).
make_home() {
  local dialect="$1"
  home="$work/$dialect"
  bash "$root/scripts/make-home.sh" "$home" >/dev/null
  install -m 0755 "$program" "$home/bin/ostrane"
  port="$(free_port)"
  local control="$home/conf/server.xml"
  sed -i "s/port=\"8080\"/port=\"$port\"/" "$control"
  grep -q "port=\"$port\"" "$control" || {
    echo "web.sh: no connector on port 8080 in the shipped server.xml" >&2
    exit 1
  }
  local now started
  now="$(date +%s)"
  echo "== $dialect: seeding $hosts hosts of 20 services, a week of minutes for $week_hosts of them"
  started="$(date +%s.%N)"
  if [ "$dialect" = postgresql ]; then
    scratch_database="ostrane_web_$$"
    psql -X -q -v ON_ERROR_STOP=1 "$postgresql" -c "CREATE DATABASE $scratch_database" >/dev/null
    local url="${postgresql%/*}/$scratch_database"
    psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$root/db/postgresql.sql" >/dev/null
    seed_sql "$now" | psql -X -q -v ON_ERROR_STOP=1 "$url" >/dev/null
    # Vacuumed as autovacuum would have done over the week the rows stand
    # for: the visibility map lets a series be read from its index alone.
    psql -X -q "$url" -c "VACUUM (ANALYZE) name, host, service, statistics, statistics_aggregate_1m,
      statistics_aggregate_2m, statistics_aggregate_15m, statistics_aggregate_30m,
      statistics_aggregate_1h, statistics_aggregate_2h, statistics_aggregate_4h" >/dev/null
    # The url holds no character that sed would take for its own.
    sed -i "s|url=\"sqlite:///db/ostrane.db\"|url=\"$url\"|" "$control"
  else
    { echo "PRAGMA journal_mode=WAL;"; seed_sql "$now"; } |
      sqlite3 -bail "$home/db/ostrane.db" >/dev/null
  fi
  printf 'seeded in %.1f s\n' "$(elapsed "$started")"
}

# Starts the program on the seeded home; sets server_pid.
start_server() {
  "$home/bin/ostrane" -i start >"$home/logs/ostrane.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1200); do
    code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/login.html" || true)"
    [ "$code" != 000 ] && return 0
    alive "$server_pid" || break
    sleep 0.1
  done
  echo "web.sh: the server did not start" >&2
  tail -20 "$home/logs/ostrane.out" "$home/logs/error.log" >&2 2>/dev/null || true
  exit 1
}

# The paths of each load, one request a line.
for ((start = 0; start < hosts; start += 50)); do
  echo "/status/hosts/list?results=50&startindex=$start"
done >"$work/status.paths"
for ((i = 1; i <= week_hosts; i++)); do
  echo "/reports/analytics/get?hostid=$((2000000 + i))&serviceid=$((3000000 + 20 * (i - 1)))&statisticstype=1&range=4&level=1"
done >"$work/week1m.paths"
sed 's/&level=1$//' "$work/week1m.paths" >"$work/week.paths"

load_before="$(load_average)"
summary=()
status=0

# Every load on one database.
run() {
  local dialect="$1" started rss
  make_home "$dialect"
  echo "== $dialect: starting the server (load average $(load_average))"
  started="$(date +%s.%N)"
  start_server
  printf 'answering after %.1f s\n' "$(elapsed "$started")"
  local load name perf_pid ok paths
  for load in $loads; do
    paths="$load"
    case "$load" in
      status) name="status list" ;;
      agents)
        name="status list while agents report"
        paths=status
        ;;
      week1m) name="analytics week/1m" ;;
      week) name="analytics week" ;;
      *) echo "web.sh: no load $load" >&2; exit 2 ;;
    esac
    echo
    echo "== $dialect: $name, $users users (load average $(load_average))"
    if [ "$load" = agents ]; then
      # Their first period makes their hosts; they report until shortly
      # after the users stop.
      "$collector" --port "$port" --password "$agent_password" --pid "$server_pid" \
        --mode steady --agents "$agents" --period "$period" \
        --duration "$((period + warmup + duration + 15))" --drain-limit 30 \
        >"$work/$dialect-agents.collector.out" 2>&1 &
      agents_pid=$!
      sleep "$period"
    fi
    perf_pid=""
    if [ "$profile" = 1 ]; then
      perf record -q -e cpu-clock -g -p "$server_pid" -o "$work/$dialect-$load.perf" \
        >/dev/null 2>&1 &
      perf_pid=$!
    fi
    ok=0
    "$bench" --port "$port" --password "$password" --paths "$work/$paths.paths" \
      --users "$users" --duration "$duration" --warmup "$warmup" --name "$name" \
      --pid "$server_pid" |
      tee "$work/$dialect-$load.out" || ok=$?
    if [ -n "$perf_pid" ]; then
      kill -INT "$perf_pid" 2>/dev/null || true
      wait "$perf_pid" 2>/dev/null || true
      echo "-- where the server's time went ($name)"
      perf report -q -i "$work/$dialect-$load.perf" --no-children --sort dso,symbol \
        --percent-limit 1 --stdio -g none 2>/dev/null |
        sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' | grep -v '^[[:space:]]*$' |
        head -40 || true
    fi
    if [ -n "$agents_pid" ]; then
      wait "$agents_pid" 2>/dev/null || true
      agents_pid=""
      echo "-- the agents ($agents every $period s)"
      grep -E '^(steady|backlog|generator)' "$work/$dialect-agents.collector.out" || true
      while IFS= read -r line; do summary+=("$dialect agents' $line"); done < <(
        grep -E '^steady:' "$work/$dialect-agents.collector.out"
      )
    fi
    if [ "$ok" != 0 ]; then
      status=1
      echo "-- $name: the server's error log"
      tail -20 "$home/logs/error.log" 2>/dev/null || true
    fi
    while IFS= read -r line; do summary+=("$dialect $line"); done < <(
      grep -E "^$name:" "$work/$dialect-$load.out"
    )
  done
  rss="$(awk '/^VmRSS/ {print $2, $3}' "/proc/$server_pid/status" 2>/dev/null || echo unknown)"
  summary+=("$dialect server resident memory at the end: $rss")
  stop_server
  drop_database
}

for dialect in $databases; do
  if [ "$dialect" = postgresql ] && [ -z "$postgresql" ]; then
    summary+=("postgresql: skipped -- neither OSTRANE_BENCH_POSTGRESQL_URL nor OSTRANE_TEST_POSTGRESQL_URL is set")
    continue
  fi
  run "$dialect"
done

echo
echo "== summary ($(nproc) processors; load average $load_before before, $(load_average) after)"
printf '%s\n' "${summary[@]}"
echo "targets: status list p99 < 20 ms, analytics week/1m p99 < 50 ms"
exit "$status"
