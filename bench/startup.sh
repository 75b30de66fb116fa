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

# The machine's own noise drifts over seconds, and hyperfine times one
# command's runs before the other's; several short rounds, each timing both,
# give a ratio per round, and the median round is the figure.
rounds=${ROUNDS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  hyperfine -N --warmup 30 --runs 300 --export-json "$work/round$round.json" \
    --command-name noop "$noop" \
    --command-name wiki_query "$wiki_query api_func_sha224 'some text'" >/dev/null
done

python3 - "$work"/round*.json <<'PY'
import json, statistics, sys
rounds = []
for path in sys.argv[1:]:
    results = {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
    rounds.append((results["noop"], results["wiki_query"]))
ratios = sorted(wiki / noop for noop, wiki in rounds)
noop = statistics.median(n for n, _ in rounds)
wiki = statistics.median(w for _, w in rounds)
print(f"no-op {noop * 1e6:.1f} us, wiki_query {wiki * 1e6:.1f} us (medians of {len(rounds)} rounds)")
print("ratio per round: " + " ".join(f"{r:.3f}" for r in ratios))
print(f"ratio wiki_query/no-op, median round: {statistics.median(ratios):.3f} (target <= 1.25)")
PY
