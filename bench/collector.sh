#!/usr/bin/env bash
# The collector under load: the ostrane program, built optimised, receives
# status reports from simulated agents (build/bench/collector-bench), on
# SQLite and on PostgreSQL. Each run has a fresh home (scripts/make-home.sh)
# whose shipped server.xml gets a free loopback port and, for PostgreSQL, the
# realm url of a scratch database made from db/postgresql.sql next to the
# given one and dropped afterwards (its user needs CREATEDB). The PostgreSQL
# server is the bench's own, made in its work directory with the settings a
# new installation has (every commit synced to disk), unless one is given; a
# given server must have fsync and synchronous_commit on too, so that the
# figures are those of a server as installed (the test databases' server has
# fsync off). The agents post as the seed account tavro.
#
# Three modes, each on a server of its own:
#  - throughput: CONNECTIONS connections post for AGENTS agents as fast as
#    the answers come, for DURATION seconds after every agent's first report;
#  - steady: STEADY_AGENTS agents report every PERIOD seconds, for PERIODS
#    periods, on up to STEADY_CONNECTIONS connections;
#  - burst: BURST agents, once their hosts are made, send a report with an
#    event each, all at once on BURST_CONNECTIONS connections (one an agent),
#    as after an outage that every agent saw; the line "burst:" gives how
#    long the server took for them all. Targets: on PostgreSQL within twice
#    SQLite's time, and with browsers their p99 under 100 ms meanwhile.
# Both print per interval and in total reports per second, latency
# percentiles, errors, the server's resident memory and processor use, and
# how long the server stays busy once the load stops (what its operation
# queue still had to write); after each run the line "stop:" gives how long
# the server's stop took and what its store of the statistics' unfinished
# timeframes wrote in how long. Targets: 2,000 reports/s on SQLite with a p99
# under 50 ms; 10,000 agents every 30 s without a growing backlog.
#
# With BROWSERS users the whole server is under load: once every agent's host
# is in the database (after the first reports; in the steady mode after the
# first period; in the burst mode for BURST_BROWSE seconds, the burst going
# off 3 s in, once they have signed in), that many users of build/bench/web-bench, signed in as admin
# through the login form, ask as fast as the answers come for what an
# operator looks at: the dashboard's JSON, a page of the status list, a host
# of the agents in detail, the events list (all events: the agents raise
# none that stays active) and the analytics of that host (the host page's
# hour and the analytics page's day), until shortly before the agents stop.
# Their answers per second and latency, in total and per group, follow the
# agents' figures.
#
# The agents raise an event in about one report in EVENT_EVERY (each agent's
# first process failing and recovering by turns); with PROGRAM_RULE=1 the
# database has, before the start, a rule that runs the program "true" for
# every event, so that a burst of events (EVENT_EVERY=1: every report) shows
# what alert programs cost the collector.
#
# Mode programs (not among the default MODES; see the block that runs it):
# before the start, QUEUED_PROGRAMS (2000) events each have a due row of a
# rule that runs "true", as a burst of alerts leaves them; the bench prints
# how long after the server answers the queue takes to drain, at the shipped
# bound of alert programs (8). Target: 2,000 runs within 30 s.
#
# Settings (environment): DATABASES ("sqlite postgresql"), MODES
# ("throughput steady"; "burst" too on request), CONNECTIONS (16), AGENTS
# (1000), DURATION (30), STEADY_AGENTS (10000), PERIOD (30), PERIODS (4),
# STEADY_CONNECTIONS (128), BURST (2000), BURST_CONNECTIONS (BURST),
# BURST_BROWSE (10), PORTS (a range "first-last" of the ports to use),
# STOP_WAIT (300: seconds a stop may take before the server is killed),
# BROWSERS (0: the agents alone), EVENT_EVERY (50), PROGRAM_RULE (0),
# OSTRANE_BENCH_POSTGRESQL_URL naming a PostgreSQL database (else the bench
# starts its own, on PGPORT or a free port, from PGBIN:
# /usr/lib/postgresql/15/bin), PROFILE (1: perf record -g the server during each run
# and print where its time went), KEEP (1: keep the work directory with the
# homes, logs and profiles), RESTART (0; in seconds: after the throughput
# mode the server is stopped and started again on the same home and database,
# and the same agents post for that long once each has reported again; the
# lines "restart first reports" and "restart throughput:" give the first
# reports after the start and the rest; target, with 2,000 agents: on
# PostgreSQL at least half SQLite's reports a second and no answer over 5 s,
# before the restart and for the first minute after it).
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
postgresql="${OSTRANE_BENCH_POSTGRESQL_URL:-}"
pgbin="${PGBIN:-/usr/lib/postgresql/15/bin}"
profile="${PROFILE:-0}"
browsers="${BROWSERS:-0}"
event_every="${EVENT_EVERY:-50}"
program_rule="${PROGRAM_RULE:-0}"
stop_wait="${STOP_WAIT:-300}"
restart="${RESTART:-0}"
# The burst mode's.
burst="${BURST:-2000}"
burst_connections="${BURST_CONNECTIONS:-$burst}"
burst_browse="${BURST_BROWSE:-10}"

