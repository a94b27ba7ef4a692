#!/bin/bash
# The closing cleanup of a mail run over a queue that holds a backlog of due
# program rows: the statement that drops the rows of ended events of the
# run's kind, as the mail run makes it, over ROWS due program rows and 1,000
# mail repetitions not yet due (half of their events ended), on SQLite and,
# when OSTRANE_TEST_POSTGRESQL_URL names a database whose user may make
# databases, on PostgreSQL. Prints the best of five runs, each rolled back.
#   ROWS=200000 bash bench/actionqueue.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${ROWS:-200000}
now=1700000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() {
  cat <<SQL
INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (1, 1, 1, 'r', 1, 0);
INSERT INTO actionrow (id, ruleid, action, repetition) VALUES (1, 1, 1, 60), (2, 1, 4, 0);
INSERT INTO event (id, hostid, active) SELECT n, 1, n % 2 FROM ($1) AS s(n);
INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at)
  SELECT 2, n, $((now - 10)), $((now - 10)) FROM ($1) AS s(n);
INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at)
  SELECT 1, n, $((now - 60)), $((now + 60)) FROM ($1) AS s(n) WHERE n <= 1000;
SQL
}
cleanup() {
  local kind=" AND actionrowid IN (SELECT id FROM actionrow WHERE action IN (0,1))"
  if [ "$1" = scan ]; then
    echo "UPDATE actionqueue SET process_at=0 WHERE (created_at<$now OR (process_at>$now AND created_at<process_at)) AND eventid NOT IN (SELECT id FROM event WHERE active=1)$kind;"
  else
    echo "UPDATE actionqueue SET process_at=0 WHERE process_at>$now AND created_at<process_at AND NOT EXISTS (SELECT 1 FROM event AS e WHERE e.id=actionqueue.eventid AND e.active=1)$kind;"
  fi
}
best() { sort -n | head -1; }

echo "rows=$rows"
db=$work/bench.db
sqlite3 "$db" <db/sqlite.sql
series="WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows) SELECT n FROM s"
seed "$series" | sed 's/ AS s(n)//' | sqlite3 "$db"
sqlite3 "$db" "ANALYZE;"
for form in scan index; do
  ms=$(for i in 1 2 3 4 5; do
    printf '.timer on\nBEGIN;\n%s\nROLLBACK;\n' "$(cleanup $form)" | sqlite3 "$db" |
      awk '/^Run Time/ && ++n == 2 {printf "%.1f\n", $4 * 1000}'
  done | best)
  echo "sqlite $form: ${ms} ms"
done

if [ -n "${OSTRANE_TEST_POSTGRESQL_URL:-}" ]; then
  url=${OSTRANE_TEST_POSTGRESQL_URL%/*}
  name=ostrane_bench_$$
  psql -X -q "$url/postgres" -c "CREATE DATABASE $name"
  trap 'psql -X -q "$url/postgres" -c "DROP DATABASE IF EXISTS $name"; rm -rf "$work"' EXIT
  psql -X -q -v ON_ERROR_STOP=1 "$url/$name" <db/postgresql.sql >/dev/null
  seed "SELECT generate_series(1, $rows)" | psql -X -q -v ON_ERROR_STOP=1 "$url/$name"
  psql -X -q "$url/$name" -c "ANALYZE actionqueue; ANALYZE event; ANALYZE actionrow"
  for form in scan index; do
    ms=$(for i in 1 2 3 4 5; do
      printf '\\timing on\nBEGIN;\n%s\nROLLBACK;\n' "$(cleanup $form)" | psql -X -q -v ON_ERROR_STOP=1 "$url/$name" 2>&1 |
        awk '/^Time:/ && ++n == 2 {print $2}'
    done | best)
    echo "postgresql $form: ${ms} ms"
  done
fi
