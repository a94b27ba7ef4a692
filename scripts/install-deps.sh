#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ostrane needs.
# Safe to run again: only missing packages are fetched.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-16 libclang-rt-16-dev
  # libraries the server links
  libssl-dev libsodium-dev zlib1g-dev libev-dev clearsilver-dev libjudy-dev
  libsqlite3-dev libpq-dev libmariadb-dev libicu-dev
  # tests
  googletest libgtest-dev libgmock-dev sqlite3 python3 curl openssl
  # the chat server and receiving client the instant-message tests start
  # (test/support/xmpp-peer.py runs its own on a free port; the packaged
  # service is not used)
  prosody python3-slixmpp
  # the mail server the mail client's tests start on loopback
  python3-aiosmtpd
  # the browser tests: headless chromium driven over its DevTools protocol
  chromium python3-websocket
  # the charting library of the web pages, copied into the web application by
  # scripts/make-home.sh
  libjs-dygraphs
  # database servers the database tests start (scripts/test-databases.sh)
  postgresql postgresql-client mariadb-server mariadb-client
)

# Optional: the load generator and the reference server of the HTTP benchmark,
# and the library of the micro benchmarks. Only the benchmarks under bench/ ask
# for them (install-deps.sh --bench); building and testing never need them.
bench_packages=(wrk nginx-light libbenchmark-dev)
if [ "${1:-}" = "--bench" ]; then packages+=("${bench_packages[@]}"); fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
