#!/usr/bin/env bash
# Writes the benchmark wiki into DIR: wiki.sql (bench/bench_wiki.py), the
# SQLite file wiki.db made from it, and lang/en-US.json with 2,000 keys, as
# the routes of bench/startup.sh read them.
#
# usage: bench/sqlite_wiki.sh DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: bench/sqlite_wiki.sh DIR}
python3 "$source_dir/bench/bench_wiki.py" >"$dir/wiki.sql"
sqlite3 "$dir/wiki.db" <"$source_dir/db/schema.sql"
sqlite3 "$dir/wiki.db" <"$dir/wiki.sql"
mkdir -p "$dir/lang"
awk 'BEGIN { printf "{"; for (i = 0; i < 2000; i++) printf "\"key_%d\": \"Interface text number %d\", ", i, i;
             printf "\"tool\": \"tool\", \"render\": \"render\"}" }' >"$dir/lang/en-US.json"
