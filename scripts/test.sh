#!/usr/bin/env bash
# The project's tests, in two sizes:
#   scripts/test.sh        the release build and its whole suite, against
#                          SQLite files and throwaway MariaDB servers on
#                          127.0.0.1: the verdict for a change, in minutes
#   scripts/test.sh --all  also fuzzing (the JSON codec, and the MySQL client
#                          against a hostile server), the sanitizer build and
#                          its suite, the 64-bit ARM check and the package
#                          check (CI)
# Both install what they miss (scripts/setup.sh quick or test) and print how
# long each step took. FUZZ_SECONDS (default 30) sets the fuzzing time of each target.
set -euo pipefail
cd "$(dirname "$0")/.."

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *)
    echo "usage: scripts/test.sh [--all]" >&2
    exit 2
    ;;
esac

started=$SECONDS
timings=()
# Runs one step and notes its time; a failing step ends the run.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  timings+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}

# Every build directory this script configures reuses the objects of earlier
# runs through ccache, the MySQL client's own build included (CMake reads
# these variables when it configures a directory afresh).
enable_ccache() {
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
}

# Configures and builds one directory: the program, its tests and nothing else.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DWIKI_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$dir" -j2
}

# The whole suite of a build; the package check is a step of its own.
suite() {
  ctest --test-dir "$1" --output-on-failure -j2 -LE package
}

# Stopped on every way out, a start that failed half-way included.
start_test_servers() {
  trap 'tests/mariadb/server.sh stop >/dev/null 2>&1' EXIT
  tests/mariadb/server.sh start
  eval "$(tests/mariadb/server.sh env)"
  export WIKI_TEST_REQUIRE_MYSQL=1
}

static_executable() {
  file build/wiki_query | grep -q 'static-pie linked' || { echo "build/wiki_query is not a static PIE"; exit 1; }
}

# The sanitizers find faults at -O1 as well as at -O3, and the build takes far
# less time; line tables keep their reports readable.
sanitizer_flags=(-DWIKI_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
                 "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

if $all; then step "setup (scripts/setup.sh test)" scripts/setup.sh test; else
  step "setup (scripts/setup.sh quick)" scripts/setup.sh quick; fi
enable_ccache
step "release build" build build -DCMAKE_BUILD_TYPE=Release
step "static executable" static_executable
step "MariaDB test servers" start_test_servers
step "release suite" suite build
if $all; then
  step "fuzzing" scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  step "sanitizer build" build build-asan "${sanitizer_flags[@]}"
  step "sanitizer suite" suite build-asan
  step "arm64 check" scripts/check_arm64.sh build-arm64 build
  step "package check" ctest --test-dir build --output-on-failure -L package
fi

echo "== all passed in $((SECONDS - started)) s"
printf '%s\n' "${timings[@]}"
