#!/usr/bin/env bash
# Instructions per request of wiki_query --serve, counted by callgrind (the
# front and its one worker, each a process of its own), for a build against
# another: SQLite raw pages on one kept connection, FEW and then MANY of
# them (default 1,000 and 3,000), so that the start and the stop cancel out:
# (count at MANY - count at FEW) / (MANY - FEW). Counting instructions is
# deterministic where timing a loaded machine is not.
#   bench/serve_instructions.sh WIKI_QUERY [WIKI_QUERY...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
few=${FEW:-1000} many=${MANY:-3000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count PROGRAM REQUESTS: the front's and the worker's instructions.
count() {
  local program requests=$2 run
  program=$(realpath "$1")
  run=$(mktemp -d -p "$work")
  (cd "$run" && sqlite3 wiki.db <"$root/db/schema.sql" &&
    sqlite3 wiki.db "insert into data (title, data) values ('Main page', 'Hello')")
  (cd "$run" && exec valgrind --tool=callgrind --trace-children=yes \
    --callgrind-out-file="$run/counted.%p" "$program" --serve "$run/wiki.sock" --workers 1) \
    2>"$run/valgrind.log" &
  local service=$!
  python3 - "$run/wiki.sock" "$requests" <<'PY'
import socket, sys, time
items = [b"api_w_raw", b'{"type":"sqlite","name":"wiki"}', b'{"name":"Main page"}']
frame = (" ".join([str(len(items))] + [str(len(item)) for item in items]) + "\n").encode() + b"".join(items)
for _ in range(600):
    try:
        connection = socket.socket(socket.AF_UNIX)
        connection.connect(sys.argv[1])
        break
    except OSError:
        connection.close()
        time.sleep(0.1)
for _ in range(int(sys.argv[2])):
    connection.sendall(frame)
    reply = b""
    while b"\n" not in reply or len(reply) < reply.index(b"\n") + 1 + int(reply.split(b"\n")[0].split()[1]):
        reply += connection.recv(1 << 16)
PY
  kill -TERM "$service"
  wait "$service" || true
  # The smaller file is the front's (it runs no route).
  for file in "$run"/counted.*; do awk '/^summary:/ { print $2 }' "$file"; done | sort -n | tr '\n' ' '
}

for program in "$@"; do
  read -r front_few worker_few <<<"$(count "$program" "$few")"
  read -r front_many worker_many <<<"$(count "$program" "$many")"
  awk -v p="$program" -v n=$((many - few)) -v f1="$front_few" -v f2="$front_many" \
    -v w1="$worker_few" -v w2="$worker_many" 'BEGIN {
      printf "%s: per request %.0f instructions in the front, %.0f in the worker, %.0f in all\n",
        p, (f2 - f1) / n, (w2 - w1) / n, (f2 - f1 + w2 - w1) / n }'
done
