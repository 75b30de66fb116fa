#!/usr/bin/env bash
# Runs every test: a short fuzzing run of the JSON codec and of the MySQL
# client against a hostile server, then the suite on a
# release build and again under AddressSanitizer and UndefinedBehaviorSanitizer,
# both against SQLite files and a throwaway MariaDB server on 127.0.0.1; the
# release suite also checks the Debian package and the manual page. Between
# them, the 64-bit ARM cross build is checked under qemu-user.
# FUZZ_SECONDS (default 30) sets the fuzzing time of each target; 0 skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

fuzz_seconds=${FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzzing the JSON codec and the MySQL client for $fuzz_seconds s each"
  scripts/fuzz.sh "$fuzz_seconds"
fi

# Stopped on every way out, a start that failed half-way included.
trap 'tests/mariadb/server.sh stop >/dev/null 2>&1' EXIT
tests/mariadb/server.sh start
eval "$(tests/mariadb/server.sh env)"
export WIKI_TEST_REQUIRE_MYSQL=1

run_suite() {
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j2
  ctest --test-dir "$dir" --output-on-failure -j2
}
run_suite build-asan -DWIKI_SANITIZE=ON
# The 64-bit ARM executable answers as the x86-64 one (about 3 minutes).
scripts/check_arm64.sh build-arm64 build
run_suite build
file build/wiki_query | grep -q 'statically linked' || { echo "build/wiki_query is not static"; exit 1; }
