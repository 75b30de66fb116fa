#!/usr/bin/env bash
# Whole-request cost of a big discussion: a topic of 1,000 posts by 50
# contributors, rendered for an administrator with levels shown and a language
# file of about 2,000 keys, timed beside a raw-page request on the same SQLite
# wiki in one hyperfine run. Prints the ratio topic / raw page.
#   bench/topic.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

sqlite3 "$work/wiki.db" < db/schema.sql
python3 bench/bench_wiki.py | sqlite3 "$work/wiki.db"
mkdir "$work/lang"
python3 bench/bench_wiki.py --language > "$work/lang/en-US.json"

db='{"type":"sqlite","name":"wiki"}'
cd "$work"
reply=$("$build/wiki_query" api_topic "$db" '{"topic_num":"1","ip":"Boss"}')
echo "topic reply: ${#reply} bytes, starting ${reply:0:200}..."
hyperfine -N --warmup 10 --runs 100 --export-json "$work/times.json" \
  -n raw "$build/wiki_query api_w_raw '$db' '{\"name\":\"Main page\"}'" \
  -n topic "$build/wiki_query api_topic '$db' '{\"topic_num\":\"1\",\"ip\":\"Boss\"}'"
python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
raw, topic = results["raw"], results["topic"]
print(f"raw {raw['mean'] * 1e3:.3f} ms, topic {topic['mean'] * 1e3:.3f} ms, "
      f"ratio topic/raw {topic['mean'] / raw['mean']:.2f}x (goal: at most 4x)")
# CPU time moves less than wall time on a machine shared with other work.
cpu = {name: (r["user"] + r["system"]) * 1e3 for name, r in results.items()}
print(f"CPU time: raw {cpu['raw']:.3f} ms, topic {cpu['topic']:.3f} ms, "
      f"ratio {cpu['topic'] / cpu['raw']:.2f}x")
PY
