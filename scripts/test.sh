#!/usr/bin/env bash
# Installs what is missing, checks that includes run down the layers, builds
# and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent modules under ThreadSanitizer, and
# a fixed number of runs of each fuzz target. The database tests also run
# against PostgreSQL and MariaDB servers started for the run and stopped after
# it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Includes that run up the layers fail the run before anything is built.
bash scripts/check-layers.sh

jobs=$(nproc)

# The database tests run against SQLite and against these throwaway servers.
trap 'bash scripts/test-databases.sh stop' EXIT
# An assignment, so that a failed start stops the run under set -e.
database_urls=$(bash scripts/test-databases.sh start)
eval "$database_urls"

cmake -S . -B build/asan -G Ninja -DOSTRANE_SANITIZE=address,undefined
cmake --build build/asan
ctest --no-tests=error --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DOSTRANE_SANITIZE=thread
cmake --build build/tsan --target concurrent-tests
ctest --no-tests=error --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DOSTRANE_FUZZ=ON -DOSTRANE_TESTS=OFF
cmake --build build/fuzz
for target in build/fuzz/fuzz/*Fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "fuzzing $name"
  "$target" -runs=200000 -seed=1 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
echo "All tests passed."
