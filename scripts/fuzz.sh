#!/usr/bin/env bash
# Fuzzes for SECONDS seconds each (default 60), with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer:
#   json_fuzz          the JSON codec;
#   frame_fuzz         the request frames of wiki_query --batch;
#   mysql_client_fuzz  the MySQL client, driven by the routes, against a
#                      server played from the input;
#   mysql_session_fuzz a co-process's requests in sequence on kept
#                      connections, one request's server script from the
#                      input, every other request's reply checked.
# Each starts by replaying its seeds, the regression inputs among them. Exits
# non-zero when a target crashes, leaks, hangs or breaks one of its checks;
# the input that did it is left in build-fuzz/artifacts/.
#
# usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out/artifacts"

# libFuzzer needs clang; the project's own builds use GCC, so the fuzz targets
# have a build of their own.
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWIKI_FUZZ=ON -DWIKI_TESTS=OFF >/dev/null
cmake --build "$out" --target json_fuzz frame_fuzz mysql_client_fuzz mysql_session_fuzz \
  -j2 >/dev/null

# fuzz TARGET SEEDS [LIBFUZZER_OPTION...]: runs TARGET in a directory of its
# own (the topic route reads ./lang/), growing a scratch copy of SEEDS, so the
# seeds stay untouched and the inputs it finds (hash-named files) stay out of
# the repository. Its progress goes to a log, whose last lines tell the
# outcome.
fuzz() {
  local target=$1 seeds=$2
  local run="$out/run-$target" work="$out/corpus-work/$target"
  rm -rf "$run" "$work"
  mkdir -p "$run" "$work"
  cp -r "$root/demo/lang" "$run/"
  cp "$seeds/"* "$work/"
  local log="$out/$target.log"
  local status=0
  (cd "$run" && "$out/$target" "$work" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" \
    "${@:3}") >"$log" 2>&1 || status=$?
  local executions rate
  executions=$(awk '/^stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "$log")
  echo "$target: ${executions:-?} executions in $seconds s (${rate:-?}/s)"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$target found a fault (exit $status); see $log and $out/artifacts/"
    return "$status"
  fi
}

fuzz json_fuzz "$root/fuzz/corpus" -max_len=4096
fuzz frame_fuzz "$root/fuzz/frame_corpus" -max_len=4096
fuzz mysql_client_fuzz "$root/fuzz/mysql_corpus"
# Its seeds are made from mysql_client_fuzz's recorded sessions, in a folder
# with the language files, as the fuzzing runs are; its regression inputs are
# kept in fuzz/session_corpus.
session_seeds="$out/session_seeds"
rm -rf "$session_seeds" "$out/run-session-seeds"
mkdir -p "$out/run-session-seeds"
cp -r "$root/demo/lang" "$out/run-session-seeds/"
(cd "$out/run-session-seeds" &&
  MYSQL_SESSION_FUZZ_SEEDS="$session_seeds" "$out/mysql_session_fuzz" >/dev/null)
cp "$root/fuzz/session_corpus/"* "$session_seeds/"
fuzz mysql_session_fuzz "$session_seeds"
echo "fuzzing clean for $seconds s per target"
