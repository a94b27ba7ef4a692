#!/usr/bin/env bash
# Installs what is missing, builds Ostrane, makes the home directory
# build/home, installs the programs into build/home/bin and runs it in the
# foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRANE_TESTS=OFF
cmake --build build/release

home=build/home
bash scripts/make-home.sh "$home"
# The program finds its home as the directory above its own.
install -m 0755 build/release/src/ostrane "$home/bin/ostrane"
install -m 0755 build/release/src/ostraneadmin "$home/bin/ostraneadmin"

# Where the first connector of the control file listens.
connector=$(tr '\n' ' ' <"$home/conf/server.xml" | sed 's/<!--[^>]*-->//g' |
  grep -o '<Connector[^>]*>' | head -n 1 || true)
attribute() { sed -n "s/.*[[:space:]]$1=\"\\([^\"]*\\)\".*/\\1/p" <<<"$connector"; }
port=$(attribute port)
address=$(attribute address)
scheme=http
[ "$(attribute Secure)" = true ] && scheme=https
case "$address" in "" | "*") address=localhost ;; esac

cat <<MSG
Starting Ostrane from $home (configuration in $home/conf/server.xml, logs in
$home/logs). It listens on $scheme://$address:${port:-8080}/ -- Ctrl-C stops it.
MSG
exec "$home/bin/ostrane" -i start
