#!/usr/bin/env bash
# Installs what is missing, builds Ostrane and runs what can run so far.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRANE_TESTS=OFF
cmake --build build/release

bash scripts/make-home.sh build/home

cat <<MSG
Built the foundation runtime (build/release/yurn/libyurn.a) and the database
layer (build/release/dunnel/libdunnel.a), and made the home directory
build/home with conf/, logs/ and an SQLite database of schema version 23.
The server program itself does not exist yet, so there is nothing to start.
Run the tests with: bash scripts/test.sh
MSG