cmake -S "$root/bench" -B "$root/build/bench" -G Ninja >/dev/null
ninja -C "$root/build/bench" ostrane collector-bench web-bench >/dev/null
bench="$root/build/bench/collector-bench"
web_bench="$root/build/bench/web-bench"
# OSTRANE_PROGRAM: another build of the program, as for comparing two.
program="${OSTRANE_PROGRAM:-$root/build/bench/ostrane/src/ostrane}"
password="$(sed -n 's/.*{"tavro", "\([^"]*\)"}.*/\1/p' "$root/src/util/DefaultAccounts.hpp")"
if [ -z "$password" ]; then
  echo "collector.sh: no password of the account tavro in src/util/DefaultAccounts.hpp" >&2
  exit 1
fi
if [ "$browsers" -gt 0 ]; then
  admin_password="$(sed -n 's/.*{"admin", "\([^"]*\)"}.*/\1/p' "$root/src/util/DefaultAccounts.hpp")"
  if [ -z "$admin_password" ]; then
    echo "collector.sh: no password of the account admin in src/util/DefaultAccounts.hpp" >&2
    exit 1
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/ostrane-collector.XXXXXX")"
server_pid=""
scratch_database=""
url=""
own_postgresql=""

# True while the process runs (a zombie has ended).
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Ends the server this script started, by force after STOP_WAIT seconds.
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq $((stop_wait * 10))); do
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
  if [ -n "$own_postgresql" ]; then
    as_postgres "$pgbin/pg_ctl" -D "$own_postgresql/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A free loopback port: any, or one of PORTS ("first-last") when set, on a
# machine whose users keep to ranges of their own.
free_port() {
  python3 - "${PORTS:-0-0}" <<'PY'
import random, socket, sys
first, last = map(int, sys.argv[1].split("-"))
for port in random.sample(range(first, last + 1), last - first + 1):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(s.getsockname()[1])
    break
PY
}

# Runs a command as the owner of the bench's own PostgreSQL server, which
# refuses to run as root.
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

# Starts the bench's own PostgreSQL server in the work directory, with the
# durability of a new installation; sets postgresql to its url.
start_postgresql() {
  own_postgresql="$work/postgresql"
  local port="${PGPORT:-$(free_port)}"
  mkdir -p "$own_postgresql"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$work"
    chown nobody "$own_postgresql"
  fi
  as_postgres "$pgbin/initdb" -D "$own_postgresql/data" -U ostrane -A trust -E UTF8 \
    --locale=C.UTF-8 >"$own_postgresql/initdb.log" 2>&1
  as_postgres "$pgbin/pg_ctl" -D "$own_postgresql/data" -l "$own_postgresql/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $own_postgresql" start >/dev/null
  postgresql="postgresql://ostrane@127.0.0.1:$port/postgres"
}

# False, with the reason, when the server of $postgresql does not sync its
# commits to disk as an installed one does.
durable() {
  local setting value
  for setting in fsync synchronous_commit; do
    value="$(psql -X -q -At "$postgresql" -c "SHOW $setting")"
    if [ "$value" != on ]; then
      echo "collector.sh: the PostgreSQL server has $setting $value, not on as installed" >&2
      return 1
    fi
  done
}

# The scratch database scratch_database on the server of $postgresql, with
# the schema; prints its url.
make_database() {
  psql -X -q -v ON_ERROR_STOP=1 "$postgresql" -c "CREATE DATABASE $scratch_database" >/dev/null
  local url="${postgresql%/*}/$scratch_database"
  psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$root/db/postgresql.sql" >/dev/null
  echo "$url"
}

# A statement on the database of the running server's home; prints the rows.
query() {
  if [ -n "$url" ]; then
    psql -X -q -At -v ON_ERROR_STOP=1 "$url" -c "$1"
  else
    sqlite3 -bail -cmd ".timeout 10000" "$home/db/ostrane.db" "$1"
  fi
}

# Starts the program on a fresh home for the database dialect; sets
# server_pid and port.
start_server() {
  local dialect="$1" name="$2"
  url=""
  home="$work/$name"
  bash "$root/scripts/make-home.sh" "$home" >/dev/null
  install -m 0755 "$program" "$home/bin/ostrane"
  port="$(free_port)"
  local control="$home/conf/server.xml"
  sed -i "s/port=\"8080\"/port=\"$port\"/" "$control"
  if [ "$dialect" = postgresql ]; then
    scratch_database="ostrane_collector_$$_${name//-/_}"
    url="$(make_database)"
    # The url holds no character that sed would take for its own.
    sed -i "s|url=\"sqlite:///db/ostrane.db\"|url=\"$url\"|" "$control"
  fi
  grep -q "port=\"$port\"" "$control" || {
    echo "collector.sh: no connector on port 8080 in the shipped server.xml" >&2
    exit 1
  }
  # The first run would send the browsers' first request to the welcome pages.
  if [ "$browsers" -gt 0 ]; then query "UPDATE ostrane SET welcome=0" >/dev/null; fi
  if [ "$program_rule" = 1 ]; then
    query "INSERT INTO rule (id, created_at, updated_at, description, active, operator)
      VALUES (9001, 0, 0, 'every event runs true', 1, 0);
      INSERT INTO rulerow (id, ruleid) VALUES (9001, 9001);
      INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (9001, 9001, 4, 0, -1);
      INSERT INTO actionrowtarget (actionrowid, target) VALUES (9001, 'true');" >/dev/null
  fi
  # Mode programs: its queued rows.
  if [ -n "${programs_sql:-}" ]; then query "$programs_sql" >/dev/null; fi
  launch_server
}

# Starts the program on the home that start_server made, as it stands; sets
# server_pid.
launch_server() {
  "$home/bin/ostrane" -i start >>"$home/logs/ostrane.out" 2>&1 &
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

# Milliseconds since the epoch.
now_ms() { echo "$((${EPOCHREALTIME/./} / 1000))"; }

# The browsers of the run name while its agents (agents_pid) report: once
# every agent's host is in the database, web-bench asks for the pages' JSON
# until a few seconds before the agents stop, so that their figures and the
# server's drain afterwards are the agents' own. Its output, or why it did
# not run, goes to $work/$name.web.out; false when it did not run or an
# answer was bad.
browse() {
  local mode="$1" name="$2" agents_pid="$3" begins hosts length
  local out="$work/$name.web.out"
  if [ "$mode" = throughput ]; then
    begins='^first reports'
    hosts="$agents"
    length="$duration"
  elif [ "$mode" = burst ]; then
    begins='^first reports'
    hosts="$burst"
    # Time enough to wait for the hosts; the browsing itself lasts
    # burst_browse seconds.
    length=300
  else
    begins='^machine:'
    hosts="$steady_agents"
    length="$((period * periods))"
  fi
  until grep -q "$begins" "$work/$name.out" 2>/dev/null; do
    if ! alive "$agents_pid"; then
      echo "$mode browsers: not run -- the agents ended before their load began" >"$out"
      return 1
    fi
    sleep 0.1
  done
  local ends=$(($(now_ms) + length * 1000)) count
  # Answered reports may still wait in the server's operation queue.
  for (( ; ; )); do
    count="$(query "SELECT COUNT(*) FROM host" 2>/dev/null || true)"
    [ "${count:-0}" -ge "$hosts" ] && break
    if [ "$(now_ms)" -ge $((ends - 10000)) ]; then
      echo "$mode browsers: not run -- ${count:-no} hosts of $hosts in the database" >"$out"
      return 1
    fi
    sleep 1
  done
  query "SELECT id FROM host ORDER BY id" |
    awk -v pages=$(((hosts + 49) / 50)) '{
      print "dashboard\t/status/hosts/summary"
      print "dashboard\t/status/hosts/list?led=0&led=1&results=10&sort=led&dir=asc"
      print "dashboard\t/reports/events/list?results=6"
      print "dashboard\t/reports/events/summary"
      print "status list\t/status/hosts/list?results=50&startindex=" (NR - 1) % pages * 50
      print "host detail\t/status/hosts/get?id=" $1
      print "events list\t/reports/events/list?active=all"
      print "analytics\t/reports/analytics/get?hostid=" $1 "&range=2"
      print "analytics\t/reports/analytics/get?hostid=" $1 "&range=3"
    }' >"$work/$name.paths"
  if [ "$mode" = burst ]; then
    # The burst goes off once the browsers have signed in and warmed up.
    "$web_bench" --port "$port" --password "$admin_password" --paths "$work/$name.paths" \
      --users "$browsers" --duration "$burst_browse" --warmup 1 --interval 1 \
      --name "$mode browsers" >"$out" 2>&1 &
    local web_pid=$!
    sleep 3
    touch "$work/$name.go"
    wait "$web_pid"
    return
  fi
  # Signing in, slow under load, and a second's warm-up come first.
  local seconds=$(((ends - $(now_ms)) / 1000 - 5))
  if [ "$seconds" -lt 5 ]; then
    echo "$mode browsers: not run -- $seconds s left once the hosts were in" >"$out"
    return 1
  fi
  "$web_bench" --port "$port" --password "$admin_password" --paths "$work/$name.paths" \
    --users "$browsers" --duration "$seconds" --warmup 1 --name "$mode browsers" >"$out" 2>&1 ||
    return
  local over=$(($(now_ms) - ends))
  if [ "$over" -gt 0 ]; then
    echo "the browsers went on $((over / 1000)).$((over % 1000 / 100)) s after the agents' load" >>"$out"
  fi
}

summary=()
status=0

# ---- mode programs: queued alert programs draining (run_programs) ----
queued_programs="${QUEUED_PROGRAMS:-2000}"

# Seconds, to a tenth, since the millisecond epoch time $1.
seconds_since() {
  local ms=$(($(now_ms) - $1))
  echo "$((ms / 1000)).$((ms % 1000 / 100))"
}

# The queued programs of the home that start_server made for dialect: the
# rule, the events and their due rows go in before the server starts, so the
# whole burst waits from the first run of the program processor on.
run_programs() {
  local dialect="$1" name="$1-programs" now
  echo
  echo "== $dialect, programs"
  local saved_rule="$program_rule"
  program_rule=1
  local queued_sql
  now="$(date +%s)"
  queued_sql="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $queued_programs)
    INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid,
      servicetype, event, state, action, message, active)
    SELECT 900000 + i, 1, 1, $now, i, 1, 3, 1, 1, 1, 'queued', 1 FROM n;
    INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at)
    SELECT 9001, id, $now, $now FROM event WHERE id > 900000;"
  # The rows go in once the home is made, before the server reads them.
  programs_sql="$queued_sql" start_server "$dialect" "$name"
  program_rule="$saved_rule"
  local started left
  started="$(now_ms)"
  for (( ; ; )); do
    left="$(query "SELECT COUNT(*) FROM actionqueue" 2>/dev/null || echo "?")"
    [ "$left" = 0 ] && break
    if ! alive "$server_pid" || [ $(($(now_ms) - started)) -gt 600000 ]; then
      echo "collector.sh: $left queued programs left" >&2
      status=1
      break
    fi
    sleep 0.1
  done
  local drained
  drained="$(seconds_since "$started")"
  stop_server
  drop_database
  local ran
  ran="$(grep -c ': exit status ' "$home/logs/ostrane.log" 2>/dev/null || true)"
  echo "programs: $queued_programs queued runs of true drained in $drained s" \
    "(bound 8, $ran programs logged)" | tee "$work/$name.out"
  summary+=("$dialect $(cat "$work/$name.out")")
}
# ---- end of mode programs ----

