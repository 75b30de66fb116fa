#!/usr/bin/env bash
# Start-up cost of wiki_query against a static program that does nothing.
#
#   bench/startup.sh [BUILD_DIR]      (default: build)
#
# Every request of the wiki starts a fresh process, so the time to exec, run a
# trivial route and exit is what each request pays. Prints the ratio of the
# mean times, wiki_query / no-op; the target is at most 1.25.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
case $build_dir in /*) ;; *) build_dir=$source_dir/$build_dir ;; esac

wiki_query=$build_dir/wiki_query
noop=$build_dir/bench_noop
if [[ ! -x $wiki_query ]]; then
  echo "no $wiki_query: build it first (cmake -S . -B build && cmake --build build -j2)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

gcc -O2 -static -o "$noop" "$source_dir/bench/noop.c"

results=$(mktemp --suffix=.json)
trap 'rm -f "$results"' EXIT

hyperfine -N --warmup 50 --runs 500 --export-json "$results" \
  --command-name noop "$noop" \
  --command-name wiki_query "$wiki_query api_func_sha224 'some text'"

python3 - "$results" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
noop, wiki = results["noop"], results["wiki_query"]
print(f"mean   no-op {noop['mean'] * 1e6:7.1f} us, wiki_query {wiki['mean'] * 1e6:7.1f} us")
print(f"median no-op {noop['median'] * 1e6:7.1f} us, wiki_query {wiki['median'] * 1e6:7.1f} us"
      f" (ratio {wiki['median'] / noop['median']:.3f}; the mean suffers first on a busy machine)")
print(f"ratio wiki_query/no-op of the mean times: {wiki['mean'] / noop['mean']:.3f} (target <= 1.25)")
PY
