#!/usr/bin/env bash
# Runs the README's Python client for wiki_query --batch against a small
# SQLite wiki and checks its answer against a one-shot run's.
#
# usage: tests/doc/batch_client_test.sh README WIKI_QUERY SCHEMA
set -euo pipefail
readme=$1 program=$2 schema=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$(dirname "$0")/readme_python.sh" "$readme" "Many requests from one process" > "$work/client.py"

sqlite3 "$work/wiki.db" < "$schema"
sqlite3 "$work/wiki.db" "insert into data (title, data) values ('Main page', 'Hello, <wiki>')"
db='{"type":"sqlite","name":"wiki"}'
expected=$(cd "$work" && "$program" api_w_raw "$db" '{"name":"Main page"}')

got=$(cd "$work" && python3 - "$program" "$db" <<'PY'
import sys
exec(open("client.py").read())
client = WikiQuery(sys.argv[1], cwd=".")
for _ in range(3):
    status, reply = client.ask("api_w_raw", sys.argv[2], '{"name":"Main page"}')
    assert status == 0, status
assert client.ask("api_w_raw", "{}") == (2, b""), "a usage error"
sys.stdout.write(reply.decode())
PY
)
if [ "$got" != "$expected" ]; then
  echo "the client got: $got"
  echo "a run wrote:    $expected"
  exit 1
fi
echo "the README's client answers as a run does"
