#!/usr/bin/env bash
# What the code order (cmake/startup_order.ld) buys: the build's wiki_query
# against the same objects linked without it, on the one-shot routes of the
# benchmark wiki (hash, SQLite raw page, discussion). Prints the page faults
# (perf stat, RUNS runs each), then ROUNDS hyperfine rounds of the two
# executables, their order swapped every round and pinned to CPU (taskset), as
# the median round's wall and CPU-time (user + system) ratios, and last how
# many patterns of the order file no longer name code of the link.
#
# usage: bench/startup_order_gain.sh [BUILD_DIR]
#   RUNS (default 200), ROUNDS (default 40), CPU (default 1)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
runs=${RUNS:-200} rounds=${ROUNDS:-40} cpu=${CPU:-1}
link_command=$build_dir/CMakeFiles/wiki_query.dir/link.txt
grep -q 'startup_order\.ld' "$link_command" ||
  { echo "$build_dir links wiki_query without the code order: nothing to compare" >&2; exit 1; }

work=$(mktemp -d /tmp/wiki-startup-order-gain.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The build's own link, less the order file, into the scratch folder.
sed -E -e 's| -Wl,-T,[^ ]*startup_order\.ld||' -e "s|-Wl,-Map=[^ ]*|-Wl,-Map=$work/unordered.map|" \
  -e "s| -o wiki_query | -o $work/unordered |" "$link_command" >"$work/link.sh"
(cd "$build_dir" && bash "$work/link.sh" 2>/dev/null)
ordered=$build_dir/wiki_query unordered=$work/unordered

cd "$work"
"$source_dir/bench/sqlite_wiki.sh" .
database='{"type":"sqlite","name":"wiki"}'
hash=(api_func_sha224 'some text')
raw=(api_w_raw "$database" '{"name":"Main page"}')
topic=(api_topic "$database" '{"topic_num":"1","ip":"Boss"}')
routes=(hash raw topic)

for route in "${routes[@]}"; do
  declare -n items=$route
  cmp <("$ordered" "${items[@]}") <("$unordered" "${items[@]}") >/dev/null ||
    { echo "$route: the two executables answer differently" >&2; exit 1; }
  for program in ordered unordered; do
    printf '%-5s %-10s' "$route" "$program"
    taskset -c "$cpu" perf stat -r "$runs" -e page-faults "${!program}" "${items[@]}" 2>&1 >/dev/null |
      awk '/page-faults/ { printf "  %s page faults", $1 }'
    echo
  done
done

quoted() { printf '%q ' "$@"; }
for round in $(seq "$rounds"); do
  for route in "${routes[@]}"; do
    declare -n items=$route
    first=ordered second=unordered
    ((round % 2)) || { first=unordered second=ordered; }
    taskset -c "$cpu" hyperfine -N -w 10 -r "$runs" --export-json "$route.$round.json" \
      -n "$first" "$(quoted "${!first}" "${items[@]}")" \
      -n "$second" "$(quoted "${!second}" "${items[@]}")" >/dev/null
  done
done
python3 - "$rounds" "${routes[@]}" <<'PY'
import json, statistics, sys
rounds, routes = int(sys.argv[1]), sys.argv[2:]
for route in routes:
    figures = {"wall": [], "CPU": []}
    for round in range(1, rounds + 1):
        results = {r["command"]: r for r in json.load(open(f"{route}.{round}.json"))["results"]}
        for name, of in (("wall", lambda r: r["mean"]), ("CPU", lambda r: r["user"] + r["system"])):
            figures[name].append((of(results["ordered"]), of(results["unordered"])))
    line = []
    for name, pairs in figures.items():
        ratios = [o / u for o, u in pairs]
        line.append(f"{name} {statistics.median(o for o, _ in pairs) * 1e3:.3f} against "
                    f"{statistics.median(u for _, u in pairs) * 1e3:.3f} ms "
                    f"(median ratio {statistics.median(ratios):.3f})")
    print(f"{route}: " + ", ".join(line))
PY
python3 -B "$source_dir/scripts/startup_order.py" report "$source_dir/cmake/startup_order.ld" \
  "$build_dir/wiki_query.map" | tail -1
