#!/usr/bin/env bash
# Records mysql_client_fuzz's seeds in fuzz/mysql_corpus/ from real sessions:
# every request of the fuzzer against the test MariaDB holding the demo wiki
# (login by mysql_native_password; once more as a MySQL server would be
# used, prepare then run), a few by client_ed25519, and the MySQL 8 login
# stand-in's caching_sha2_password and sha256_password logins; then the
# end-marker seeds made from them (fuzz/end_marker_seeds.py).
#
# usage: fuzz/record_seeds.sh
# Needs build-fuzz/ (scripts/fuzz.sh builds it) and the test servers
# (tests/mariadb/server.sh start, with the same WIKI_TEST_MYSQL_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
corpus="$root/fuzz/mysql_corpus"
recorder="$root/fuzz/record_session.py"
eval "$("$root/tests/mariadb/server.sh" env)"

cmake --build "$build" --target wiki_query mysql_client_fuzz -j2 >/dev/null
program="$build/wiki_query"
port=$WIKI_TEST_MYSQL_PORT
database=wiki_fuzz_seed

# The demo wiki, afresh.
client=(mariadb --no-defaults -h127.0.0.1 -P"$port" -u"$WIKI_TEST_MYSQL_USER"
        -p"$WIKI_TEST_MYSQL_PASSWORD")
"${client[@]}" -e "drop database if exists $database;
                   create database $database character set utf8mb4;"
cat "$root/db/schema.sql" "$root/demo/wiki.sql" | "${client[@]}" "$database"

# The settings for the relay's port ({port}), as a JSON object.
db_set() {
  python3 -c 'import json, sys
print(json.dumps({"type": "mysql", "name": sys.argv[1], "mysql_user": sys.argv[2],
                  "mysql_pw": sys.argv[3], "mysql_host": "127.0.0.1", "mysql_port": "{port}"}))' \
    "$database" "$1" "$2"
}

# record NAME INDEX ROUTE REQUEST SERVER_PORT USER PASSWORD [--as-mysql]
record() {
  local name=$1 index=$2 route=$3 request=$4 server=$5 user=$6 password=$7
  local arguments=("$route" "$(db_set "$user" "$password")")
  [ -z "$request" ] || arguments+=("$request")
  python3 "$recorder" --server "127.0.0.1:$server" --request "$index" \
    --out "$corpus/$name" "${@:8}" -- "$program" "${arguments[@]}"
}

mkdir -p "$corpus"
rm -f "$corpus"/mariadb_* "$corpus"/mysql_* "$corpus"/ed25519_* "$corpus"/mysql8_*
while IFS=$'\t' read -r index route request; do
  record "mariadb_${index}_$route" "$index" "$route" "$request" "$port" \
    "$WIKI_TEST_MYSQL_USER" "$WIKI_TEST_MYSQL_PASSWORD"
  record "mysql_${index}_$route" "$index" "$route" "$request" "$port" \
    "$WIKI_TEST_MYSQL_USER" "$WIKI_TEST_MYSQL_PASSWORD" --as-mysql
  case $index in
    0 | 8)
      record "ed25519_${index}_$route" "$index" "$route" "$request" "$port" \
        "$WIKI_TEST_MYSQL_ED25519_USER" "$WIKI_TEST_MYSQL_ED25519_PASSWORD"
      ;;
  esac
done < <(MYSQL_CLIENT_FUZZ_REQUESTS=1 "$build/mysql_client_fuzz")

# The stand-in takes one login and refuses every command after it.
standin_password='st4nd:in@pw/x)'
standin_log="$(mktemp)"
trap 'rm -f "$standin_log"' EXIT
for mode in caching_sha2_fast caching_sha2_rsa sha256_rsa; do
  python3 "$root/tests/standin/mysql8_login_standin.py" "$mode" \
    --password "$standin_password" >"$standin_log" &
  standin=$!
  for _ in $(seq 200); do
    grep -q '^port ' "$standin_log" && break
    sleep 0.1
  done
  standin_port=$(awk '/^port /{print $2; exit}' "$standin_log")
  record "mysql8_$mode" 0 api_w_raw '{"name":"Main page"}' "$standin_port" standin \
    "$standin_password"
  wait "$standin" || true
done

"${client[@]}" -e "drop database $database"
# The end-marker regression seeds are these sessions with one packet more:
# made again from the new recordings, so that they still match them.
python3 "$root/fuzz/end_marker_seeds.py"
du -sh "$corpus"
