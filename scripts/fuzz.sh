#!/usr/bin/env bash
# Fuzzes the JSON codec for SECONDS seconds (default 60) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero when the
# target crashes, leaks, hangs or breaks one of its checks; the input that did
# it is left in build-fuzz/artifacts/.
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

# libFuzzer needs clang; the project's own builds use GCC, so the fuzz target
# has a build of its own.
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWIKI_FUZZ=ON -DWIKI_TESTS=OFF >/dev/null
cmake --build "$out" --target json_fuzz -j2 >/dev/null

# The seeds stay untouched; the fuzzer grows a scratch copy of them.
work="$out/corpus-work"
rm -rf "$work"
mkdir -p "$work"
cp "$root/fuzz/corpus/"* "$work/"

# The fuzzer's progress goes to a log; its last lines tell the outcome.
log="$out/fuzz.log"
status=0
"$out/json_fuzz" "$work" \
  -max_total_time="$seconds" \
  -max_len=4096 \
  -timeout=10 \
  -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" >"$log" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzzing found a fault (exit $status); see $log and $out/artifacts/"
  exit "$status"
fi
echo "fuzzing clean for $seconds s"
