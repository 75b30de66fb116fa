#!/usr/bin/env bash
# Profiles the benchmark requests of bench/startup.sh under callgrind and
# rewrites cmake/startup_order.ld, the order of the executable's code
# (scripts/startup_order.py says how). Needs valgrind and the test MariaDB
# servers (tests/mariadb/server.sh start). Rebuild afterwards.
#
#   scripts/startup_order.sh [BUILD_DIR]      (default: build)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
wiki_query=$build_dir/wiki_query
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
eval "$(cd "$source_dir" && tests/mariadb/server.sh env)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
sqlite3 wiki.db < "$source_dir/db/schema.sql"
python3 "$source_dir/bench/bench_wiki.py" > wiki.sql
sqlite3 wiki.db < wiki.sql
mkdir lang
echo '{"tool": "tool", "render": "render"}' > lang/en-US.json
database=wiki_startup_order
"$source_dir/bench/mariadb_wiki.sh" load "$database" wiki.sql

count=0
profile() {
  count=$((count + 1))
  valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$(printf 'run%02d' "$count")" \
    "$wiki_query" "$@" >/dev/null
}
profile api_func_sha224 'some text'
profile main_func_easter_egg
sqlite='{"type":"sqlite","name":"wiki"}'
mysql=$(python3 -c 'import json, os, sys; print(json.dumps({"type": "mysql", "name": sys.argv[1],
  "mysql_user": os.environ["WIKI_TEST_MYSQL_USER"], "mysql_pw": os.environ["WIKI_TEST_MYSQL_PASSWORD"],
  "mysql_host": "127.0.0.1", "mysql_port": os.environ["WIKI_TEST_MYSQL_PORT"]}))' "$database")
for db in "$sqlite" "$mysql"; do  # six requests each: startup_order.py counts on it
  profile api_w_raw "$db" '{"name":"Main page"}'
  profile api_w_random "$db"
  profile api_search "$db" '{"name":"Welcome"}'
  profile api_func_ip "$db" '{"data":"User 3","ip":"Boss"}'
  profile api_recent_change "$db" '{"set_type":"edit","limit":"50","ip":"Boss"}'
  profile api_topic "$db" '{"topic_num":"1","ip":"Boss"}'
done
"$source_dir/bench/mariadb_wiki.sh" drop "$database"
SQLITE_RUNS=6 MYSQL_RUNS=6 python3 "$source_dir/scripts/startup_order.py" "$build_dir" run* \
  > "$source_dir/cmake/startup_order.ld"
echo "wrote cmake/startup_order.ld; rebuild to use it"
