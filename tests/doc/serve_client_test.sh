#!/usr/bin/env bash
# Runs the README's Python client for wiki_query --serve against a service
# on a small SQLite wiki and checks its answers against a one-shot run's.
#
# usage: tests/doc/serve_client_test.sh README WIKI_QUERY SCHEMA
set -euo pipefail
readme=$1 program=$2 schema=$3
work=$(mktemp -d)
service=
cleanup() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$(dirname "$0")/readme_python.sh" "$readme" "Serving a busy wiki" > "$work/client.py"

sqlite3 "$work/wiki.db" < "$schema"
sqlite3 "$work/wiki.db" "insert into data (title, data) values ('Main page', 'Hello, <wiki>')"
db='{"type":"sqlite","name":"wiki"}'
expected=$(cd "$work" && "$program" api_w_raw "$db" '{"name":"Main page"}')

(cd "$work" && exec "$program" --serve "$work/wiki.sock" --workers 2 2>"$work/log") &
service=$!
for _ in $(seq 100); do [ -S "$work/wiki.sock" ] && break; sleep 0.05; done

got=$(cd "$work" && python3 - "$work/wiki.sock" "$db" <<'PY'
import sys
exec(open("client.py").read())
for _ in range(3):
    status, reply = ask(sys.argv[1], "api_w_raw", sys.argv[2], '{"name":"Main page"}')
    assert status == 0, status
assert ask(sys.argv[1], "api_w_raw", "{}") == (2, b""), "a usage error"
sys.stdout.write(reply.decode())
PY
)
if [ "$got" != "$expected" ]; then
  echo "the client got: $got"
  echo "a run wrote:    $expected"
  cat "$work/log"
  exit 1
fi
kill -TERM "$service"
status=0
wait "$service" || status=$?
service=
[ "$status" = 0 ] || { echo "the service ended with status $status"; cat "$work/log"; exit 1; }
[ ! -e "$work/wiki.sock" ] || { echo "the socket file is left"; exit 1; }
echo "the README's client answers as a run does"
