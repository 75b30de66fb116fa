#!/usr/bin/env bash
# Measures how much of the MySQL client's source (libmariadb/ and the login
# plugins) mysql_client_fuzz reaches: replays the given corpus directories
# (default: the seeds) once in a build instrumented for source coverage, and
# prints llvm-cov's report of those files (lines, functions, regions).
#
# usage: fuzz/coverage.sh [CORPUS_DIR...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz-cov"
client="$root/third_party/mariadb-connector-c"
[ $# -gt 0 ] || set -- "$root/fuzz/mysql_corpus"
corpora=()
for corpus in "$@"; do corpora+=("$(realpath "$corpus")"); done

llvm_tool() {
  command -v "$1-14" || command -v "$1" || { echo "$1 not found (Debian: llvm-14)" >&2; exit 1; }
}
profdata=$(llvm_tool llvm-profdata)
cov=$(llvm_tool llvm-cov)

cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWIKI_FUZZ=ON -DWIKI_FUZZ_COVERAGE=ON -DWIKI_TESTS=OFF >/dev/null
cmake --build "$out" --target mysql_client_fuzz -j2 >/dev/null

rm -rf "$out/profiles" "$out/run"
mkdir -p "$out/profiles" "$out/run"
cp -r "$root/demo/lang" "$out/run/"
(cd "$out/run" && LLVM_PROFILE_FILE="$out/profiles/%p.profraw" \
  "$out/mysql_client_fuzz" -runs=0 "${corpora[@]}" >"$out/replay.log" 2>&1)
"$profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/client.profdata"
# The build renames its source folders (cmake/reproducible.cmake), so the
# client's files are picked from the export by the tail of their names rather
# than by a path given to llvm-cov.
"$cov" export "$out/mysql_client_fuzz" -instr-profile="$out/client.profdata" -summary-only |
  python3 -c '
import json, re, sys
client = re.compile(r"third_party/mariadb-connector-c/(libmariadb|plugins/auth)/.*\.c$")
totals = {"lines": [0, 0], "functions": [0, 0], "regions": [0, 0]}
rows = []
for entry in json.load(sys.stdin)["data"][0]["files"]:
    match = client.search(entry["filename"])
    if not match:
        continue
    summary = entry["summary"]
    for kind, total in totals.items():
        total[0] += summary[kind]["covered"]
        total[1] += summary[kind]["count"]
    lines = summary["lines"]
    rows.append((match.group(0)[len("third_party/mariadb-connector-c/"):], lines["covered"], lines["count"]))
for name, covered, count in sorted(rows):
    if count:
        print(f"{name:45} {covered:6} of {count:6} lines  {100 * covered / count:5.1f}%")
for kind, (covered, count) in totals.items():
    print(f"client {kind}: {covered} of {count} covered, {100 * covered / max(count, 1):.1f}%")
'

