#!/usr/bin/env bash
# Builds build/wiki_query and answers one request of each route on the demo
# wiki (an SQLite file made from demo/wiki.sql; no server needed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target wiki_query -j2 >/dev/null
file build/wiki_query

rm -f demo/wiki.db
sqlite3 demo/wiki.db < db/schema.sql
sqlite3 demo/wiki.db < demo/wiki.sql

db='{"type":"sqlite","name":"wiki"}'
run() {
  printf '\n$ wiki_query %s\n' "$*"
  (cd demo && ../build/wiki_query "$@")
  printf '\n'
}
run api_func_sha224 "Hello, wiki"
run main_func_easter_egg
run api_w_raw "$db" '{"name":"Main page"}'
run api_w_raw "$db" '{"name":"Main page","rev":"1"}'
run api_w_raw "$db" '{"name":"Sandbox","exist_check":"1"}'
run api_w_random "$db"
run api_search "$db" '{"search_type":"title","name":"a","num":"1"}'
run api_search "$db" '{"name":"sun"}'
run api_func_ip "$db" '{"data":"Alice","ip":"10.0.0.7"}'
run api_topic "$db" '{"tool":"length","topic_num":"1"}'
run api_topic "$db" '{"topic_num":"1","ip":"10.0.0.7"}'
run api_recent_change "$db" '{"set_type":"edit","limit":"10","ip":"Alice"}'
