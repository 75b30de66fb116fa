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
sqlite3 "$work/wiki.db" <<'SQL'
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000)
insert into topic (code, id, data, date, ip, block, top)
select '1', i, 'Post ' || i || ': <b>compost</b> & soil, "quoted" text.', '2026-12-01 10:00:00',
       case when i % 5 = 0 then '10.0.0.' || (i % 50) else 'User ' || (i % 50) end,
       case when i % 17 = 0 then 'O' else '' end, case when i % 100 = 0 then 'O' else '' end
from n;
with recursive n(i) as (select 0 union all select i + 1 from n where i < 49)
insert into user_set (id, name, data)
select 'User ' || i, 'level', i from n
union all select 'User ' || i, 'experience', i * 10 from n
union all select 'User ' || i, 'user_title', '<i>t</i>' from n where i % 3 = 0
union all select 'User ' || i, 'acl', 'admin' from n where i % 10 = 0;
insert into user_set (id, name, data) values ('Boss', 'acl', 'owner');
insert into other (name, data) values ('language', 'en-US'), ('ip_view', 'O'), ('user_name_view', 'O');
insert into data (title, data) values ('Main page', 'Welcome to the wiki.');
commit;
SQL
mkdir "$work/lang"
awk 'BEGIN { printf "{"; for (i = 0; i < 2000; i++) printf "\"key_%d\": \"Interface text number %d\", ", i, i;
             printf "\"tool\": \"tool\", \"render\": \"render\"}" }' > "$work/lang/en-US.json"

db='{"type":"sqlite","name":"wiki"}'
cd "$work"
reply=$("$build/wiki_query" api_topic "$db" '{"topic_num":"1","ip":"Boss"}')
echo "topic reply: ${#reply} bytes, starting ${reply:0:200}..."
hyperfine -N --warmup 10 --runs 100 --export-json "$work/times.json" \
  -n raw "$build/wiki_query api_w_raw '$db' '{\"name\":\"Main page\"}'" \
  -n topic "$build/wiki_query api_topic '$db' '{\"topic_num\":\"1\",\"ip\":\"Boss\"}'"
python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"raw {results['raw'] * 1e3:.3f} ms, topic {results['topic'] * 1e3:.3f} ms, "
      f"ratio topic/raw {results['topic'] / results['raw']:.2f}x (goal: at most 10x)")
PY
