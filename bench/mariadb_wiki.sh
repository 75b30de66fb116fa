#!/usr/bin/env bash
# Loads a wiki into a fresh database on the test MariaDB server (the one
# `tests/mariadb/server.sh env` points at, through its WIKI_TEST_MYSQL_*
# variables), or drops it:
#   bench/mariadb_wiki.sh load DATABASE [WIKI_SQL]   (default: bench/bench_wiki.py's wiki)
#   bench/mariadb_wiki.sh drop DATABASE
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: bench/mariadb_wiki.sh load DATABASE [WIKI_SQL] | drop DATABASE"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
action=$1 database=$2
client() {
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$WIKI_TEST_MYSQL_PORT" \
    -u"$WIKI_TEST_MYSQL_USER" -p"$WIKI_TEST_MYSQL_PASSWORD" "$@"
}
case "$action" in
  load)
    client -e "drop database if exists $database; create database $database character set utf8mb4"
    client "$database" <"$source_dir/db/schema.sql"
    if [ -n "${3:-}" ]; then client "$database" <"$3"; else
      python3 "$source_dir/bench/bench_wiki.py" | client "$database"; fi
    ;;
  drop) client -e "drop database if exists $database" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
