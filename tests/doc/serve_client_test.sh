#!/usr/bin/env bash
# Runs the README's Python example for wiki_query --serve, the shipped client
# module with its paths pointed at a service on a small SQLite wiki, and
# checks its answers against a one-shot run's: through the service, then
# through its fallback once the service is gone.
#
# usage: tests/doc/serve_client_test.sh README WIKI_QUERY SCHEMA
set -euo pipefail
readme=$1 program=$(realpath "$2") schema=$3
modules=$(realpath "$(dirname "$0")/../../clients/python")
work=$(mktemp -d)
service=
cleanup() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$(dirname "$0")/readme_python.sh" "$readme" "Serving a busy wiki" > "$work/example.py"
for path in /run/wiki-query/mywiki.sock /usr/bin/wiki_query /srv/wiki/mywiki; do
  grep -qF "\"$path\"" "$work/example.py" || { echo "the README's example no longer names $path"; exit 1; }
done

sqlite3 "$work/wiki.db" < "$schema"
sqlite3 "$work/wiki.db" "insert into data (title, data) values ('Main page', 'Hello, <wiki>')"
expected=$(cd "$work" && "$program" api_w_raw '{"type":"sqlite","name":"wiki"}' '{"name":"Main page"}')

# The example with its fallback run by FALLBACK, then more requests on its
# client.
ask() {
  sed -e "s|\"/run/wiki-query/mywiki.sock\"|\"$work/wiki.sock\"|" -e "s|\"/usr/bin/wiki_query\"|\"$1\"|" \
    -e "s|\"/srv/wiki/mywiki\"|\"$work\"|" "$work/example.py" > "$work/client.py"
  (cd "$work" && PYTHONPATH=$modules python3 - <<'PY'
import sys
exec(open("client.py").read())
assert status == 0, status
for _ in range(3):
    assert wiki.ask("api_w_raw", db, '{"name":"Main page"}') == (status, reply)
assert wiki.ask("api_w_raw", "{}") == (2, b""), "a usage error"
sys.stdout.write(reply.decode())
PY
  )
}
check() {
  if [ "$1" != "$expected" ]; then
    echo "the client got ($2): $1"
    echo "a run wrote:    $expected"
    cat "$work/log"
    exit 1
  fi
}

(cd "$work" && exec "$program" --serve "$work/wiki.sock" --workers 2 2>"$work/log") &
service=$!
for _ in $(seq 100); do [ -S "$work/wiki.sock" ] && break; sleep 0.05; done
# A fallback that fails: the answers must come from the service.
check "$(ask "$(command -v false)")" "through the service"
kill -TERM "$service"
status=0
wait "$service" || status=$?
service=
[ "$status" = 0 ] || { echo "the service ended with status $status"; cat "$work/log"; exit 1; }
[ ! -e "$work/wiki.sock" ] || { echo "the socket file is left"; exit 1; }
check "$(ask "$program")" "through the fallback"
echo "the README's client answers as a run does, through the service and its fallback"
