#!/usr/bin/env bash
# Makes a working home directory for the server: conf/, logs/ and db/ with an
# SQLite database made from db/sqlite.sql.
#
#   bash scripts/make-home.sh [dir]      (default: build/home of this tree)
#
# A database that is already there is kept as it is, so running this again
# never loses data. The database holds password hashes, so only its owner may
# read it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
home=${1:-$root/build/home}
schema=$root/db/sqlite.sql
database=$home/db/ostrane.db

if ! command -v sqlite3 >/dev/null 2>&1; then
  echo "make-home.sh: the sqlite3 command is missing (Debian package sqlite3)" >&2
  exit 1
fi

# Directories that exist already keep their modes.
for dir in "$home" "$home/conf" "$home/logs" "$home/db"; do
  [ -d "$dir" ] || mkdir -p -m 0755 "$dir"
done

if [ -e "$database" ]; then
  chmod 0600 "$database"
  echo "Kept the existing database $database"
else
  # Built under another name and moved into place, so that a failed load
  # leaves no half-made database behind to be kept by the next run.
  partial=$(umask 077 && mktemp "$home/db/.ostrane.db.XXXXXX")
  trap 'rm -f "$partial"' EXIT
  sqlite3 -bail "$partial" <"$schema"
  chmod 0600 "$partial"
  mv "$partial" "$database"
  trap - EXIT
  echo "Made the database $database"
fi

echo "Home directory ready: $home"
