#!/usr/bin/env bash
# Installs what is missing, builds Ostrane and runs what can run so far.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRANE_TESTS=OFF
cmake --build build/release

cat <<MSG
Built the foundation runtime library (build/release/yurn/libyurn.a).
The server program itself does not exist yet, so there is nothing to start:
so far Ostrane is its foundation runtime (files, streams, logging, the event
reactor, process control, sockets, TLS, URLs and an HTTP client, over the core
of strings, containers, threads and time). Run its tests with:
bash scripts/test.sh
MSG
