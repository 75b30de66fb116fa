#!/usr/bin/env bash
# Peak memory of big replies: topics of 1,000, 10,000 and 100,000 posts (the
# posts of bench/topic.sh: 50 contributors, levels and titles shown, read by
# an administrator) and a recent-changes list of 50 long revisions, on SQLite,
# each run under /usr/bin/time -v. Prints the reply size, the peak resident
# set, their ratio and the bound the reply must stay within (2 x reply + 8 MiB).
#   bench/topic_memory.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lang"
echo '{"tool": "tool", "render": "render"}' > "$work/lang/en-US.json"

make_wiki() {  # FILE POSTS
  sqlite3 "$1" < db/schema.sql
  sqlite3 "$1" <<SQL
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < $2)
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
with recursive n(i) as (select 1 union all select i + 1 from n where i < 50)
insert into rc (id, title, date, type) select '1', 'Page ' || i, '2026-12-01 ' || i, '' from n;
with recursive n(i) as (select 1 union all select i + 1 from n where i < 50)
insert into history (id, title, data, date, ip, send, leng, hide, type)
select '1', 'Page ' || i, '', '2026-12-01', 'User ' || i, replace(hex(zeroblob(10000)), '00', '<>'),
       '+1', '', '' from n;
insert into other (name, data) values ('language', 'en-US'), ('ip_view', 'O'), ('user_name_view', 'O');
commit;
SQL
}

measure() {  # LABEL DB ROUTE REQUEST
  local reply=$work/reply kib
  kib=$( (cd "$work" && /usr/bin/time -v "$build/wiki_query" "$3" "$2" "$4" >"$reply") 2>&1 |
    awk -F': ' '/Maximum resident set size/ { print $2 }')
  awk -v label="$1" -v bytes="$(stat -c %s "$reply")" -v kib="$kib" 'BEGIN {
    mib = 1048576; rss = kib * 1024; bound = 2 * bytes + 8 * mib
    printf "%-28s reply %8.2f MiB  peak RSS %8.2f MiB  %5.1f bytes per reply byte  bound %8.2f MiB  %s\n",
      label, bytes / mib, rss / mib, rss / bytes, bound / mib, rss <= bound ? "ok" : "OVER" }'
}

for posts in 1000 10000 100000; do
  make_wiki "$work/wiki_$posts.db" "$posts"
  measure "api_topic, $posts posts" "{\"type\":\"sqlite\",\"name\":\"wiki_$posts\"}" api_topic \
    '{"topic_num":"1","ip":"Boss"}'
done
measure "api_recent_change, 50 rows" '{"type":"sqlite","name":"wiki_1000"}' api_recent_change \
  '{"set_type":"edit","limit":"50","ip":"Boss"}'
