#!/usr/bin/env bash
# Installs what is missing, checks that includes run down the layers, builds
# and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent modules under ThreadSanitizer, the
# servlets' tests again on the optimised build, and a fixed number of runs of
# each fuzz target. The database tests also run against PostgreSQL and MariaDB
# servers started for the run and stopped after it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Includes that run up the layers fail the run before anything is built.
bash scripts/check-layers.sh

jobs=$(nproc)

# Line tables are all that the sanitizers' reports need: full debugging
# information made a fifth of the compile time of the sanitized builds.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The database tests run against SQLite and against these throwaway servers.
trap 'bash scripts/test-databases.sh stop' EXIT
# An assignment, so that a failed start stops the run under set -e.
database_urls=$(bash scripts/test-databases.sh start)
eval "$database_urls"

# A local used after its function returned is found only with fake stacks.
export ASAN_OPTIONS=detect_stack_use_after_return=1
cmake -S . -B build/asan -G Ninja -DOSTRANE_SANITIZE=address,undefined "${line_tables[@]}"
cmake --build build/asan
ctest --no-tests=error --test-dir build/asan --output-on-failure -j "$jobs"

# What the thread checker cannot see inside the C library.
export TSAN_OPTIONS="suppressions=$PWD/test/tsan.supp"
cmake -S . -B build/tsan -G Ninja -DOSTRANE_SANITIZE=thread "${line_tables[@]}"
cmake --build build/tsan --target concurrent-tests
ctest --no-tests=error --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent

# The servlets' tests once more as users build the server: optimisation turns
# an answer printed from freed memory, which the sanitizers' builds may hide,
# into a wrong answer.
cmake -S . -B build/optimised -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/optimised --target servlet-tests
ctest --no-tests=error --test-dir build/optimised --output-on-failure -j "$jobs" -R 'ServletTest[.]'

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DOSTRANE_FUZZ=ON -DOSTRANE_TESTS=OFF \
  "${line_tables[@]}"
cmake --build build/fuzz
# The targets run side by side, one per core; each prints its last lines
# when it ends, and any failure fails the run.
fuzz_one() {
  local target=$1 name corpus log status=0
  name=$(basename "$target")
  corpus=$(mktemp -d)
  log=$(mktemp)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  local runs=200000
  # Each of its inputs is stored in a database and read back as pages.
  [ "$name" = StatusReportFuzz ] && runs=20000
  "$target" -runs="$runs" -seed=1 "$corpus" > "$log" 2>&1 || status=$?
  { echo "fuzzing $name"; if [ "$status" -eq 0 ]; then tail -n 2 "$log"; else tail -n 60 "$log"; fi; }
  rm -rf "$corpus" "$log"
  return "$status"
}
export -f fuzz_one
find build/fuzz/fuzz -maxdepth 1 -name '*Fuzz' -type f -executable -print0 | sort -z |
  xargs -0 -r -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' fuzz_one
echo "All tests passed."
