#!/usr/bin/env bash
# What the code order (cmake/startup_order.ld) buys: the build's wiki_query
# against the same objects linked without it, on the hash route and the
# SQLite raw page of the benchmark wiki. Prints page faults and task clock
# (perf stat, RUNS runs each, the two executables in turn) and one hyperfine
# run of all four commands with the CPU-time (user + system) ratios.
#
# usage: bench/startup_order_gain.sh [BUILD_DIR]     (RUNS, default 200)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
runs=${RUNS:-200}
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
hash=(api_func_sha224 'some text')
raw=(api_w_raw '{"type":"sqlite","name":"wiki"}' '{"name":"Main page"}')

for request in hash raw; do
  declare -n items=$request
  for program in ordered unordered; do
    printf '%-5s %-10s' "$request" "$program"
    perf stat -r "$runs" -e page-faults,task-clock "${!program}" "${items[@]}" 2>&1 >/dev/null |
      awk '/page-faults/ { printf "  %s page faults", $1 } /task-clock/ { printf "  %s ms task clock", $1 }'
    echo
  done
done

quoted() { printf '%q ' "$@"; }
hyperfine -N -w 20 -r "$runs" --export-json "$work/times.json" \
  "$(quoted "$ordered" "${hash[@]}")" "$(quoted "$unordered" "${hash[@]}")" \
  "$(quoted "$ordered" "${raw[@]}")" "$(quoted "$unordered" "${raw[@]}")" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cpu = [r["user"] + r["system"] for r in results]
wall = [r["mean"] for r in results]
for name, ordered, unordered in (("hash", 0, 1), ("raw page", 2, 3)):
    print(f"{name}: CPU {cpu[ordered] * 1e3:.2f} against {cpu[unordered] * 1e3:.2f} ms "
          f"(ratio {cpu[ordered] / cpu[unordered]:.2f}), wall {wall[ordered] * 1e3:.2f} against "
          f"{wall[unordered] * 1e3:.2f} ms (ratio {wall[ordered] / wall[unordered]:.2f})")
PY
