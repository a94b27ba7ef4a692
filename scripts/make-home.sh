#!/usr/bin/env bash
# Makes a working home directory for the server: bin/, conf/ with the control
# file server.xml and the default web.xml, logs/, db/ with an SQLite database
# made from db/sqlite.sql, and webapps/ with the web applications ROOT and
# collector. The files come from conf/ and webapps/ of this tree, and the
# charting library of the pages from Debian's libjs-dygraphs (the directory
# OSTRANE_DYGRAPHS names instead, when set).
#
#   bash scripts/make-home.sh [dir]      (default: build/home of this tree)
#
# Files and a database that are already there are kept as they are, so
# running this again never loses data or local changes. The database holds
# password hashes and server.xml may hold a database password, so only their
# owner may read them.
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
for dir in "$home" "$home/bin" "$home/conf" "$home/logs" "$home/db" "$home/webapps" \
  "$home/webapps/ROOT" "$home/webapps/collector"; do
  [ -d "$dir" ] || mkdir -p -m 0755 "$dir"
done

copied=0
while IFS= read -r -d '' file; do
  file=${file#./}
  target=$home/$file
  [ -e "$target" ] && continue
  mode=0644
  [ "$file" = conf/server.xml ] && mode=0600
  [ -d "$(dirname "$target")" ] || mkdir -p -m 0755 "$(dirname "$target")"
  install -m "$mode" "$root/$file" "$target"
  copied=$((copied + 1))
done < <(cd "$root" && find ./conf ./webapps -type f -print0)
echo "Copied $copied configuration and web application file(s) into $home"

# The pages load the library from the server itself, never from another site.
dygraphs=${OSTRANE_DYGRAPHS:-/usr/share/javascript/dygraphs}
library=$home/webapps/ROOT/lib/dygraphs
for file in dygraph.min.js dygraph.min.css; do
  if [ ! -f "$dygraphs/$file" ]; then
    echo "make-home.sh: $dygraphs/$file is missing (Debian package libjs-dygraphs)" >&2
    exit 1
  fi
  for dir in "$home/webapps/ROOT/lib" "$library"; do
    [ -d "$dir" ] || mkdir -m 0755 "$dir"
  done
  target=$library/$(basename "$file")
  [ -e "$target" ] || install -m 0644 "$dygraphs/$file" "$target"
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
