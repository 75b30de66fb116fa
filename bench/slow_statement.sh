#!/usr/bin/env bash
# A MariaDB statement that keeps the server busy for long, played by a view:
# the test server's table `data` replaced by a view whose row takes SECONDS
# (sleep()) to read, and one api_w_raw request for that row. For 15 s and for
# 40 s it prints the request's wall time, its reply's size, the log's lines
# and what the server still runs for the database 2 s after the request
# ended (information_schema.PROCESSLIST), for each build given.
#   bench/slow_statement.sh [BUILD_DIR [OTHER_BUILD_DIR]]
# Uses the test MariaDB server (tests/mariadb/server.sh, WIKI_TEST_MYSQL_DIR),
# started for the run when it is not running.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$(realpath "${1:-build}")")
[ -z "${2:-}" ] || builds+=("$(realpath "$2")")
work=$(mktemp -d)
started_server=""
database=wiki_bench_slow
cleanup() {
  [ -z "$started_server" ] || tests/mariadb/server.sh stop >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! tests/mariadb/server.sh env >/dev/null 2>&1; then
  tests/mariadb/server.sh start >/dev/null
  started_server=1
fi
eval "$(tests/mariadb/server.sh env)"
client() {
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$WIKI_TEST_MYSQL_PORT" \
    -u"$WIKI_TEST_MYSQL_USER" -p"$WIKI_TEST_MYSQL_PASSWORD" "$@"
}
mkdir "$work/lang"
echo '{}' >"$work/lang/ko-KR.json"
db_set=$(python3 -c 'import json, os, sys; print(json.dumps({"type": "mysql", "name": sys.argv[1],
  "mysql_user": os.environ["WIKI_TEST_MYSQL_USER"], "mysql_pw": os.environ["WIKI_TEST_MYSQL_PASSWORD"],
  "mysql_host": "127.0.0.1", "mysql_port": os.environ["WIKI_TEST_MYSQL_PORT"]}))' "$database")

for build in "${builds[@]}"; do
  echo "== $build/wiki_query"
  for seconds in 15 40; do
    bench/mariadb_wiki.sh load "$database" /dev/null
    client "$database" -e "create table slow_pages (title longtext, data longtext);
      insert into slow_pages values ('Slow', 'text'); drop table data;
      create view data as select title, data from slow_pages where sleep($seconds) = 0"
    start=$(date +%s.%N)
    (cd "$work" && WIKI_QUERY_LOG="$work/log" "$build/wiki_query" api_w_raw "$db_set" \
      '{"name":"Slow"}' >"$work/out") || true
    end=$(date +%s.%N)
    sleep 2
    running=$(client -N -e "select count(*) from information_schema.processlist
      where db = '$database' and command <> 'Sleep'")
    printf '%s s statement: request %.1f s, reply %s bytes, 2 s later the server runs %s statements\n' \
      "$seconds" "$(echo "$end - $start" | bc)" "$(wc -c <"$work/out")" "$running"
    if [ -s "$work/log" ]; then sed 's/^[^ ]* [^ ]* [^ ]* /  log: /' "$work/log"; fi
    rm -f "$work/log"
    # What the old build left running ends before the next round.
    client -N -e "select id from information_schema.processlist where db = '$database'
      and command <> 'Sleep'" | while read -r id; do client -e "kill $id" || true; done
  done
done
bench/mariadb_wiki.sh drop "$database"
