#!/usr/bin/env bash
# Rewrites cmake/startup_order.ld, the order of the executable's code, from a
# profile (callgrind) of the benchmark requests in both modes: one-shot runs
# of the routes on no database, on SQLite and on MariaDB, then one --batch
# co-process answering the same requests (scripts/startup_order.py says how
# the order follows). The MariaDB server is a throwaway one of this script's
# own (tests/mariadb/server.sh in a scratch folder), so nothing needs to be
# running first. Needs valgrind (scripts/setup.sh bench). Rebuild afterwards.
# The order tolerates drift (code it no longer names is laid out as in an
# unordered link): run this before a release, not after every change.
#
#   scripts/startup_order.sh [BUILD_DIR]      (default: build)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
wiki_query=$build_dir/wiki_query
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/setup.sh bench)" >&2; exit 1; }
[ -x "$wiki_query" ] || { echo "$wiki_query: no such executable (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/wiki-startup-order.XXXXXX)
export WIKI_TEST_MYSQL_DIR=$work/mariadb
unset WIKI_TEST_MYSQL_PORT
cleanup() {
  "$source_dir/tests/mariadb/server.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$source_dir/tests/mariadb/server.sh" start >/dev/null
eval "$("$source_dir/tests/mariadb/server.sh" env)"

mkdir "$work/wiki" "$work/profiles"
cd "$work/wiki"
"$source_dir/bench/sqlite_wiki.sh" .
database=wiki_startup_order
"$source_dir/bench/mariadb_wiki.sh" load "$database" wiki.sql

sqlite='{"type":"sqlite","name":"wiki"}'
mysql=$(python3 -c 'import json, os, sys; print(json.dumps({"type": "mysql", "name": sys.argv[1],
  "mysql_user": os.environ["WIKI_TEST_MYSQL_USER"], "mysql_pw": os.environ["WIKI_TEST_MYSQL_PASSWORD"],
  "mysql_host": "127.0.0.1", "mysql_port": os.environ["WIKI_TEST_MYSQL_PORT"]}))' "$database")
# Each request: its items, one a line, then a line "--".
database_requests() {
  local db=$1
  printf '%s\n' api_w_raw "$db" '{"name":"Main page"}' --
  printf '%s\n' api_w_random "$db" --
  printf '%s\n' api_search "$db" '{"name":"Welcome"}' --
  printf '%s\n' api_func_ip "$db" '{"data":"User 3","ip":"Boss"}' --
  printf '%s\n' api_recent_change "$db" '{"set_type":"edit","limit":"50","ip":"Boss"}' --
  printf '%s\n' api_topic "$db" '{"topic_num":"1","ip":"Boss"}' --
}
plain_requests() {
  printf '%s\n' api_func_sha224 'some text' --
  printf '%s\n' main_func_easter_egg --
}

profile() {
  local name=$1
  shift
  valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/profiles/$name" "$@" >/dev/null
}
# One-shot runs, each profile named for its group (startup_order.py reads the
# names): plain.N, sqlite.N, mysql.N.
one_shot() {
  local group=$1 count=0 items=()
  while IFS= read -r item; do
    if [ "$item" = -- ]; then
      count=$((count + 1))
      profile "$group.$count" "$wiki_query" "${items[@]}"
      items=()
    else
      items+=("$item")
    fi
  done
}
plain_requests | one_shot plain
database_requests "$sqlite" | one_shot sqlite
database_requests "$mysql" | one_shot mysql

# The same requests through one co-process, framed as --batch reads them: a
# header of the item count and each item's length in bytes, then the items.
frames() {
  local items=() item
  while IFS= read -r item; do
    if [ "$item" = -- ]; then
      local header=${#items[@]}
      for item in "${items[@]}"; do header+=" ${#item}"; done
      printf '%s\n' "$header"
      printf '%s' "${items[@]}"
      items=()
    else
      items+=("$item")
    fi
  done
}
{
  plain_requests
  database_requests "$sqlite"
  database_requests "$mysql"
} | LC_ALL=C frames >"$work/batch-input"
profile batch.1 "$wiki_query" --batch <"$work/batch-input"

"$source_dir/bench/mariadb_wiki.sh" drop "$database"
python3 "$source_dir/scripts/startup_order.py" write "$build_dir" "$work"/profiles/* \
  >"$source_dir/cmake/startup_order.ld"
echo "wrote cmake/startup_order.ld from $(ls "$work/profiles" | wc -l) profiles; rebuild to use it"