# Stops the server of run name and appends to its output how long the stop
# took and what the stop's store of statistics wrote in how long (its line
# in the error log).
timed_stop() {
  local started saved
  started="$(now_ms)"
  stop_server
  saved="$(grep -o 'StatisticsManager stop: statistics .*' "$home/logs/error.log" 2>/dev/null |
    tail -1 | sed 's/^StatisticsManager stop: //')"
  echo "stop: $(seconds_since "$started") s (limit $stop_wait s); ${saved:-no statistics saved}" |
    tee -a "$work/$1.out"
}

# One mode on one database.
run() {
  local dialect="$1" mode="$2" name="$1-$2"
  echo
  echo "== $dialect, $mode"
  start_server "$dialect" "$name"
  local arguments=(--port "$port" --password "$password" --pid "$server_pid" --mode "$mode"
    --event-every "$event_every")
  if [ "$mode" = throughput ]; then
    arguments+=(--connections "$connections" --agents "$agents" --duration "$duration")
  elif [ "$mode" = burst ]; then
    arguments+=(--connections "$burst_connections" --agents "$burst" --start-file "$work/$name.go")
    # Without browsers the burst follows the first reports at once.
    [ "$browsers" -gt 0 ] || touch "$work/$name.go"
  else
    arguments+=(--connections "$steady_connections" --agents "$steady_agents" --period "$period"
      --duration "$((period * periods))")
  fi
  local perf_pid=""
  if [ "$profile" = 1 ]; then
    perf record -q -g -p "$server_pid" -o "$work/$name.perf" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local ok=0 browsed=0
  if [ "$browsers" -gt 0 ]; then
    ("$bench" "${arguments[@]}" | tee "$work/$name.out") &
    local agents_pid=$!
    browse "$mode" "$name" "$agents_pid" || browsed=$?
    # A burst waiting for browsers that did not run goes off now.
    [ "$mode" != burst ] || touch "$work/$name.go"
    wait "$agents_pid" || ok=$?
    echo "-- $browsers browsers ($name)"
    cat "$work/$name.web.out"
  else
    "$bench" "${arguments[@]}" | tee "$work/$name.out" || ok=$?
  fi
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    echo "-- where the server's time went ($name)"
    perf report -q -i "$work/$name.perf" --no-children --sort dso,symbol --percent-limit 1 \
      --stdio -g none 2>/dev/null | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' |
      grep -v '^[[:space:]]*$' | head -40 || true
  fi
  if [ "$mode" = throughput ] && [ "$restart" -gt 0 ]; then
    # The same agents once the server is stopped and started again on the
    # same home and database, its hosts all stored.
    echo "-- restart ($name)"
    stop_server
    launch_server
    "$bench" --port "$port" --password "$password" --pid "$server_pid" --mode throughput \
      --event-every "$event_every" --connections "$connections" --agents "$agents" \
      --duration "$restart" | sed 's/^/restart /' | tee "$work/$name.restart.out" || ok=$?
  fi
  if [ "$ok" != 0 ] || [ "$browsed" != 0 ]; then
    status=1
    echo "-- $name: the server's error log"
    tail -20 "$home/logs/error.log" 2>/dev/null || true
  fi
  timed_stop "$name"
  drop_database
  if [ "$program_rule" = 1 ]; then
    echo "alert programs run: $(grep -c ': exit status ' "$home/logs/ostrane.log" 2>/dev/null || true)" \
      >>"$work/$name.out"
  fi
  while IFS= read -r line; do summary+=("$dialect $line"); done < <(
    grep -E '^(first reports|throughput:|steady:|burst:|backlog:|server busy|server resident|alert programs|stop:)' \
      "$work/$name.out"
    if [ "$browsers" -gt 0 ]; then grep -E "^$mode browsers" "$work/$name.web.out"; fi
    grep -E '^restart (first reports|throughput:|server busy)' "$work/$name.restart.out" 2>/dev/null ||
      true
  )
}

for dialect in $databases; do
  if [ "$dialect" = postgresql ]; then
    [ -n "$postgresql" ] || start_postgresql
    durable || exit 1
    echo "postgresql: $(psql -X -q -At "$postgresql" -c "SHOW server_version"), fsync and synchronous_commit on"
  fi
  for mode in $modes; do
    if [ "$mode" = programs ]; then run_programs "$dialect"; else run "$dialect" "$mode"; fi
  done
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
